// orvane-host --watch: what a watch computes, apart from the Windows services it runs on. The
// option values, the schedule of the calls, a reading's value, the running statistics, the CSV
// row and the SVG plot are plain functions of their inputs, with no clock, file or console of
// their own, so that the native tests can check them alone (the clock is the caller's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// --every MS, --count N and --for DURATION, as text from the command line. Each returns false for
// a value out of its range or not a number at all; `out` is untouched then.
inline constexpr std::uint32_t MIN_EVERY_MS = 10;
inline constexpr std::uint32_t MAX_EVERY_MS = 86'400'000; // a day
inline constexpr std::uint64_t MAX_COUNT = 1'000'000'000;
inline constexpr std::uint64_t MAX_DURATION_MS = 366ULL * 86'400'000; // a year
// A whole number of milliseconds from MIN_EVERY_MS to MAX_EVERY_MS.
bool parseEvery(const char* text, std::uint32_t& out);
// A whole number from 1 to MAX_COUNT.
bool parseCount(const char* text, std::uint64_t& out);
// A whole number with a unit, ms, s, m or h (none: seconds), more than zero and at most
// MAX_DURATION_MS: "90", "90s", "1500ms", "15m", "8h".
bool parseDuration(const char* text, std::uint64_t& outMs);

// The schedule. Calls start on a grid `every` apart from the first call's start, so that waking
// late never shifts the later calls and an hour at 1000 ms makes 3600 calls. A call that ends
// after the next grid point is followed by the next call at once, and the grid starts again from
// that call: the calls it overran are not made up in a burst.
// Where the next call starts, given where this one was due and when it ended (ms on one clock).
std::uint64_t nextStartMs(std::uint64_t dueMs, std::uint64_t endedMs, std::uint32_t everyMs);

// What a reply is: the reading as a decimal number, the not-found text, or anything else (shown
// as it came, with no value).
enum class ReplyKind { Value, NotFound, Other };
// `reply` may be null (a DLL that gives no reply: Other). A Value is an optional '-', digits, and
// optionally a '.' with digits after it, nothing else, as the DLL's "%f" writes it; `value` is
// its number, read without the locale.
ReplyKind classifyReply(const char* reply, const char* notFoundText, double& value);

// The running statistics of the readings that have a value.
struct WatchStats {
    std::uint64_t readings = 0; // every call
    std::uint64_t notFound = 0;
    std::uint64_t values = 0; // readings with a value
    double min = 0;
    double max = 0;
    double mean = 0;
    double m2 = 0; // the sum of squared differences from the mean (Welford)
};
void addReading(WatchStats& stats, ReplyKind kind, double value);
// The population standard deviation of the values (0 with fewer than two).
double standardDeviation(const WatchStats& stats);

// 1970-01-01T00:00:00.000Z plus `unixMs`, as ISO 8601 UTC with milliseconds:
// "2027-01-03T22:57:17.123Z" (24 characters). Years 1970 to 9999.
inline constexpr std::size_t UTC_TEXT_SIZE = 32;
void formatUtc(std::uint64_t unixMs, char* out);
// Milliseconds as seconds with three decimals: 12345 -> "12.345".
std::string secondsText(std::uint64_t ms);

// One CSV field by RFC 4180: as it is, or in double quotes (doubled inside) when it holds a
// comma, a double quote, CR or LF, or begins or ends with a space.
std::string csvField(const char* text);
// The header row and one reading's row, each ending in CRLF: time, elapsed seconds, the reply
// (empty when null), the value (the reply's own text when it is a Value, else empty) and the
// call's duration in milliseconds.
std::string csvHeader();
std::string csvRow(const char* utc, std::uint64_t elapsedMs, const char* reply, ReplyKind kind,
                   std::uint64_t durationMs);

// One reading as the plot keeps it.
struct PlotPoint {
    std::uint64_t elapsedMs;
    bool hasValue;
    double value;
    std::string text; // the reply as the DLL wrote it, when it has a value
};
// The plot's drawing area, in SVG user units, inside a PLOT_WIDTH x PLOT_HEIGHT page.
inline constexpr double PLOT_WIDTH = 960;
inline constexpr double PLOT_HEIGHT = 540;
inline constexpr double PLOT_LEFT = 90;
inline constexpr double PLOT_RIGHT = 930;
inline constexpr double PLOT_TOP = 60;
inline constexpr double PLOT_BOTTOM = 470;
// At most this many readings are drawn as points; a longer watch keeps, for each of this many
// equal spans of time, its lowest and highest reading, so that no peak is lost.
inline constexpr std::size_t PLOT_MAX_POINTS = 4000;

// Ticks for an axis over [low, high]: about `wanted` round values (1, 2 or 5 times a power of
// ten) from the first at or above low to the last at or below high, and the axis widened to the
// round values around them. A flat range (low == high) is widened around its value first.
struct AxisTicks {
    double low; // the axis's ends, round values
    double high;
    double step;
    std::vector<double> values;
};
AxisTicks axisTicks(double low, double high, int wanted);

// The whole SVG document: readings against elapsed time, the axes labelled ("elapsed time (s)",
// "reading") with their ticks, the line broken where a reading was not found (each such reading
// marked on the time axis), and dashed lines at min, mean and max with their values. Every drawn
// reading is a <circle class="reading"> with data-elapsed-ms and data-value (the value as the
// DLL wrote it) and every not-found reading a <line class="not-found"> with data-elapsed-ms, so
// that what is drawn can be checked against the CSV. `title` goes in the heading, escaped.
std::string renderSvg(const std::vector<PlotPoint>& points, const WatchStats& stats,
                      const char* title);

// The line a console shows in place, e.g. "12 readings, 1 not found | min 2.0480 mean 2.0512 max
// 2.0600 sd 0.0031".
std::string statusText(const WatchStats& stats);
