/*
 * Parses option values, classifies replies, keeps running statistics and produces the text, CSV
 * and SVG of a watch, without touching files, clocks or the console. A reply goes through
 * classifyReply, and its result through addReading into a WatchStats that the caller owns;
 * statusText and renderSvg read those statistics. renderSvg gets its scales from axisTicks, places
 * readings with mapX and mapY, and thins long watches with drawn. The parsers return false on bad
 * text and leave their output as it was. No state is kept between calls.
 */
#include "watch_logic.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// A whole decimal number filling [text, end), at most `maximum`; no sign, no spaces.
bool wholeNumber(const char* text, const char* end, std::uint64_t maximum, std::uint64_t& out) {
    // An empty range is refused here, since the loop below would accept it as 0. Leading zeros are
    // allowed. out is set on success alone.
    if (text == end) {
        return false;
    }
    std::uint64_t value = 0;
    for (; text < end; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
        // value is at most maximum before this step, so maximum * 10 + 9 must fit in 64 bits. Keep
        // that in mind when raising a limit.
        value = value * 10 + std::uint64_t(*text - '0');
        if (value > maximum) {
            return false; // stops long before the arithmetic could overflow
        }
    }
    out = value;
    return true;
}

// printf into a std::string, whole.
__attribute__((format(printf, 2, 3))) void append(std::string& out, const char* format, ...) {
    // One call adds at most 511 bytes, because vsnprintf cuts at the buffer and returns the length
    // it would have needed. Text of open length, such as the trace or a title, is therefore added
    // with += or appendEscaped.
    char buffer[512];
    va_list values;
    va_start(values, format);
    int length = std::vsnprintf(buffer, sizeof buffer, format, values);
    va_end(values);
    if (length > 0) {
        out.append(buffer,
                   std::size_t(length) < sizeof buffer ? std::size_t(length) : sizeof buffer - 1);
    }
}

// Escapes text for element content and for attributes in either kind of quote. Bytes from 0x80 up
// pass unchanged, so UTF-8 text stays whole.
void appendEscaped(std::string& out, const char* text) {
    for (const char* c = text; *c != '\0'; ++c) {
        switch (*c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            // Control characters have no place in XML 1.0 text.
            out += static_cast<unsigned char>(*c) < 0x20 ? '?' : *c;
        }
    }
}

// A tick's label: as few decimals as the step needs.
void appendTickLabel(std::string& out, double value, double step) {
    // A step of 0.5 gives ceil(0.30) = 1 decimal, and 0.05 gives ceil(1.30) = 2. The small
    // subtraction keeps a step of 0.1, whose logarithm may come out a hair beyond 1, from getting
    // a second decimal.
    int decimals = step >= 1 ? 0 : int(std::ceil(-std::log10(step) - 1e-9));
    // Rounding can leave the tick at zero a tiny amount off, perhaps below it. Anything far
    // smaller than a step is taken as zero.
    if (std::fabs(value) < step * 1e-6) {
        value = 0; // no "-0.00"
    }
    append(out, "%.*f", decimals, value);
}

struct Mapping {
    AxisTicks x; // seconds
    AxisTicks y;
};

// Linear from the axis range to the plot's width: the low end falls on PLOT_LEFT, the high end on
// PLOT_RIGHT. The range must not be empty, or this divides by zero; axisTicks widens an empty one.
double mapX(const Mapping& map, double seconds) {
    return PLOT_LEFT + (seconds - map.x.low) / (map.x.high - map.x.low) * (PLOT_RIGHT - PLOT_LEFT);
}

double mapY(const Mapping& map, double value) {
    // Subtracted from the bottom because y grows downward in SVG, so larger values have to get
    // smaller coordinates.
    return PLOT_BOTTOM - (value - map.y.low) / (map.y.high - map.y.low) * (PLOT_BOTTOM - PLOT_TOP);
}

