// What the DLL must reply and what must reach the instrument, as every scenario checks it.
#pragma once

#include "orvane_dll.h"

#include <cstdint>
#include <cstring>

inline constexpr char kNotFound[] =
    "Error: Unable to find attached USB device. Please reattach the device and try again.";
inline constexpr char kLedDone[] = "Success writing LED to device.";

// The requests' bytes after report ID 0; the rest of each 65-byte report is zeros.
inline constexpr uint8_t kInfoSerial[] = {0xC8, 0x20, 0x1E, 0x00};
inline constexpr uint8_t kInfoName[] = {0xC8, 0x20, 0x1E, 0x20};
inline constexpr uint8_t kInfoCalibration[] = {0xC8, 0x20, 0x1E, 0x40};
inline constexpr uint8_t kSampleRead[] = {0xC2};
inline constexpr uint8_t kLedOn[] = {0xC1, 0xD7};
inline constexpr uint8_t kLedOff[] = {0xC1, 0xC7};

// Whether the call found its row and replied `text` with status words 1 and 0.
inline bool replied(const HostCall& c, const char* text) {
    return c.found && !c.replyNull && strcmp(c.reply, text) == 0 && c.word4 == 1 && c.word5 == 0;
}
