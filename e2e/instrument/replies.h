// The instrument's protocol: what it answers to each request it receives.
#pragma once

#include "../common/scenario.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t kInfoRead = 0xC8;
inline constexpr uint8_t kSampleRead = 0xC2;
inline constexpr uint8_t kLedWrite = 0xC1;

// The 64 payload bytes of an output report as uhid delivers it: a 65-byte report starts with
// its report ID (0), which is dropped; a shorter one is taken as it is, zero-filled.
void payloadOf(const uint8_t* data, size_t size, uint8_t* payload);

// Fills `reply` (64 bytes) with the answer to the request `payload` and returns true, or
// returns false when the instrument does not answer this request (an LED write, an unknown
// command, or a request the scenario mutes). A sample read moves `*reading` on to the
// scenario's next reading; the last one repeats.
//
// Layouts, counted in payload bytes (the host's report buffer counts one more):
//   info read  0xC8 0x20 0x1E ADDR -> the request's first four bytes, then the 32-byte block
//   sample read 0xC2               -> 0xC2, three zeros, then five samples high byte first
bool replyTo(const Scenario& s, int* reading, const uint8_t* payload, uint8_t* reply);
