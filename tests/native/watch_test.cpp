// orvane-host --watch's plain logic: option values, the schedule on an injected clock, reading a
// reply, the statistics, the CSV and the SVG, and the simulated light.
#include "simulated_light.h"
#include "watch_logic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

// Handed to classifyReply as the text to match. The cases below pin a match on the whole text: its
// first sentence alone is classed as Other. It holds no comma, quote or line break, so csvRow
// writes it without quotes.
constexpr const char* NOT_FOUND =
    "Error: Unable to find attached USB device. Please reattach the device and try again.";

TEST(WatchOptions, EveryCountAndDurationTakeWhatTheyShouldAndRefuseTheRest) {
    // Both parsers read the same text but have different ranges, so each row carries an
    // expectation for each: "9" is too short an interval yet a good count.
    struct Case {
        const char* text;
        bool every; // accepted by parseEvery
        std::uint32_t everyMs;
        bool count;
        std::uint64_t countValue;
    };
    // The rows sit on both sides of each limit: intervals run from 10 ms to 86400000 ms (24
    // hours), counts from 1 to 1000000000. The last row is larger than 64 bits can hold, so a
    // parser that let the number wrap could take it for a valid one.
    const Case cases[] = {
        {"1000", true, 1000, true, 1000},
        {"10", true, 10, true, 10},
        {"9", false, 0, true, 9},
        {"0", false, 0, false, 0},
        {"86400000", true, 86400000, true, 86400000},
        {"86400001", false, 0, true, 86400001},
        {"1000000000", false, 0, true, 1000000000},
        {"1000000001", false, 0, false, 0},
        {"", false, 0, false, 0},
        {"-5", false, 0, false, 0},
        {"+5", false, 0, false, 0},
        {"5 ", false, 0, false, 0},
        {"1e3", false, 0, false, 0},
        {"0x10", false, 0, false, 0},
        {"99999999999999999999999", false, 0, false, 0},
    };
    for (const Case& c : cases) {
        // 7 is no row's expected result, so finding it afterwards shows that a refused text left
        // the caller's variable untouched. The same marker is used for counts and durations.
        std::uint32_t every = 7;
        EXPECT_EQ(parseEvery(c.text, every), c.every) << c.text;
        EXPECT_EQ(every, c.every ? c.everyMs : 7u) << c.text;
        std::uint64_t count = 7;
        EXPECT_EQ(parseCount(c.text, count), c.count) << c.text;
        EXPECT_EQ(count, c.count ? c.countValue : 7u) << c.text;
    }
    struct Duration {
        const char* text;
        bool good;
        std::uint64_t ms;
    };
    // A bare number means seconds, and units are lower case with no space before them. The upper
    // limit is 366 days: 8784 h is 31622400000 ms, which no longer fits in 32 bits, and one hour
    // more is refused. A zero duration is refused with or without a unit.
    const Duration durations[] = {
        {"90", true, 90000},   {"90s", true, 90000},   {"1500ms", true, 1500},
        {"15m", true, 900000}, {"8h", true, 28800000}, {"8784h", true, 31622400000},
        {"8785h", false, 0},   {"0", false, 0},        {"0s", false, 0},
        {"s", false, 0},       {"15 m", false, 0},     {"15M", false, 0},
        {"1.5h", false, 0},    {"15min", false, 0},    {"", false, 0},
        {"-1s", false, 0},
    };
    for (const Duration& d : durations) {
        std::uint64_t ms = 7;
        EXPECT_EQ(parseDuration(d.text, ms), d.good) << d.text;
        EXPECT_EQ(ms, d.good ? d.ms : 7u) << d.text;
    }
}

