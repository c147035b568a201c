// The reading as text, the same in every host: what msvcrt's "%f" prints in the C locale, whatever
// locale the host has set for its run-time (which the library shares and never changes).
#pragma once

#include <cstddef>

// The longest text printDecimal writes, without its NUL: a sign, 39 integer digits, the point and
// six decimals, for the largest single-precision values.
inline constexpr std::size_t DECIMAL_TEXT_MAX = 47;

// Writes `value` (widened to double) into `text` byte for byte as msvcrt's "%f" prints it in the
// C locale: '-' for a negative value (negative zero and values that round to it included), every
// integer digit of the exact binary value (at least one), '.', and six decimals rounded from the
// exact value, an exact tie away from zero (0.0078125 is "0.007813", -0.0078125 "-0.007813").
// Infinities as "1.#INF00" and "-1.#INF00"; a NaN as "1.#QNAN0", or "-1.#IND00" when its sign is
// set. Needs DECIMAL_TEXT_MAX + 1 bytes; returns the text's length. Uses no run-time formatting,
// so no locale can reach it. Past 17 significant digits (values from 10^17 on, far above any
// reading) the digits are those Wine's msvcrt prints, the exact ones.
std::size_t printDecimal(float value, char* text);
