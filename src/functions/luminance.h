// The luminance reading: calibration, one sample exchange, the calibrated value as text.
#pragma once

#include <cstddef>
#include <cstdint>

// The reply buffer; the widest single-precision value printed with "%f" takes 47 characters.
inline constexpr std::size_t LUMINANCE_REPLY_SIZE = 51;

// Host-callable. Finds the instrument, reads its calibration afresh (with retries), takes one
// sample reading and replies with the calibrated value as "%f" prints it in the C locale
// (decimal_text.h), whatever locale the host has set. Replies the not-found text, and forgets the
// instrument, when it is absent, its calibration cannot be read, or the sample exchange does not
// complete. Null reply when the reply cannot be allocated. Runs in a device turn
// (device_turn.h): may be called from any thread, in any process, at the same time as the other
// device function.
void readLuminance(std::int32_t a, std::int32_t b, char** reply, std::int32_t* word4,
                   std::int32_t* word5);

// One sample exchange on the record's path. Returns the read's result (1, 0 or 258), or 0 when
// the path cannot be opened or the request cannot be written. Stores `volts` and `luminance` in
// the record only when the result is 1.
std::int32_t readSamples();

// The conversions, in the precision steps the instrument's calibration was made with: counts to
// volts (1024 counts are 4.096 V, averaged over the five samples) in double precision from the
// single-precision sum, then slope and offset terms (thousandths) in single precision.
float voltsFromSum(std::uint32_t sum);
float calibratedValue(std::int32_t slope, std::int32_t offset, float volts);