// The watch's loop on a clock of the test's own: each call takes `callMs(n)`, and every wait
// wakes up to `lateMs` after its time (as Windows' 15.6 ms timer does). Returns the calls'
// starts within `forMs`.
template <typename CallTime>
std::vector<std::uint64_t> starts(std::uint32_t everyMs, std::uint64_t forMs, CallTime callMs,
                                  std::uint64_t lateMs) {
    std::vector<std::uint64_t> begun;
    std::uint64_t now = 0;
    std::uint64_t due = 0;
    // The loop ends on the due time, not on the clock, so a late wake of the last call cannot
    // change how many calls are made. That call may itself start up to lateMs after its due time.
    for (std::uint64_t n = 0; due < forMs; ++n) {
        // After a call that overran its slot the clock is already at or past the due time; then
        // there is no wait, and so no lateness to add.
        if (now < due) {
            // The remainder lies between 0 and lateMs, and the + 1 also keeps the divisor from
            // being zero when lateMs is 0. With lateMs 16, call 1 wakes 7919 % 17 = 14 ms late and
            // call 2 wakes 11 ms late. Being computed rather than random, a failing run repeats
            // exactly.
            now = due + (n * 7919 % (lateMs + 1)); // late by a varying amount
        }
        begun.push_back(now);
        now += callMs(n);
        // The next start is worked out from the previous due time and the end of the call, not
        // from when the call really began. Were the late start passed instead, each delay would
        // push the following calls back and the hour would lose some of them.
        due = nextStartMs(due, now, everyMs);
    }
    return begun;
}

TEST(WatchSchedule, AnHourAtOneSecondIs3600CallsHoweverLateTheWaitsWake) {
    for (std::uint64_t late : {0u, 1u, 16u, 500u}) {
        auto begun = starts(
            1000, 3'600'000, [](std::uint64_t) { return 5; }, late);
        // Due times run 0, 1000, ... 3599000, which makes 3600. Even the latest case leaves room:
        // a call that wakes 500 ms late and takes 5 ms ends 505 ms into its second, before the
        // next one is due.
        EXPECT_EQ(begun.size(), 3600u) << "waking up to " << late << " ms late";
        // Start to start: call n starts on its grid point, whatever came before.
        for (std::size_t n = 0; n < begun.size(); ++n) {
            // ASSERT stops at the first call off its grid point, where EXPECT could print
            // thousands of messages for one drift.
            ASSERT_GE(begun[n], n * 1000);
            ASSERT_LE(begun[n], n * 1000 + late);
        }
    }
}

