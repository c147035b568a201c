// The reading as text, the same in every host: what "%f" prints in the C locale, whatever locale
// the host has set for its run-time (which the library shares and never changes).
#pragma once

#include <cstddef>

// The longest text printDecimal writes, without its NUL: a sign, 39 integer digits, the point and
// six decimals, for the largest single-precision values.
inline constexpr std::size_t DECIMAL_TEXT_MAX = 47;

// Writes `value` (widened to double) into `text` as "%f" prints it in the C locale: '-' for a
// negative value (negative zero and values that round to it included), the integer digits (at
// least one), '.', and six decimals, correctly rounded from the exact binary value, ties to even.
// Infinities and NaNs as "inf" and "nan", signed likewise. Needs DECIMAL_TEXT_MAX + 1 bytes;
// returns the text's length. Uses no run-time formatting, so no locale can reach it.
std::size_t printDecimal(float value, char* text);