// Which readings are drawn: all of them, or for a long watch the lowest and highest of each span.
std::vector<bool> drawn(const std::vector<PlotPoint>& points) {
    // One flag for each point, at the same index. A short watch starts with all flags true and is
    // returned as it is; a long one starts with all false and has the chosen points switched on.
    std::vector<bool> keep(points.size(), points.size() <= PLOT_MAX_POINTS);
    if (points.size() <= PLOT_MAX_POINTS) {
        return keep;
    }
    const std::size_t spans = PLOT_MAX_POINTS / 2;
    std::uint64_t first = points.front().elapsedMs;
    // The added 1 keeps the last point inside the last span and the divisor above zero. With times
    // 0 to 99 and 10 spans, the last point gives 99 * 10 / 100 = 9, the highest valid index.
    std::uint64_t length = points.back().elapsedMs - first + 1;
    std::vector<long long> low(spans, -1);
    std::vector<long long> high(spans, -1);
    // The first reading without a value in each span is kept as well, so that thinning does not
    // hide a gap. A span therefore keeps up to three points; -1 means none of that sort was seen.
    std::vector<long long> gap(spans, -1);
    for (std::size_t i = 0; i < points.size(); ++i) {
        std::size_t span = std::size_t((points[i].elapsedMs - first) * spans / length);
        if (!points[i].hasValue) {
            gap[span] = gap[span] < 0 ? static_cast<long long>(i) : gap[span];
            continue;
        }
        // The comparisons are strict, so among equal values the earliest reading is kept. One
        // reading can be both lowest and highest; setting its flag twice does no harm.
        if (low[span] < 0 || points[i].value < points[std::size_t(low[span])].value) {
            low[span] = static_cast<long long>(i);
        }
        if (high[span] < 0 || points[i].value > points[std::size_t(high[span])].value) {
            high[span] = static_cast<long long>(i);
        }
    }
    for (std::size_t span = 0; span < spans; ++span) {
        for (long long index : {low[span], high[span], gap[span]}) {
            if (index >= 0) {
                keep[std::size_t(index)] = true;
            }
        }
    }
    return keep;
}

} // namespace

bool parseEvery(const char* text, std::uint32_t& out) {
    std::uint64_t value = 0;
    // wholeNumber checks the upper limit and the second test the lower one, so the value fits 32
    // bits when it is narrowed.
    if (!wholeNumber(text, text + std::strlen(text), MAX_EVERY_MS, value) || value < MIN_EVERY_MS) {
        return false;
    }
    out = std::uint32_t(value);
    return true;
}

bool parseCount(const char* text, std::uint64_t& out) {
    std::uint64_t value = 0;
    // Zero is refused because a count of 0 in WatchOptions means that there is no limit.
    if (!wholeNumber(text, text + std::strlen(text), MAX_COUNT, value) || value == 0) {
        return false;
    }
    out = value;
    return true;
}