TEST(WatchSchedule, ACallLongerThanTheIntervalIsFollowedAtOnceWithNoBurstToCatchUp) {
    // Call 3 is held 4500 ms (a fault) at 1000 ms: call 4 starts as it ends, and from there the
    // calls are 1000 ms apart again, not squeezed to make up for the ones missed.
    auto begun = starts(
        1000, 20'000, [](std::uint64_t n) { return n == 3 ? 4500 : 10; }, 0);
    // Guards the fixed indexes below. The expected starts are 0, 1000, 2000, 3000, 7500, 8500 and
    // so on: the grid points 4000 to 7000 are dropped, and the grid is moved to begin again at
    // 7500.
    ASSERT_GE(begun.size(), 8u);
    EXPECT_EQ(begun[3], 3000u);
    EXPECT_EQ(begun[4], 7500u);
    for (std::size_t n = 5; n < begun.size(); ++n) {
        EXPECT_EQ(begun[n] - begun[n - 1], 1000u) << n;
    }
    // Every call, each of them longer than the interval: back to back, never two at once.
    auto slow = starts(
        50, 1000, [](std::uint64_t) { return 80; }, 0);
    // Each call ends 30 ms after the next one was due, so the starts are 0, 80, 160 and so on,
    // spaced by the call's length and not by the 50 ms interval.
    for (std::size_t n = 1; n < slow.size(); ++n) {
        EXPECT_EQ(slow[n] - slow[n - 1], 80u) << n;
    }
}

TEST(WatchReply, AValueIsTheDllsDecimalTextAndNothingElse) {
    struct Case {
        const char* reply;
        ReplyKind kind;
        double value;
    };
    // The whole reply must be a number with digits on both sides of any point. Several refused
    // rows, such as "1.", ".5" and "nan", are ones the C library's strtod would accept, so a plain
    // call to it would not be strict enough.
    const Case cases[] = {
        {"2.048000", ReplyKind::Value, 2.048},
        {"262.140015", ReplyKind::Value, 262.140015},
        {"-0.500000", ReplyKind::Value, -0.5},
        {"0.000000", ReplyKind::Value, 0},
        {"12", ReplyKind::Value, 12},
        {NOT_FOUND, ReplyKind::NotFound, 0},
        {"", ReplyKind::Other, 0},
        {"2,048000", ReplyKind::Other, 0}, // a comma is no decimal point here
        {"1.", ReplyKind::Other, 0},
        {".5", ReplyKind::Other, 0},
        {"1.2.3", ReplyKind::Other, 0},
        {"2.048000 ", ReplyKind::Other, 0},
        {"-", ReplyKind::Other, 0},
        {"nan", ReplyKind::Other, 0},
        {"Error: Unable to find attached USB device.", ReplyKind::Other, 0},
    };
    for (const Case& c : cases) {
        // The value is checked for ReplyKind::Value alone; what the other kinds leave in it is not
        // part of what this test fixes.
        double value = -99;
        EXPECT_EQ(classifyReply(c.reply, NOT_FOUND, value), c.kind) << c.reply;
        if (c.kind == ReplyKind::Value) {
            EXPECT_NEAR(value, c.value, 1e-9) << c.reply;
        }
    }
    // The library can hand back a null reply when the allocation for it fails, as the fault sweep
    // exercises, so the classifier has to take null without reading through it.
    double value = 0;
    EXPECT_EQ(classifyReply(nullptr, NOT_FOUND, value), ReplyKind::Other);
}

TEST(WatchStats, MinMeanMaxAndDeviationOfTheValuesAloneAndEveryReadingCounted) {
    WatchStats stats;
    EXPECT_EQ(statusText(stats), "0 readings, 0 not found");
    addReading(stats, ReplyKind::NotFound, 0);
    EXPECT_EQ(statusText(stats), "1 reading, 1 not found");
    // The eight values sum to 40, so the mean is 5. Their squared distances from it add up to 32,
    // and 32 / 8 = 4 gives a deviation of 2. Dividing by 7, as for a sample, would give about 2.14
    // and fail.
    for (double v : {2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0}) {
        addReading(stats, ReplyKind::Value, v);
    }
    // The 1000 is passed on purpose: a reading of this kind raises the count, but its value must
    // not reach the maximum or the mean.
    addReading(stats, ReplyKind::Other, 1000);
    EXPECT_EQ(stats.readings, 10u);
    EXPECT_EQ(stats.notFound, 1u);
    EXPECT_EQ(stats.values, 8u);
    EXPECT_DOUBLE_EQ(stats.min, 2);
    EXPECT_DOUBLE_EQ(stats.max, 9);
    EXPECT_DOUBLE_EQ(stats.mean, 5);
    EXPECT_DOUBLE_EQ(standardDeviation(stats), 2);
    EXPECT_EQ(statusText(stats), "10 readings, 1 not found | min 2.000000  mean 5.000000  "
                                 "max 9.000000  sd 2.000000");
    // A day of readings near one value: the running figures stay exact enough.
    WatchStats day;
    // These figures defeat a deviation taken from a plain sum of squares. That sum would reach
    // about 8.6e16, where neighbouring doubles are 16 apart, while all the squared distances from
    // the mean together come to only 0.0864.
    for (int i = 0; i < 86400; ++i) {
        addReading(day, ReplyKind::Value, 1e6 + (i % 2 == 0 ? 0.001 : -0.001));
    }
    EXPECT_NEAR(day.mean, 1e6, 1e-6);
    EXPECT_NEAR(standardDeviation(day), 0.001, 1e-7);
}

TEST(WatchTime, UtcIsIso8601WithMillisecondsOverTheCalendarsCorners) {
    struct Case {
        std::uint64_t ms;
        const char* text;
    };
    // The corners are the epoch itself, the first and last millisecond of a leap day in a century
    // year, a time with every field in use, and the last millisecond of a year and of the
    // four-digit years.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951'782'400'000, "2000-02-29T00:00:00.000Z"},
        {951'868'799'999, "2000-02-29T23:59:59.999Z"},
        {1'709'210'096'789, "2024-02-29T12:34:56.789Z"},
        {4'107'542'400'000, "2100-03-01T00:00:00.000Z"}, // 2100 has no 29 February
        {1'798'761'599'999, "2026-12-31T23:59:59.999Z"},
        {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
    };
    for (const Case& c : cases) {
        // The buffer must hold 24 characters and the terminating null, since EXPECT_STREQ reads up
        // to that null.
        char text[UTC_TEXT_SIZE];
        formatUtc(c.ms, text);
        EXPECT_STREQ(text, c.text) << c.ms;
    }
    // Elapsed time stays in seconds with three decimals however long it gets; it is not split into
    // minutes or hours.
    EXPECT_EQ(secondsText(0), "0.000");
    EXPECT_EQ(secondsText(12'345), "12.345");
    EXPECT_EQ(secondsText(86'399'999), "86399.999");
}

TEST(WatchCsv, FieldsAreQuotedByRfc4180AndRowsEndInCrlf) {
    struct Case {
        const char* text;
        const char* field;
    };
    // Commas, quotes and line breaks force quoting, and so does a leading space. A quote inside is
    // doubled, so a lone quote becomes four characters: the opening one, the doubled pair and the
    // closing one.
    const Case cases[] = {
        {"2.048000", "2.048000"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"line\n", "\"line\n\""},
        {" padded", "\" padded\""},
        {"Error: Unable to find attached USB device. Please reattach the device and try again.",
         "Error: Unable to find attached USB device. Please reattach the device and try again."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(csvField(c.text), c.field) << c.text;
    }
    EXPECT_EQ(csvHeader(), "time_utc,elapsed_s,reply,value,duration_ms\r\n");
    // For a value the reply appears twice, once as received and once in the value column. For
    // other kinds the value column is empty but its comma stays, so each row keeps the header's
    // five columns.
    EXPECT_EQ(csvRow("2027-01-03T22:57:17.123Z", 12'345, "2.048000", ReplyKind::Value, 3),
              "2027-01-03T22:57:17.123Z,12.345,2.048000,2.048000,3\r\n");
    EXPECT_EQ(csvRow("2027-01-03T22:57:17.123Z", 0, NOT_FOUND, ReplyKind::NotFound, 4100),
              std::string("2027-01-03T22:57:17.123Z,0.000,") + NOT_FOUND + ",,4100\r\n");
    EXPECT_EQ(csvRow("T", 1, "1,5", ReplyKind::Other, 0), "T,0.001,\"1,5\",,0\r\n");
    // A null reply is written as an empty field, so the row still records when the call was made
    // and how long it took.
    EXPECT_EQ(csvRow("T", 1, nullptr, ReplyKind::Other, 0), "T,0.001,,,0\r\n");
}

TEST(WatchCsv, ADayAtOneSecondIsAFewMegabytes) {
    std::size_t found = csvHeader().size();
    std::size_t lost = found;
    for (std::uint64_t n = 0; n < 86'400; ++n) {
        found +=
            csvRow("2027-01-03T22:57:17.123Z", n * 1000 + 999, "262.140015", ReplyKind::Value, 12)
                .size();
        lost +=
            csvRow("2027-01-03T22:57:17.123Z", n * 1000 + 999, NOT_FOUND, ReplyKind::NotFound, 2100)
                .size();
    }
    // The longest row here is 61 bytes with its CRLF, and 86400 of those are about 5.3 MB. The
    // not-found text is 84 characters and leaves the value column empty, which makes rows of up to
    // 127 bytes and about 11 MB.
    EXPECT_LT(found, 6'000'000u); // readings: about 5 MB
    EXPECT_LT(lost, 12'000'000u); // a day with the instrument unplugged throughout: about 11 MB
}

TEST(WatchPlot, TicksAreRoundAndCoverTheRange) {
    struct Case {
        double low, high;
        int wanted;
    };
    // Among the ordinary ranges are the awkward ones: two with no width at all, where the axis
    // must still be widened, and one only 0.001 wide at a million, where steps are tiny beside the
    // values they are added to.
    const Case cases[] = {
        {0, 1, 5},         {2.0464, 2.6008, 8}, {0, 86'399.999, 10},  {-3, 7, 4},
        {2.048, 2.048, 8}, {0, 0, 8},           {1e6, 1e6 + 1e-3, 8}, {0, 0.55, 10}};
    for (const Case& c : cases) {
        AxisTicks ticks = axisTicks(c.low, c.high, c.wanted);
        SCOPED_TRACE(std::to_string(c.low) + " to " + std::to_string(c.high));
        EXPECT_LE(ticks.low, c.low);
        EXPECT_GE(ticks.high, c.high);
        EXPECT_GT(ticks.high, ticks.low);
        ASSERT_GE(ticks.values.size(), 2u);
        // A round step can seldom give exactly the wanted number of ticks, so up to twice that
        // plus two is allowed: 12 when 5 are wanted.
        EXPECT_LE(ticks.values.size(), std::size_t(2 * c.wanted + 2));
        // Dividing by the power of ten at or below the step leaves its leading figure. A step of
        // 0.2 has a logarithm of about -0.7, rounded down to -1, and 0.2 / 0.1 = 2.
        double mantissa = ticks.step / std::pow(10, std::floor(std::log10(ticks.step)));
        EXPECT_TRUE(std::fabs(mantissa - 1) < 1e-9 || std::fabs(mantissa - 2) < 1e-9 ||
                    std::fabs(mantissa - 5) < 1e-9)
            << ticks.step;
        EXPECT_DOUBLE_EQ(ticks.values.front(), ticks.low);
        EXPECT_NEAR(ticks.values.back(), ticks.high, ticks.step * 1e-9);
    }
}

// Returns the first capture group of each match, in document order, so a pattern needs a group to
// give anything but empty strings. The regex is a named variable because the iterators keep a
// pointer to it.
std::vector<std::string> matches(const std::string& text, const char* pattern) {
    std::vector<std::string> found;
    std::regex expression(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), expression);
         it != std::sregex_iterator(); ++it) {
        found.push_back((*it)[1].str());
    }
    return found;
}

// Builds n points one second apart, with the half-open range from gapFrom up to gapTo not found.
// Values climb from 2.000 to 2.096 and start over after 97 points, so point 100 reads 2.003. A
// point in the gap has value 0 and no text.
std::vector<PlotPoint> readings(std::size_t n, std::size_t gapFrom, std::size_t gapTo) {
    std::vector<PlotPoint> points;
    for (std::size_t i = 0; i < n; ++i) {
        bool found = i < gapFrom || i >= gapTo;
        double value = 2 + 0.001 * double(i % 97);
        char text[32];
        std::snprintf(text, sizeof text, "%f", value);
        points.push_back({i * 1000, found, found ? value : 0, found ? text : ""});
    }
    return points;
}

WatchStats statsOf(const std::vector<PlotPoint>& points) {
    WatchStats stats;
    for (const PlotPoint& p : points) {
        // A point without a value is counted as not found, and whatever its value field still
        // holds stays out of the statistics. The test below relies on this when it clears hasValue
        // but leaves the number in place.
        addReading(stats, p.hasValue ? ReplyKind::Value : ReplyKind::NotFound, p.value);
    }
    return stats;
}

TEST(WatchPlot, EveryReadingIsDrawnWhereItsValueIsAndTheLineBreaksAtEachGap) {
    std::vector<PlotPoint> points = readings(60, 20, 25);
    points[40].hasValue = false; // a second gap, of one reading
    points[40].text.clear();
    std::string svg = renderSvg(points, statsOf(points), "lamp <warm-up> & \"A\"");
    EXPECT_NE(svg.find("<title>lamp &lt;warm-up&gt; &amp; &quot;A&quot;</title>"),
              std::string::npos);
    auto values =
        matches(svg, "class=\"reading\" data-elapsed-ms=\"\\d+\" data-value=\"([^\"]+)\"");
    // Of 60 points, five fall in the gap from 20 to 24 and one is removed at 40, which leaves 54
    // readings and 6 not-found marks. The patterns expect the attributes in exactly this order, so
    // reordering them in the renderer breaks the test.
    ASSERT_EQ(values.size(), 54u);
    EXPECT_EQ(values[0], "2.000000");
    auto gaps = matches(svg, "class=\"not-found\" data-elapsed-ms=\"(\\d+)\"");
    ASSERT_EQ(gaps.size(), 6u);
    EXPECT_EQ(gaps.front(), "20000");
    EXPECT_EQ(gaps.back(), "40000");
    auto trace = matches(svg, "class=\"trace\"[^>]* d=\"([^\"]+)\"");
    ASSERT_EQ(trace.size(), 1u);
    // Each M in the path starts a new stroke. The runs are points 0 to 19, 25 to 39 and 41 to 59;
    // a fourth M would mean a needless break, a missing one a line drawn across a gap.
    EXPECT_EQ(std::count(trace[0].begin(), trace[0].end(), 'M'), 3); // three runs of readings
    // Each point sits where the axes' own ticks say its value and time are.
    std::regex tick("data-axis=\"([xy])\" data-value=\"([^\"]+)\"><line x1=\"([\\d.]+)\" "
                    "y1=\"([\\d.]+)\"");
    // Pairs of a tick's value and its position in the drawing: x1 for the horizontal axis, y1 for
    // the vertical one.
    std::vector<std::pair<double, double>> xTicks;
    std::vector<std::pair<double, double>> yTicks;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tick); it != std::sregex_iterator();
         ++it) {
        double value = std::stod((*it)[2]);
        ((*it)[1] == "x" ? xTicks : yTicks)
            .push_back({value, std::stod((*it)[1] == "x" ? (*it)[3] : (*it)[4])});
    }
    ASSERT_GE(xTicks.size(), 2u);
    ASSERT_GE(yTicks.size(), 2u);
    // Maps a value to its position by a straight line through the first and last tick. The signed
    // differences also cover the vertical axis, where larger values sit at smaller coordinates.
    // The two ticks must have different values, or this divides by zero.
    auto through = [](const std::vector<std::pair<double, double>>& ticks, double value) {
        auto [v0, p0] = ticks.front();
        auto [v1, p1] = ticks.back();
        return p0 + (value - v0) / (v1 - v0) * (p1 - p0);
    };
    std::regex circle("data-elapsed-ms=\"(\\d+)\" data-value=\"([^\"]+)\" cx=\"([\\d.]+)\" "
                      "cy=\"([\\d.]+)\"");
    int checked = 0;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), circle);
         it != std::sregex_iterator(); ++it, ++checked) {
        // The circles carry milliseconds while the time axis is in seconds, hence the division:
        // the point at 59000 ms is looked up at 59. The tolerance leaves room for coordinates
        // rounded when written as text.
        EXPECT_NEAR(std::stod((*it)[3]), through(xTicks, std::stod((*it)[1]) / 1000), 0.02);
        EXPECT_NEAR(std::stod((*it)[4]), through(yTicks, std::stod((*it)[2])), 0.02);
    }
    // Without this count the loop would pass unnoticed if the pattern stopped matching and no
    // circle was compared at all.
    EXPECT_EQ(checked, 54);
    // Min, mean and max are marked.
    EXPECT_EQ(matches(svg, "data-stat=\"(min|mean|max)\"").size(), 3u);
}

