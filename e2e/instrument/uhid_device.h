// The instrument's side of the kernel's uhid interface: virtual USB HID devices, each on a uhid
// descriptor of its own. The instrument's device has the instrument's IDs and a vendor-defined
// report descriptor (one 64-byte input report and one 64-byte output report, no report IDs); the
// decoys and the twin are other devices for the search to pass over.
#pragma once

#include <linux/uhid.h>

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t kVendorId = 0x30E9;
inline constexpr uint16_t kProductId = 0x002B;
inline constexpr size_t kPayloadSize = 64;

// What a device looks like to the system: its IDs and its report descriptor.
struct DeviceShape {
    const char* kind; // for the log: "instrument", "keyboard", "mouse", "vendor", "twin"
    uint16_t vendor;
    uint16_t product;
    uint8_t descriptor[64];
    size_t descriptorSize;
};

// The instrument's own shape.
DeviceShape instrumentShape();

// Decoy `index` (from 0): a keyboard, a mouse, a vendor-defined device with the instrument's
// vendor ID and another product ID, and one with the instrument's report lengths and other IDs,
// in turn. Every decoy's IDs sort before the instrument's, so Wine lists it first.
DeviceShape decoyShape(int index);

// A device with the instrument's IDs whose vendor-defined input and output reports are
// `payloadBytes` long, without report IDs (Windows counts one byte more for the report ID).
DeviceShape twinShape(int payloadBytes);

// Opens /dev/uhid. Returns the descriptor, or -1 (errno set).
int openUhid();

// Creates a device of `shape` on `fd` named `name`, under the unique ID `uniq`. Returns true
// when the kernel took it.
bool createDevice(int fd, const DeviceShape& shape, const char* name, const char* uniq);

// Removes the device from the system; the descriptor stays usable for a new createDevice.
bool destroyDevice(int fd);

// Sends one 64-byte input report.
bool sendInput(int fd, const uint8_t* payload);

// Reads one event. Returns false when the read fails or is short.
bool readEvent(int fd, uhid_event* ev);

// Answers a GET_REPORT or SET_REPORT request with an error, so the kernel does not wait for a
// reply: none of these devices has feature reports.
bool refuseRequest(int fd, const uhid_event& request);
