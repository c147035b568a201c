// The counts-to-reading conversion and its reply text, step by step in the precisions the
// instrument's calibration was made with.
#include "conversion_cases.h"
#include "device/commands.h"
#include "functions/decimal_text.h"
#include "functions/luminance.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The reply's formatter: msvcrt's "%f" rules, which differ from this build's run-time on exact
// ties.
std::string replyText(float value) {
    char text[LUMINANCE_REPLY_SIZE];
    printDecimal(value, text);
    return text;
}

std::string printed(float value) {
    char text[LUMINANCE_REPLY_SIZE];
    std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
    return text;
}

ReportBuffer sampleReply(std::uint16_t sample) {
    ReportBuffer reply{};
    // Five big-endian samples from byte 5 on, as the instrument sends them.
    for (std::size_t i = 0; i < 5; ++i) {
        reply[5 + 2 * i] = static_cast<std::uint8_t>(sample >> 8);
        reply[5 + 2 * i + 1] = static_cast<std::uint8_t>(sample);
    }
    return reply;
}

TEST(Conversion, EveryCaseOfTheSharedTable) {
    for (const scenarios::ConversionCase& c : scenarios::CONVERSION_CASES) {
        SCOPED_TRACE(testing::Message() << std::hex << "sample 0x" << c.sample << std::dec
                                        << " slope " << c.slope << " offset " << c.offset);
        std::uint32_t sum = sampleSum(sampleReply(c.sample));
        EXPECT_EQ(sum, 5u * c.sample);
        EXPECT_EQ(replyText(calibratedValue(c.slope, c.offset, voltsFromSum(sum))), c.reply);
    }
}

TEST(Conversion, EachStepRoundsToItsOwnPrecision) {
    // 5 x 65535 counts: the sum is exact in single precision, the volts are the double result
    // rounded once to single.
    EXPECT_EQ(voltsFromSum(5 * 65535), static_cast<float>(327675.0 * 4.096 / 5120.0));
    // Multiplying first, then dividing, both in double precision.
    for (std::uint32_t sum : {1u, 3u, 7u, 2560u, 123457u}) {
        double counts = static_cast<float>(sum);
        EXPECT_EQ(voltsFromSum(sum), static_cast<float>(counts * 4.096 / 5120.0)) << sum;
    }
    // Slope and offset terms are divided separately, not their sum once.
    float volts = voltsFromSum(2560);
    float separately = static_cast<float>(3) * volts / 1000.0f + static_cast<float>(7) / 1000.0f;
    EXPECT_EQ(calibratedValue(3, 7, volts), separately);
}

TEST(Conversion, SamplesAreUnsignedBigEndian) {
    ReportBuffer reply{};
    // Distinct samples 0x8001, 0x0102, 0xFF00, 0x0000, 0x00FF at bytes 5..14.
    const std::uint8_t bytes[] = {0x80, 0x01, 0x01, 0x02, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF};
    for (std::size_t i = 0; i < sizeof(bytes); ++i) {
        reply[5 + i] = bytes[i];
    }
    reply[4] = 0xEE; // outside the samples: ignored
    reply[15] = 0xEE;
    EXPECT_EQ(sampleSum(reply), 0x8001u + 0x0102u + 0xFF00u + 0x0000u + 0x00FFu);
}

TEST(Conversion, WidestReplyFitsTheBuffer) {
    // The extremes of slope and offset with full-scale samples stay within 47 characters.
    char text[LUMINANCE_REPLY_SIZE];
    for (std::int32_t slope : {INT32_MIN, INT32_MAX}) {
        for (std::int32_t offset : {INT32_MIN, INT32_MAX}) {
            float value = calibratedValue(slope, offset, voltsFromSum(5 * 65535));
            EXPECT_LE(printDecimal(value, text), 47u) << text;
            EXPECT_EQ(text, printed(value));
        }
    }
    EXPECT_EQ(printDecimal(-3.4028235e38f, text), 47u);
    // The reply block is 51 bytes.
    EXPECT_LT(DECIMAL_TEXT_MAX, 51u);
    EXPECT_EQ(LUMINANCE_REPLY_SIZE, 51u);
}

} // namespace
