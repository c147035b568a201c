// The LED command.
#pragma once

#include <cstdint>

// Host-callable. Writes the LED value 0xD7 (retried, bounded), waits LED_PULSE_MS, writes 0xC7
// once, and replies "Success writing LED to device." when both writes went through. Otherwise
// replies the not-found text and forgets the instrument; after a failed first write the second is
// not sent. Opens the device for writing only. Runs in a device turn (device_turn.h): may be
// called from any thread, in any process, at the same time as the other device function.
void lightLED(std::int32_t a, std::int32_t b, char** reply, std::int32_t* word4,
              std::int32_t* word5);

// How long the LED stays lit between its two writes: the blink the user sees. Its own figure, not
// the retry delay, though both are 100 ms: changing one must not change the other.
inline constexpr std::uint32_t LED_PULSE_MS = 100;

inline constexpr const char* LED_SUCCESS_TEXT = "Success writing LED to device.";