TEST(WatchPlot, ALongWatchKeepsItsPeaksWithinThePointBound) {
    std::vector<PlotPoint> points = readings(86'400, 50'000, 50'010);
    // Value and text are changed together, as readings() sets them, because the checks below look
    // for the text. Both altered points are single samples: keeping just every 22nd point from the
    // first, enough to meet the bound, would skip them both.
    points[12'345].value = 9.5; // one spike
    points[12'345].text = "9.500000";
    points[70'000].value = -1; // and one dip
    points[70'000].text = "-1.000000";
    std::string svg = renderSvg(points, statsOf(points), "a day");
    auto values =
        matches(svg, "class=\"reading\" data-elapsed-ms=\"\\d+\" data-value=\"([^\"]+)\"");
    EXPECT_LE(values.size(), 4000u);
    // The lower bound stops the thinning from going too far: a drawing of only the peaks would
    // satisfy the other checks.
    EXPECT_GE(values.size(), 2000u);
    EXPECT_NE(std::find(values.begin(), values.end(), "9.500000"), values.end());
    EXPECT_NE(std::find(values.begin(), values.end(), "-1.000000"), values.end());
    // The gap covers points 50000 to 50009, so its marks lie between 50000000 and 50009000 ms,
    // which is what 5000 and four more digits match. Ten seconds out of a day must leave at least
    // one mark.
    EXPECT_FALSE(matches(svg, "class=\"not-found\" data-elapsed-ms=\"(5000\\d{4})\"").empty());
    EXPECT_LT(svg.size(), 1'000'000u);
    // No reading at all yet: still a whole document.
    std::string empty = renderSvg({}, WatchStats{}, "none");
    EXPECT_NE(empty.find("</svg>"), std::string::npos);
    EXPECT_EQ(empty.find("class=\"reading\""), std::string::npos);
}

TEST(SimulatedLight, RampStepsAndNoiseFollowTheTimeAndTheSeed) {
    const std::uint16_t base[5] = {0x200, 0x200, 0x200, 0x200, 0x300};
    SimulatedLight light;
    char error[256];
    // The number after the item is its length in characters, and it must be changed along with the
    // text. Both items go into the same light, so their effects add up.
    ASSERT_EQ(parseLightItem("ramp=256/1000", 13, light, error, sizeof error), LightItem::Taken);
    ASSERT_EQ(parseLightItem("steps=-16/250", 13, light, error, sizeof error), LightItem::Taken);
    std::uint16_t out[5];
    struct Moment {
        std::uint64_t ms;
        int shift;
    };
    // The ramp climbs evenly to 256 over 1000 ms and then holds, while the steps take off 16 at
    // each full 250 ms without end. At 249 ms the ramp gives 63.7, cut to 63, and no step has come
    // yet; at 5000 ms it is 256 - 20 * 16 = -64.
    for (Moment m : {Moment{0, 0}, Moment{249, 63}, Moment{250, 64 - 16}, Moment{500, 128 - 32},
                     Moment{1000, 256 - 64}, Moment{5000, 256 - 320}}) {
        lightSamples(base, light, m.ms, 0, out);
        EXPECT_EQ(out[0], 0x200 + m.shift) << m.ms;
        EXPECT_EQ(out[4], 0x300 + m.shift) << m.ms;
    }
    // Clamped at the range's ends, however long the watch.
    lightSamples(base, light, 365ULL * 86'400'000, 0, out);
    // After a year the steps alone come to about -2 billion, so the sum must be clamped before it
    // is narrowed to 16 bits; otherwise it would wrap to some arbitrary sample.
    EXPECT_EQ(out[0], 0);
    SimulatedLight up;
    parseLightItem("steps=1000/1", 12, up, error, sizeof error);
    lightSamples(base, up, 1'000'000, 0, out);
    EXPECT_EQ(out[0], 0xFFFF);

    SimulatedLight noisy;
    ASSERT_EQ(parseLightItem("noise=3", 7, noisy, error, sizeof error), LightItem::Taken);
    // Copied before the seed is set, so the two lights differ in nothing but the seed.
    SimulatedLight other = noisy;
    ASSERT_EQ(parseLightItem("seed=8", 6, other, error, sizeof error), LightItem::Taken);
    bool differs = false;
    bool moved = false;
    for (std::uint64_t reading = 0; reading < 200; ++reading) {
        std::uint16_t a[5];
        std::uint16_t again[5];
        std::uint16_t b[5];
        lightSamples(base, noisy, 0, reading, a);
        // The same light, time and reading number must give the same samples again, which rules
        // out a generator that carries state from one call to the next.
        lightSamples(base, noisy, 0, reading, again);
        lightSamples(base, other, 0, reading, b);
        for (int i = 0; i < 5; ++i) {
            EXPECT_LE(std::abs(int(a[i]) - int(base[i])), 3);
            EXPECT_EQ(a[i], again[i]);
            // Gathered over all 200 readings, since noise of 3 allows only seven shifts per sample
            // and single samples from two seeds will often agree.
            differs = differs || a[i] != b[i];
            moved = moved || a[i] != base[i];
        }
    }
    EXPECT_TRUE(differs);
    EXPECT_TRUE(moved);
}

TEST(SimulatedLight, ItemsAreReadOrRefusedWithTheItemQuoted) {
    struct Case {
        const char* item;
        LightItem result;
        const char* quoted; // in the reason, when refused
    };
    // Bad means the name is a light item but its value is missing, malformed or out of range;
    // NotLight means the name is not one of these, even if it begins like one, as "rampage" does.
    // The accepted rows include the limits: shifts up to 65535 either way, and seeds that fill 32
    // bits.
    const Case cases[] = {
        {"ramp=256/60000", LightItem::Taken, nullptr},
        {"ramp=-65535/1", LightItem::Taken, nullptr},
        {"steps=0/10", LightItem::Taken, nullptr},
        {"noise=65535", LightItem::Taken, nullptr},
        {"seed=0", LightItem::Taken, nullptr},
        {"seed=4294967295", LightItem::Taken, nullptr},
        {"ramp", LightItem::Bad, "ramp=D/MS"},
        {"ramp=256", LightItem::Bad, "\"ramp=256\""},
        {"ramp=256/0", LightItem::Bad, "\"ramp=256/0\""},
        {"ramp=65536/10", LightItem::Bad, "\"ramp=65536/10\""},
        {"steps=x/10", LightItem::Bad, "\"steps=x/10\""},
        {"noise=-1", LightItem::Bad, "\"noise=-1\""},
        {"noise=", LightItem::Bad, "\"noise=\""},
        {"seed=4294967296", LightItem::Bad, "\"seed=4294967296\""},
        {"samples=5", LightItem::NotLight, nullptr},
        {"rampage=1", LightItem::NotLight, nullptr},
        {"seeds=1", LightItem::NotLight, nullptr},
    };
    for (const Case& c : cases) {
        SimulatedLight light;
        // Starts as an empty string so that the search below has a terminated text to read even if
        // the parser wrote no reason.
        char error[256] = "";
        EXPECT_EQ(parseLightItem(c.item, std::strlen(c.item), light, error, sizeof error), c.result)
            << c.item;
        if (c.quoted != nullptr) {
            EXPECT_NE(std::strstr(error, c.quoted), nullptr) << c.item << ": " << error;
        }
    }
    SimulatedLight twice;
    char error[256];
    parseLightItem("noise=1", 7, twice, error, sizeof error);
    // A repeated item is refused rather than replacing the first, and the description below shows
    // that the earlier noise of 1 is still in force. It also shows the seed used when none is
    // given, 1.
    EXPECT_EQ(parseLightItem("noise=2", 7, twice, error, sizeof error), LightItem::Bad);
    EXPECT_STREQ(error, "noise is given twice");
    char description[128];
    describeLight(twice, description, sizeof description);
    EXPECT_STREQ(description, ", noise 1 (seed 1)");
}

} // namespace
