// The reading's text: "%f" in the C locale, made without the run-time's formatter, so that it is
// the same in every host and build.
#include "functions/decimal_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

std::string ours(float value) {
    char text[DECIMAL_TEXT_MAX + 1];
    std::size_t length = printDecimal(value, text);
    EXPECT_EQ(length, std::char_traits<char>::length(text));
    return text;
}

std::string cLocale(float value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
    return text;
}

TEST(DecimalText, PrintsWhatPercentFPrintsInTheCLocale) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {2.048f, "2.048000"},
        {-2.048f, "-2.048000"},
        {3.596f, "3.596000"},
        {262.140015f, "262.140015"},
        {0.0f, "0.000000"},
        {-0.0f, "-0.000000"},
        {1e-7f, "0.000000"},
        {-1e-7f, "-0.000000"}, // rounds to zero and keeps its sign
        {5e-7f, "0.000000"},   // just below half a millionth as a float
        {1.5e-6f, "0.000002"},
        {0.9999996f, "1.000000"}, // the carry runs into the integer digits
        // Exactly half a millionth over: ties go to the even last digit.
        {0.0078125f, "0.007812"},
        {0.0234375f, "0.023438"},
        {-1.0078125f, "-1.007812"},
        {16777216.0f, "16777216.000000"},
        {1e10f, "10000000000.000000"},
        {FLT_TRUE_MIN, "0.000000"},
        {-FLT_TRUE_MIN, "-0.000000"},
        {FLT_MAX, "340282346638528859811704183484516925440.000000"},
        {-FLT_MAX, "-340282346638528859811704183484516925440.000000"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
        {NAN, "nan"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ours(c.value), c.text) << c.text;
    }
    EXPECT_EQ(ours(-FLT_MAX).size(), DECIMAL_TEXT_MAX);
}

// Against the C run-time of this build in the C locale, which rounds exactly: floats of every
// exponent, sign and fraction, by a stride through all bit patterns.
TEST(DecimalText, AgreesWithTheCRunTimeOnFloatsOfEveryExponent) {
    ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    constexpr std::uint32_t STRIDE = 40009; // prime: every exponent and low fraction bit varies
    int compared = 0;
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += STRIDE) {
        auto value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        if (std::isnan(value)) {
            continue;
        }
        ASSERT_EQ(ours(value), cLocale(value)) << "bits " << std::hex << bits;
        ++compared;
    }
    EXPECT_GT(compared, 100000);
}

} // namespace
