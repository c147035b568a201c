// The reading's text: msvcrt's "%f" in the C locale, made without the run-time's formatter, so
// that it is the same in every host and build. msvcrt itself is the judge on both shipped builds
// (tests/win32/msvcrt_decimal_test.cpp); here its rules, on cases taken from its output.
#include "functions/decimal_text.h"
#include "sightings.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>

namespace {

using sightings::printed;

std::string ours(float value) {
    char text[DECIMAL_TEXT_MAX + 1];
    std::size_t length = printDecimal(value, text);
    EXPECT_EQ(length, std::char_traits<char>::length(text));
    return text;
}

float fromBits(std::uint32_t bits) {
    return std::bit_cast<float>(bits);
}

// Each text as msvcrt.dll's _snprintf(..., "%f", value) printed it under Wine.
TEST(DecimalText, PrintsWhatMsvcrtPrints) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {2.048f, "2.048000"},
        {-2.048f, "-2.048000"},
        {262.140015f, "262.140015"},
        {0.0f, "0.000000"},
        {-0.0f, "-0.000000"},
        {1e-7f, "0.000000"},
        {-1e-7f, "-0.000000"},              // rounds to zero and keeps its sign
        {5e-7f, "0.000000"},                // 4.99999998738e-07: just below half a millionth
        {fromBits(0x350637BE), "0.000001"}, // the next float up, 5.00000055581e-07
        {1.5e-6f, "0.000002"},
        {0.9999996f, "1.000000"}, // the carry runs into the integer digits
        {fromBits(0x3F7FFFF7), "0.999999"},
        // Exact ties at the sixth decimal go away from zero, whether the digit before is even
        // (where a ties-to-even formatter prints 0.007812) or odd.
        {0.0078125f, "0.007813"},
        {-0.0078125f, "-0.007813"},
        {0.0234375f, "0.023438"},
        {-0.0234375f, "-0.023438"},
        {-1.0078125f, "-1.007813"},
        {15358.0078125f, "15358.007813"},
        {65536.0078125f, "65536.007813"},
        {-65536.0078125f, "-65536.007813"},
        {131071.9921875f, "131071.992188"}, // the largest tie
        {fromBits(0x3BFFFFFF), "0.007812"}, // one step below the tie 0.0078125
        {65536.015625f, "65536.015625"},
        // Every integer digit of the exact binary value, however large.
        {16777216.0f, "16777216.000000"},
        {1e10f, "10000000000.000000"},
        {1e30f, "1000000015047466219876688855040.000000"},
        {FLT_MAX, "340282346638528859811704183484516925440.000000"},
        {-FLT_MAX, "-340282346638528859811704183484516925440.000000"},
        {FLT_MIN, "0.000000"},
        {FLT_TRUE_MIN, "0.000000"},
        {-FLT_TRUE_MIN, "-0.000000"},
        // The run-time's words for what is not a number; a negative NaN of any payload reads as
        // the indefinite one, the signalling ones as the quiet ones they widen to.
        {INFINITY, "1.#INF00"},
        {-INFINITY, "-1.#INF00"},
        {fromBits(0x7FC00000), "1.#QNAN0"},
        {fromBits(0xFFC00000), "-1.#IND00"},
        {fromBits(0x7F800001), "1.#QNAN0"},
        {fromBits(0xFF800001), "-1.#IND00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ours(c.value), c.text) << c.text;
    }
    EXPECT_EQ(ours(-FLT_MAX).size(), 47u);
}

// The rule as a decimal one (sightings::printed): the exact expansion cut after six decimals, the
// magnitude rounded up when the seventh decimal is 5 or more.
TEST(DecimalText, RoundsTheExactValueHalfAwayFromZero) {
    ASSERT_EQ(printed(0.9999996f), "1.000000");
    ASSERT_EQ(printed(-0.9999996f), "-1.000000");
    ASSERT_EQ(printed(-0.0078125f), "-0.007813");
    int compared = 0;
    // Floats of every exponent, sign and fraction, by a prime stride through all bit patterns.
    constexpr std::uint32_t STRIDE = 40009;
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += STRIDE) {
        float value = fromBits(static_cast<std::uint32_t>(bits));
        if (std::isfinite(value)) {
            ASSERT_EQ(ours(value), printed(value)) << "bits " << std::hex << bits;
            ++compared;
        }
    }
    // Every exact tie below 128 (the odd multiples of 2^-7), both signs.
    for (std::uint32_t odd = 1; odd < 1u << 14; odd += 2) {
        for (float sign : {1.0f, -1.0f}) {
            float tie = sign * std::ldexp(static_cast<float>(odd), -7);
            ASSERT_EQ(ours(tie), printed(tie)) << tie;
            ++compared;
        }
    }
    EXPECT_GT(compared, 100000);
}

} // namespace
