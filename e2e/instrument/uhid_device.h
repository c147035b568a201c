// The instrument's side of the kernel's uhid interface: one virtual USB HID device with the
// instrument's IDs and a vendor-defined report descriptor (one 64-byte input report and one
// 64-byte output report, no report IDs).
#pragma once

#include <linux/uhid.h>

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t kVendorId = 0x30E9;
inline constexpr uint16_t kProductId = 0x002B;
inline constexpr size_t kPayloadSize = 64;

// Opens /dev/uhid. Returns the descriptor, or -1 (errno set).
int openUhid();

// Creates the device on `fd` under the unique ID `uniq`. Returns true when the kernel took it.
bool createDevice(int fd, const char* uniq);

// Removes the device from the system; the descriptor stays usable for a new createDevice.
bool destroyDevice(int fd);

// Sends one 64-byte input report.
bool sendInput(int fd, const uint8_t* payload);

// Reads one event. Returns false when the read fails or is short.
bool readEvent(int fd, uhid_event* ev);

// Answers a GET_REPORT or SET_REPORT request with an error, so the kernel does not wait for a
// reply: the instrument has no feature reports.
bool refuseRequest(int fd, const uhid_event& request);