bool parseDuration(const char* text, std::uint64_t& outMs) {
    const char* end = text + std::strlen(text);
    const char* digitsEnd = text;
    while (digitsEnd < end && *digitsEnd >= '0' && *digitsEnd <= '9') {
        ++digitsEnd;
    }
    struct Unit {
        const char* name;
        std::uint64_t ms;
    };
    // The empty name makes a bare number mean seconds: "90" and "90s" both give 90,000 ms.
    static constexpr Unit UNITS[] = {
        {"", 1000}, {"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}};
    for (const Unit& unit : UNITS) {
        std::uint64_t value = 0;
        // The whole rest after the digits must equal a unit's name, so "ms" is not taken for "m",
        // and "1h30m" is refused because "h30m" is no unit. Dividing the limit by the unit first
        // means that the product below cannot exceed MAX_DURATION_MS. Zero is refused, as forMs
        // uses it for no time limit.
        if (std::strcmp(digitsEnd, unit.name) == 0 &&
            wholeNumber(text, digitsEnd, MAX_DURATION_MS / unit.ms, value) && value > 0) {
            outMs = value * unit.ms;
            return true;
        }
    }
    return false;
}

std::uint64_t nextStartMs(std::uint64_t dueMs, std::uint64_t endedMs, std::uint32_t everyMs) {
    // Due at 1000 with an interval of 1000, a call that ends at 1200 is followed by one at 2000.
    // If it ends at 3500, the next is due at 3500 and the schedule goes on from there, so missed
    // starts are not made up in a burst.
    std::uint64_t next = dueMs + everyMs;
    return endedMs > next ? endedMs : next;
}

ReplyKind classifyReply(const char* reply, const char* notFoundText, double& value) {
    // value is written for ReplyKind::Value alone; for the other kinds it keeps what the caller
    // put in.
    if (reply == nullptr) {
        return ReplyKind::Other;
    }
    if (std::strcmp(reply, notFoundText) == 0) {
        return ReplyKind::NotFound;
    }
    // Parsed by hand so that the decimal sign is a point whatever the locale, and so that forms
    // strtod would take, such as "1e3", "inf" or leading spaces, are refused. Digits are required
    // before the point and, if there is one, after it: ".5" and "5." are Other.
    const char* c = reply;
    bool negative = *c == '-';
    c += negative ? 1 : 0;
    double whole = 0;
    int digits = 0;
    for (; *c >= '0' && *c <= '9'; ++c, ++digits) {
        whole = whole * 10 + (*c - '0');
    }
    if (digits == 0) {
        return ReplyKind::Other;
    }
    double fraction = 0;
    if (*c == '.') {
        ++c;
        double scale = 1;
        int decimals = 0;
        for (; *c >= '0' && *c <= '9'; ++c, ++decimals) {
            fraction = fraction * 10 + (*c - '0');
            scale *= 10;
        }
        if (decimals == 0) {
            return ReplyKind::Other;
        }
        // "-12.50" gives whole 12, fraction 50 and scale 100, hence 0.5 and a value of -12.5. The
        // sign is applied last, so it covers the fraction too.
        fraction /= scale;
    }
    if (*c != '\0') {
        return ReplyKind::Other;
    }
    value = negative ? -(whole + fraction) : whole + fraction;
    return ReplyKind::Value;
}

void addReading(WatchStats& stats, ReplyKind kind, double value) {
    // Every reading counts here, but one of kind Other has no counter of its own, so readings can
    // exceed values plus notFound.
    ++stats.readings;
    if (kind == ReplyKind::NotFound) {
        ++stats.notFound;
    }
    if (kind != ReplyKind::Value) {
        return;
    }
    ++stats.values;
    if (stats.values == 1) {
        // The first value sets min and max outright, so their earlier contents do not matter.
        stats.min = stats.max = stats.mean = value;
        stats.m2 = 0;
        return;
    }
    stats.min = value < stats.min ? value : stats.min;
    stats.max = value > stats.max ? value : stats.max;
    // Welford's method: mean and squared deviations are updated without keeping the values. The
    // second factor uses the new mean, so the order of these lines matters. Values 2 and 4: delta
    // is 2, the mean becomes 3 and m2 becomes 2 * (4 - 3) = 2.
    double delta = value - stats.mean;
    stats.mean += delta / double(stats.values);
    stats.m2 += delta * (value - stats.mean);
}

double standardDeviation(const WatchStats& stats) {
    // Divides by the number of values, not by one less: for 2 and 4, m2 is 2 and the result sqrt(2
    // / 2) = 1. With fewer than two values it is 0.
    return stats.values < 2 ? 0 : std::sqrt(stats.m2 / double(stats.values));
}

void formatUtc(std::uint64_t unixMs, char* out) {
    // Days to a civil date (proleptic Gregorian), by eras of 400 years.
    std::int64_t days = std::int64_t(unixMs / 86'400'000) + 719'468;
    std::uint64_t ofDay = unixMs % 86'400'000;
    std::int64_t era = days / 146'097;
    std::int64_t dayOfEra = days - era * 146'097;
    // Takes out the leap days passed so far, so that dividing by 365 gives the year. Day 0 of 1970
    // is 719,468: era 4, day 135,080 of it, so (135,080 - 92 + 3 - 0) / 365 = 369.
    std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months are counted from March as 0. For 1 January 1970 dayOfYear is 306, so monthIndex is
    // 1532 / 153 = 10, day is 306 - 306 + 1 = 1 and month is 10 - 9 = 1.
    std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    int day = int(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    int month = int(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    // January and February belong to the counted year that began the March before, so they get one
    // year more: 369 + 1600 + 1 = 1970.
    long long year = (long long)(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    std::snprintf(out, UTC_TEXT_SIZE, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day,
                  int(ofDay / 3'600'000), int(ofDay / 60'000 % 60), int(ofDay / 1000 % 60),
                  int(ofDay % 1000));
}

std::string secondsText(std::uint64_t ms) {
    std::string out;
    // The remainder is padded to three digits, so 61,005 ms reads "61.005" and not "61.5".
    append(out, "%llu.%03u", static_cast<unsigned long long>(ms / 1000), unsigned(ms % 1000));
    return out;
}

std::string csvField(const char* text) {
    std::size_t length = std::strlen(text);
    // Quotes a field that holds a comma, a quote or a line break, and also one that begins or ends
    // with a space, which some readers would trim. The length test keeps text[length - 1] from
    // reaching before an empty text.
    bool quoted = std::strpbrk(text, ",\"\r\n") != nullptr ||
                  (length > 0 && (text[0] == ' ' || text[length - 1] == ' '));
    if (!quoted) {
        return text;
    }
    std::string out = "\"";
    for (const char* c = text; *c != '\0'; ++c) {
        out += *c;
        // A quote inside the field is doubled, so a"b is written as "a""b".
        if (*c == '"') {
            out += '"';
        }
    }
    out += '"';
    return out;
}

std::string csvHeader() {
    return "time_utc,elapsed_s,reply,value,duration_ms\r\n";
}

std::string csvRow(const char* utc, std::uint64_t elapsedMs, const char* reply, ReplyKind kind,
                   std::uint64_t durationMs) {
    std::string row = csvField(utc);
    row += ',';
    row += secondsText(elapsedMs);
    row += ',';
    // A null reply gives an empty field, just as an empty reply does. The value column is empty
    // too unless the reply is a number.
    row += csvField(reply != nullptr ? reply : "");
    row += ',';
    if (kind == ReplyKind::Value) {
        // The reply's own digits are used rather than the parsed double, so that no precision or
        // trailing zero is lost.
        row += reply; // digits, a '-' and a '.': never quoted
    }
    append(row, ",%llu\r\n", static_cast<unsigned long long>(durationMs));
    return row;
}

AxisTicks axisTicks(double low, double high, int wanted) {
    // One value, or several equal ones, would give an empty range. It is widened by 5% of its size
    // on both sides, or by 1 around zero: 100 becomes 95 to 105.
    if (!(high > low)) {
        double half = std::fabs(low) > 0 ? std::fabs(low) * 0.05 : 1;
        low -= half;
        high += half;
    }
    double rough = (high - low) / (wanted > 1 ? wanted : 1);
    double magnitude = std::pow(10, std::floor(std::log10(rough)));
    double normal = rough / magnitude;
    // Rounds the rough step to 1, 2, 5 or 10 times a power of ten. For 0 to 90 with 10 wanted,
    // rough is 9, magnitude 1 and the step 10, which gives ticks at 0, 10 and on to 90. The number
    // of ticks is therefore near the one wanted, not equal to it.
    double step = (normal < 1.5 ? 1 : normal < 3 ? 2 : normal < 7 ? 5 : 10) * magnitude;
    AxisTicks ticks;
    ticks.step = step;
    // The ends move outward to whole steps, so the data stays inside the axis. The slack absorbs
    // rounding: 0.3 / 0.1 comes out just under 3, and a plain floor would start the axis a step
    // too low.
    ticks.low = std::floor(low / step + 1e-9) * step;
    ticks.high = std::ceil(high / step - 1e-9) * step;
    if (!(ticks.high > ticks.low)) {
        ticks.high = ticks.low + step;
    }
    long long count = std::llround((ticks.high - ticks.low) / step);
    for (long long i = 0; i <= count; ++i) {
        // Each tick is computed from its index; adding the step again and again would pile up
        // rounding errors.
        ticks.values.push_back(ticks.low + double(i) * step);
    }
    return ticks;
}

std::string renderSvg(const std::vector<PlotPoint>& points, const WatchStats& stats,
                      const char* title) {
    Mapping map;
    double lastSeconds = points.empty() ? 0 : double(points.back().elapsedMs) / 1000;
    // Before any time has passed the axis runs over one second, so that the empty first plot still
    // has a valid scale. The same goes for y, which covers 0 to 1 until there is a value.
    map.x = axisTicks(0, lastSeconds > 0 ? lastSeconds : 1, 10);
    map.x.low = 0; // time starts at the first call
    map.y = stats.values > 0 ? axisTicks(stats.min, stats.max, 8) : axisTicks(0, 1, 5);

    std::string svg;
    // A rough guess at the final size that saves regrowing the string; the output does not depend
    // on it.
    svg.reserve(4096 + points.size() * 96);
    append(svg,
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" "
           "viewBox=\"0 0 %g %g\" font-family=\"sans-serif\" font-size=\"13\">\n",
           PLOT_WIDTH, PLOT_HEIGHT, PLOT_WIDTH, PLOT_HEIGHT);
    svg += "<title>";
    appendEscaped(svg, title);
    svg += "</title>\n";
    append(svg, "<rect width=\"%g\" height=\"%g\" fill=\"white\"/>\n", PLOT_WIDTH, PLOT_HEIGHT);
    append(svg, "<text x=\"%g\" y=\"28\" text-anchor=\"middle\" font-size=\"17\">", PLOT_WIDTH / 2);
    appendEscaped(svg, title);
    svg += "</text>\n";
    append(svg,
           "<text x=\"%g\" y=\"48\" text-anchor=\"middle\" fill=\"#555\">%llu reading%s, %llu not "
           "found</text>\n",
           PLOT_WIDTH / 2, static_cast<unsigned long long>(stats.readings),
           stats.readings == 1 ? "" : "s", static_cast<unsigned long long>(stats.notFound));

    // The grid and ticks, each tick a group that names its axis and value.
    svg += "<g class=\"ticks\" stroke=\"#ddd\">\n";
    for (double value : map.x.values) {
        double x = mapX(map, value);
        append(svg,
               "<g class=\"tick\" data-axis=\"x\" data-value=\"%.9g\"><line x1=\"%.2f\" y1=\"%g\" "
               "x2=\"%.2f\" y2=\"%g\"/><text x=\"%.2f\" y=\"%g\" text-anchor=\"middle\" "
               "stroke=\"none\" fill=\"#333\">",
               value, x, PLOT_TOP, x, PLOT_BOTTOM + 5, x, PLOT_BOTTOM + 20);
        appendTickLabel(svg, value, map.x.step);
        svg += "</text></g>\n";
    }
    for (double value : map.y.values) {
        double y = mapY(map, value);
        append(svg,
               "<g class=\"tick\" data-axis=\"y\" data-value=\"%.9g\"><line x1=\"%g\" y1=\"%.2f\" "
               "x2=\"%g\" y2=\"%.2f\"/><text x=\"%g\" y=\"%.2f\" text-anchor=\"end\" "
               "stroke=\"none\" fill=\"#333\">",
               value, PLOT_LEFT - 5, y, PLOT_RIGHT, y, PLOT_LEFT - 8, y + 4);
        appendTickLabel(svg, value, map.y.step);
        svg += "</text></g>\n";
    }
    svg += "</g>\n";
    append(svg,
           "<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" fill=\"none\" stroke=\"#333\"/>\n",
           PLOT_LEFT, PLOT_TOP, PLOT_RIGHT - PLOT_LEFT, PLOT_BOTTOM - PLOT_TOP);
    append(svg,
           "<text x=\"%g\" y=\"%g\" text-anchor=\"middle\">elapsed time (s)</text>\n"
           "<text x=\"22\" y=\"%g\" text-anchor=\"middle\" transform=\"rotate(-90 22 %g)\">"
           "reading</text>\n",
           (PLOT_LEFT + PLOT_RIGHT) / 2, PLOT_BOTTOM + 45, (PLOT_TOP + PLOT_BOTTOM) / 2,
           (PLOT_TOP + PLOT_BOTTOM) / 2);

    // Min, mean and max, each a dashed line labelled with its value.
    if (stats.values > 0) {
        struct Mark {
            const char* name;
            double value;
            const char* colour;
        };
        const Mark marks[] = {{"min", stats.min, "#1a7f37"},
                              {"mean", stats.mean, "#8250df"},
                              {"max", stats.max, "#cf222e"}};
        svg += "<g class=\"stats\">\n";
        // The lines lie inside the frame because the y axis was built from min and max, and the
        // mean falls between them.
        for (const Mark& mark : marks) {
            double y = mapY(map, mark.value);
            append(svg,
                   "<line class=\"stat\" data-stat=\"%s\" data-value=\"%.6f\" x1=\"%g\" "
                   "y1=\"%.2f\" x2=\"%g\" y2=\"%.2f\" stroke=\"%s\" stroke-dasharray=\"6 4\"/>\n",
                   mark.name, mark.value, PLOT_LEFT, y, PLOT_RIGHT, y, mark.colour);
        }
        append(svg,
               "<text x=\"%g\" y=\"%g\" text-anchor=\"end\"><tspan fill=\"#1a7f37\">min "
               "%.6f</tspan>   <tspan fill=\"#8250df\">mean %.6f</tspan>   <tspan "
               "fill=\"#cf222e\">max %.6f</tspan>   sd %.6f</text>\n",
               PLOT_RIGHT, PLOT_TOP - 6, stats.min, stats.mean, stats.max,
               standardDeviation(stats));
        svg += "</g>\n";
    }

    // The trace, lifted at every reading that was not found.
    std::vector<bool> keep = drawn(points);
    std::string trace;
    bool penDown = false;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!points[i].hasValue) {
            // Tested before keep, so a reading without a value breaks the line even when thinning
            // has dropped its mark. The next kept value then starts with M instead of L.
            penDown = false;
        } else if (keep[i]) {
            append(trace, "%c%.2f %.2f ", penDown ? 'L' : 'M',
                   mapX(map, double(points[i].elapsedMs) / 1000), mapY(map, points[i].value));
            penDown = true;
        }
    }
    if (!trace.empty()) {
        // Drops the space after the last coordinate. A lone value between two gaps yields an M
        // with no L and so no line; its circle below still shows it.
        trace.pop_back();
        svg += "<path class=\"trace\" fill=\"none\" stroke=\"#0969da\" stroke-width=\"1.5\" d=\"";
        svg += trace;
        svg += "\"/>\n";
    }
    svg += "<g class=\"readings\" fill=\"#0969da\">\n";
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i].hasValue && keep[i]) {
            append(svg, "<circle class=\"reading\" data-elapsed-ms=\"%llu\" data-value=\"",
                   static_cast<unsigned long long>(points[i].elapsedMs));
            // Carries the reply's own text rather than a number formatted again, so the digits in
            // the plot match those in the CSV.
            appendEscaped(svg, points[i].text.c_str());
            append(svg, "\" cx=\"%.2f\" cy=\"%.2f\" r=\"2.5\"/>\n",
                   mapX(map, double(points[i].elapsedMs) / 1000), mapY(map, points[i].value));
        }
    }
    svg += "</g>\n<g class=\"gaps\" stroke=\"#cf222e\" stroke-width=\"2\">\n";
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!points[i].hasValue && keep[i]) {
            double x = mapX(map, double(points[i].elapsedMs) / 1000);
            append(svg,
                   "<line class=\"not-found\" data-elapsed-ms=\"%llu\" x1=\"%.2f\" y1=\"%g\" "
                   "x2=\"%.2f\" y2=\"%g\"/>\n",
                   static_cast<unsigned long long>(points[i].elapsedMs), x, PLOT_BOTTOM, x,
                   PLOT_BOTTOM - 10);
        }
    }
    svg += "</g>\n";
    if (stats.notFound > 0) {
        append(svg, "<text x=\"%g\" y=\"%g\" fill=\"#cf222e\">| not found</text>\n", PLOT_LEFT,
               PLOT_BOTTOM + 45);
    }
    svg += "</svg>\n";
    return svg;
}

std::string statusText(const WatchStats& stats) {
    std::string out;
    append(out, "%llu reading%s, %llu not found", static_cast<unsigned long long>(stats.readings),
           stats.readings == 1 ? "" : "s", static_cast<unsigned long long>(stats.notFound));
    // The figures are left out until there is a value. The text has no line break, because it
    // serves both as the status row and inside the closing summary.
    if (stats.values > 0) {
        append(out, " | min %.6f  mean %.6f  max %.6f  sd %.6f", stats.min, stats.mean, stats.max,
               standardDeviation(stats));
    }
    return out;
}
