#include "uhid_device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Vendor-defined page 0xFF00: one application collection with a 64-byte input and a 64-byte
// output report, no report IDs, so every report on the wire is its 64 payload bytes.
constexpr uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF, // Usage Page (Vendor Defined 0xFF00)
    0x09, 0x01,       // Usage (0x01)
    0xA1, 0x01,       // Collection (Application)
    0x09, 0x02,       //   Usage (0x02)
    0x15, 0x00,       //   Logical Minimum (0)
    0x26, 0xFF, 0x00, //   Logical Maximum (255)
    0x75, 0x08,       //   Report Size (8)
    0x95, 0x40,       //   Report Count (64)
    0x81, 0x02,       //   Input (Data, Variable, Absolute)
    0x09, 0x03,       //   Usage (0x03)
    0x15, 0x00,       //   Logical Minimum (0)
    0x26, 0xFF, 0x00, //   Logical Maximum (255)
    0x75, 0x08,       //   Report Size (8)
    0x95, 0x40,       //   Report Count (64)
    0x91, 0x02,       //   Output (Data, Variable, Absolute)
    0xC0,             // End Collection
};

bool writeEvent(int fd, const uhid_event& ev) {
    ssize_t n = write(fd, &ev, sizeof ev);
    return n == ssize_t(sizeof ev);
}

} // namespace

int openUhid() {
    return open("/dev/uhid", O_RDWR | O_CLOEXEC);
}

bool createDevice(int fd, const char* uniq) {
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    snprintf(reinterpret_cast<char*>(ev.u.create2.name), sizeof ev.u.create2.name,
             "Orvane e2e instrument");
    snprintf(reinterpret_cast<char*>(ev.u.create2.phys), sizeof ev.u.create2.phys, "e2e/uhid0");
    snprintf(reinterpret_cast<char*>(ev.u.create2.uniq), sizeof ev.u.create2.uniq, "%s", uniq);
    ev.u.create2.rd_size = sizeof kReportDescriptor;
    ev.u.create2.bus = 0x03; // BUS_USB
    ev.u.create2.vendor = kVendorId;
    ev.u.create2.product = kProductId;
    ev.u.create2.version = 0x0100;
    ev.u.create2.country = 0;
    memcpy(ev.u.create2.rd_data, kReportDescriptor, sizeof kReportDescriptor);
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
