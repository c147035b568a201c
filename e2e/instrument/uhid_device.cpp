#include "uhid_device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

template <size_t N>
DeviceShape shapeOf(const char* kind, uint16_t vendor, uint16_t product, const uint8_t (&rd)[N]) {
    static_assert(N <= sizeof DeviceShape::descriptor);
    DeviceShape shape{kind, vendor, product, {}, N};
    memcpy(shape.descriptor, rd, N);
    return shape;
}

// Vendor-defined page 0xFF00: one application collection with an input and an output report of
// `count` bytes each, no report IDs, so every report on the wire is its payload bytes.
DeviceShape vendorShape(const char* kind, uint16_t vendor, uint16_t product, uint8_t count) {
    const uint8_t rd[] = {
        0x06, 0x00,  0xFF, // Usage Page (Vendor Defined 0xFF00)
        0x09, 0x01,        // Usage (0x01)
        0xA1, 0x01,        // Collection (Application)
        0x09, 0x02,        //   Usage (0x02)
        0x15, 0x00,        //   Logical Minimum (0)
        0x26, 0xFF,  0x00, //   Logical Maximum (255)
        0x75, 0x08,        //   Report Size (8)
        0x95, count,       //   Report Count (count)
        0x81, 0x02,        //   Input (Data, Variable, Absolute)
        0x09, 0x03,        //   Usage (0x03)
        0x15, 0x00,        //   Logical Minimum (0)
        0x26, 0xFF,  0x00, //   Logical Maximum (255)
        0x75, 0x08,        //   Report Size (8)
        0x95, count,       //   Report Count (count)
        0x91, 0x02,        //   Output (Data, Variable, Absolute)
        0xC0,              // End Collection
    };
    return shapeOf(kind, vendor, product, rd);
}

// A boot keyboard: modifiers, a reserved byte and six key codes in, five LEDs out.
constexpr uint8_t kKeyboardDescriptor[] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,             // Generic Desktop, Keyboard, Application
    0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, // Key codes E0-E7 (modifiers)
    0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, //   8 bits in
    0x95, 0x01, 0x75, 0x08, 0x81, 0x01,             //   a reserved byte
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x95, 0x05, // LEDs 1-5
    0x75, 0x01, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, //   5 bits out
    0x91, 0x01,                                     //   and 3 bits of padding
    0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x15, 0x00, // Key codes 0-101
    0x25, 0x65, 0x75, 0x08, 0x95, 0x06, 0x81, 0x00, //   six bytes in
    0xC0,
};

// A three-button mouse with X, Y and a wheel.
constexpr uint8_t kMouseDescriptor[] = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, // Generic Desktop, Mouse, Application, Pointer
    0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03, //   Physical; buttons 1-3
    0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, //
    0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01, //   3 bits in, 5 of padding
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, //   X, Y, wheel
    0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x03, //   -127 to 127, a byte each
    0x81, 0x06, 0xC0, 0xC0,                         //   relative
};

bool writeEvent(int fd, const uhid_event& ev) {
    ssize_t n = write(fd, &ev, sizeof ev);
    return n == ssize_t(sizeof ev);
}

} // namespace

DeviceShape instrumentShape() {
    return vendorShape("instrument", kVendorId, kProductId, uint8_t(kPayloadSize));
}

DeviceShape decoyShape(int index) {
    // 0x1209 and product 0x002A of the instrument's vendor both sort before 30E9:002B.
    uint16_t product = uint16_t(0xD000 + index);
    switch (index % 4) {
    case 0:
        return shapeOf("keyboard", 0x1209, product, kKeyboardDescriptor);
    case 1:
        return shapeOf("mouse", 0x1209, product, kMouseDescriptor);
    case 2:
        return vendorShape("vendor", kVendorId, uint16_t(0x002A - index / 4), 32);
    default:
        return vendorShape("vendor", 0x1209, product, uint8_t(kPayloadSize));
    }
}

DeviceShape twinShape(int payloadBytes) {
    return vendorShape("twin", kVendorId, kProductId, uint8_t(payloadBytes));
}

int openUhid() {
    return open("/dev/uhid", O_RDWR | O_CLOEXEC);
}

bool createDevice(int fd, const DeviceShape& shape, const char* name, const char* uniq) {
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    snprintf(reinterpret_cast<char*>(ev.u.create2.name), sizeof ev.u.create2.name, "%s", name);
    snprintf(reinterpret_cast<char*>(ev.u.create2.phys), sizeof ev.u.create2.phys, "e2e/uhid0");
    snprintf(reinterpret_cast<char*>(ev.u.create2.uniq), sizeof ev.u.create2.uniq, "%s", uniq);
    ev.u.create2.rd_size = uint16_t(shape.descriptorSize);
    ev.u.create2.bus = 0x03; // BUS_USB
    ev.u.create2.vendor = shape.vendor;
    ev.u.create2.product = shape.product;
    ev.u.create2.version = 0x0100;
    ev.u.create2.country = 0;
    memcpy(ev.u.create2.rd_data, shape.descriptor, shape.descriptorSize);
    return writeEvent(fd, ev);
}

bool destroyDevice(int fd) {
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    return writeEvent(fd, ev);
}

bool sendInput(int fd, const uint8_t* payload) {
    uhid_event ev{};
    ev.type = UHID_INPUT2;
    ev.u.input2.size = kPayloadSize;
    memcpy(ev.u.input2.data, payload, kPayloadSize);
    return writeEvent(fd, ev);
}

bool readEvent(int fd, uhid_event* ev) {
    memset(ev, 0, sizeof *ev);
    ssize_t n;
    do {
        n = read(fd, ev, sizeof *ev);
    } while (n < 0 && errno == EINTR);
    // Events are variable in length; the type word is the least a valid event carries.
    return n >= ssize_t(sizeof ev->type);
}

bool refuseRequest(int fd, const uhid_event& request) {
    uhid_event ev{};
    if (request.type == UHID_GET_REPORT) {
        ev.type = UHID_GET_REPORT_REPLY;
        ev.u.get_report_reply.id = request.u.get_report.id;
        ev.u.get_report_reply.err = EIO;
    } else {
        ev.type = UHID_SET_REPORT_REPLY;
        ev.u.set_report_reply.id = request.u.set_report.id;
        ev.u.set_report_reply.err = EIO;
    }
    return writeEvent(fd, ev);
}
