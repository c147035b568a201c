#include "instrument_option.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint16_t DEFAULT_SAMPLE = 0x0200;
constexpr std::int32_t DEFAULT_SLOPE = 1000;
constexpr std::int32_t DEFAULT_OFFSET = 0;
constexpr long long MAX_UNPLUG_AFTER = 1000000;
constexpr std::uint16_t INSTRUMENT_VENDOR_ID = 0x30E9;
constexpr std::uint16_t INSTRUMENT_PRODUCT_ID = 0x002B;
constexpr std::uint32_t ERROR_ACCESS_DENIED_CODE = 5;
constexpr std::uint32_t ERROR_SHARING_VIOLATION_CODE = 32;
// Larger than any value a instrument can hold (signed 32-bit, or a 16-bit sample).
constexpr long long MAGNITUDE_LIMIT = 1LL << 32;

// One item of the text: [begin, end), with the value after '=' if there is one.
struct Item {
    const char* begin;
    std::size_t length;
    const char* value; // null when the item has no '='
    std::size_t valueLength;
};

bool named(const Item& item, const char* name) {
    std::size_t nameLength =
        item.value != nullptr ? static_cast<std::size_t>(item.value - 1 - item.begin) : item.length;
    return nameLength == std::strlen(name) && std::strncmp(item.begin, name, nameLength) == 0;
}

// A decimal or 0x-hexadecimal integer, optionally negative, filling the whole of [text, end).
// Leading zeros are decimal: "010" is ten, not eight.
bool parseInteger(const char* text, const char* end, long long minimum, long long maximum,
                  long long& out) {
    bool negative = text < end && *text == '-';
    if (negative) {
        ++text;
    }
    int base = 10;
    if (end - text > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    if (text == end) {
        return false;
    }
    long long value = 0;
    for (; text < end; ++text) {
        int digit;
        char c = *text;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        value = value * base + digit;
        if (value > MAGNITUDE_LIMIT) {
            return false; // out of every range here; stop before the arithmetic overflows
        }
    }
    out = negative ? -value : value;
    return out >= minimum && out <= maximum;
}

void fail(char* error, const char* format, const Item& item) {
    std::snprintf(error, INSTRUMENT_ERROR_SIZE, format, static_cast<int>(item.length), item.begin);
}

bool parseSamples(const Item& item, SimulatedInstrument& instrument, char* error) {
    long long values[SIMULATED_SAMPLE_COUNT];
    std::size_t count = 0;
    const char* end = item.value + item.valueLength;
    for (const char* at = item.value;;) {
        const char* slash = at;
        while (slash < end && *slash != '/') {
            ++slash;
        }
        if (count == SIMULATED_SAMPLE_COUNT || !parseInteger(at, slash, 0, 0xFFFF, values[count])) {
            fail(error,
                 count == SIMULATED_SAMPLE_COUNT
                     ? "\"%.*s\": give one sample or five, separated by '/'"
                     : "\"%.*s\": a sample is a number from 0 to 0xFFFF",
                 item);
            return false;
        }
        ++count;
        if (slash == end) {
            break;
        }
        at = slash + 1;
    }
    if (count != 1 && count != SIMULATED_SAMPLE_COUNT) {
        fail(error, "\"%.*s\": give one sample or five, separated by '/'", item);
        return false;
    }
    for (std::size_t i = 0; i < SIMULATED_SAMPLE_COUNT; ++i) {
        instrument.samples[i] = static_cast<std::uint16_t>(values[count == 1 ? 0 : i]);
    }
    return true;
}

bool parseCalibration(const Item& item, std::int32_t& out, char* error) {
    long long value = 0;
    if (!parseInteger(item.value, item.value + item.valueLength, INT32_MIN, INT32_MAX, value)) {
        fail(error, "\"%.*s\": the value is a signed 32-bit number (thousandths)", item);
        return false;
    }
    out = static_cast<std::int32_t>(value);
    return true;
}

bool valueIs(const Item& item, const char* text) {
    return item.valueLength == std::strlen(text) &&
           std::strncmp(item.value, text, item.valueLength) == 0;
}

bool parseId(const Item& item, std::uint16_t& out, char* error) {
    long long value = 0;
    if (!parseInteger(item.value, item.value + item.valueLength, 0, 0xFFFF, value)) {
        fail(error, "\"%.*s\": an ID is a number from 0 to 0xFFFF", item);
        return false;
    }
    out = static_cast<std::uint16_t>(value);
    return true;
}

// The system error an open fails with: by name, or its number.
bool parseOpenError(const Item& item, std::uint32_t& out, char* error) {
    long long value = 0;
    if (valueIs(item, "denied")) {
        value = ERROR_ACCESS_DENIED_CODE;
    } else if (valueIs(item, "sharing")) {
        value = ERROR_SHARING_VIOLATION_CODE;
    } else if (!parseInteger(item.value, item.value + item.valueLength, 1, 0xFFFFFFFF, value)) {
        fail(error, "\"%.*s\": denied, sharing, or a system error number from 1", item);
        return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
}

// reports=IN/OUT: the input and output report lengths, the report ID byte included.
bool parseReportLengths(const Item& item, SimulatedInstrument& instrument, char* error) {
    const char* end = item.value + item.valueLength;
    const char* slash = static_cast<const char*>(std::memchr(item.value, '/', item.valueLength));
    long long input = 0;
    long long output = 0;
    if (slash == nullptr || !parseInteger(item.value, slash, 1, 0xFFFF, input) ||
        !parseInteger(slash + 1, end, 1, 0xFFFF, output)) {
        fail(error, "\"%.*s\": give the input and output report lengths, e.g. reports=9/9", item);
        return false;
    }
    instrument.inputReportLength = static_cast<std::uint16_t>(input);
    instrument.outputReportLength = static_cast<std::uint16_t>(output);
    return true;
}

// The items, for telling a repeated one; an item's bit in `seen` is its index here.
constexpr const char* ITEM_NAMES[] = {"samples",      "slope",       "offset", "mute", "unplugged",
                                      "unplug-after", "replug",      "vid",    "pid",  "no-write",
                                      "no-read",      "path-length", "reports"};

bool parseItem(const Item& item, SimulatedInstrument& instrument, unsigned& seen, char* error) {
    // The light's own items, for --watch.
    LightItem light =
        parseLightItem(item.begin, item.length, instrument.light, error, INSTRUMENT_ERROR_SIZE);
    if (light != LightItem::NotLight) {
        return light == LightItem::Taken;
    }
    for (unsigned i = 0; i < sizeof(ITEM_NAMES) / sizeof(ITEM_NAMES[0]); ++i) {
        if (named(item, ITEM_NAMES[i])) {
            if ((seen & (1u << i)) != 0) {
                std::snprintf(error, INSTRUMENT_ERROR_SIZE, "%s is given twice", ITEM_NAMES[i]);
                return false;
            }
            seen |= 1u << i;
        }
    }
    if (item.value == nullptr) {
        if (named(item, "mute")) {
            instrument.mute = true;
            return true;
        }
        if (named(item, "unplugged")) {
            instrument.unplugged = true;
            return true;
        }
        if (named(item, "replug")) {
            instrument.replug = true;
            return true;
        }
    } else if (named(item, "samples")) {
        return parseSamples(item, instrument, error);
    } else if (named(item, "slope")) {
        return parseCalibration(item, instrument.slope, error);
    } else if (named(item, "offset")) {
        return parseCalibration(item, instrument.offset, error);
    } else if (named(item, "unplug-after")) {
        long long reports = 0;
        if (!parseInteger(item.value, item.value + item.valueLength, 1, MAX_UNPLUG_AFTER,
                          reports)) {
            fail(error, "\"%.*s\": the value is a count of reports, from 1", item);
            return false;
        }
        instrument.unplugAfter = static_cast<int>(reports);
        return true;
    } else if (named(item, "vid")) {
        return parseId(item, instrument.vendorId, error);
    } else if (named(item, "pid")) {
        return parseId(item, instrument.productId, error);
    } else if (named(item, "no-write")) {
        return parseOpenError(item, instrument.writeOpenError, error);
    } else if (named(item, "no-read")) {
        return parseOpenError(item, instrument.readOpenError, error);
    } else if (named(item, "reports")) {
        return parseReportLengths(item, instrument, error);
    } else if (named(item, "path-length")) {
        long long length = 0;
        if (!parseInteger(item.value, item.value + item.valueLength, MIN_PATH_LENGTH,
                          MAX_PATH_LENGTH, length)) {
            std::snprintf(error, INSTRUMENT_ERROR_SIZE, "\"%.*s\": a length from %d to %d",
                          static_cast<int>(item.length), item.begin, MIN_PATH_LENGTH,
                          MAX_PATH_LENGTH);
            return false;
        }
        instrument.pathLength = static_cast<int>(length);
        return true;
    }
    fail(error,
         "unknown item \"%.*s\" (known: samples=N or A/B/C/D/E, slope=N, offset=N, mute, "
         "unplugged, unplug-after=N, replug, vid=N, pid=N, no-write=E, no-read=E, "
         "path-length=N, reports=IN/OUT, ramp=D/MS, steps=D/MS, noise=N, seed=N)",
         item);
    return false;
}

// Adds to the description in `out` (INSTRUMENT_DESCRIPTION_SIZE bytes, which the widest
// description fits; the bound only keeps the buffer safe).
void append(char* out, std::size_t& length, const char* format, ...) {
    if (length + 1 >= INSTRUMENT_DESCRIPTION_SIZE) {
        return;
    }
    va_list values;
    va_start(values, format);
    int added = std::vsnprintf(out + length, INSTRUMENT_DESCRIPTION_SIZE - length, format, values);
    va_end(values);
    if (added > 0) {
        length =
            std::min(length + static_cast<std::size_t>(added), INSTRUMENT_DESCRIPTION_SIZE - 1);
    }
}

} // namespace

SimulatedInstrument defaultInstrument() {
    SimulatedInstrument instrument{};
    for (std::uint16_t& sample : instrument.samples) {
        sample = DEFAULT_SAMPLE;
    }
    instrument.slope = DEFAULT_SLOPE;
    instrument.offset = DEFAULT_OFFSET;
    instrument.vendorId = INSTRUMENT_VENDOR_ID;
    instrument.productId = INSTRUMENT_PRODUCT_ID;
    instrument.inputReportLength = INSTRUMENT_REPORT_LENGTH;
    instrument.outputReportLength = INSTRUMENT_REPORT_LENGTH;
    return instrument;
}

bool parseSimulatedInstrument(const char* text, SimulatedInstrument& instrument, char* error) {
    instrument = defaultInstrument();
    error[0] = '\0';
    if (std::strlen(text) > MAX_SPEC_LENGTH) {
        std::snprintf(error, INSTRUMENT_ERROR_SIZE,
                      "a SPEC has at most %d characters; this one has %d",
                      static_cast<int>(MAX_SPEC_LENGTH), static_cast<int>(std::strlen(text)));
        return false;
    }
    const char* at = text;
    unsigned seen = 0;
    for (;;) {
        const char* end = std::strchr(at, ',');
        if (end == nullptr) {
            end = at + std::strlen(at);
        }
        Item item{at, static_cast<std::size_t>(end - at), nullptr, 0};
        const char* equals = static_cast<const char*>(std::memchr(at, '=', item.length));
        if (equals != nullptr) {
            item.value = equals + 1;
            item.valueLength = static_cast<std::size_t>(end - item.value);
        }
        if (item.length == 0) {
            std::snprintf(error, INSTRUMENT_ERROR_SIZE, "empty item in \"%s\"", text);
            return false;
        }
        if (!parseItem(item, instrument, seen, error)) {
            return false;
        }
        if (*end == '\0') {
            break;
        }
        at = end + 1;
    }
    if (instrument.unplugged && (instrument.mute || instrument.unplugAfter != 0)) {
        std::snprintf(error, INSTRUMENT_ERROR_SIZE,
                      "\"%s\": an unplugged instrument is neither mute nor unplugged later", text);
        return false;
    }
    if (instrument.replug && !instrument.unplugged && instrument.unplugAfter == 0) {
        std::snprintf(error, INSTRUMENT_ERROR_SIZE,
                      "\"%s\": replug needs unplugged or unplug-after=N", text);
        return false;
    }
    return true;
}

void describeInstrument(const SimulatedInstrument& instrument, char* out) {
    if (instrument.unplugged) {
        std::snprintf(out, INSTRUMENT_DESCRIPTION_SIZE, "unplugged (not attached)%s",
                      instrument.replug ? ", plugged in before the second call" : "");
        return;
    }
    out[0] = '\0';
    std::size_t length = 0;
    if (instrument.vendorId != INSTRUMENT_VENDOR_ID ||
        instrument.productId != INSTRUMENT_PRODUCT_ID) {
        append(out, length, "another HID device, IDs %04X:%04X", instrument.vendorId,
               instrument.productId);
    } else {
        const std::uint16_t* s = instrument.samples;
        append(out, length, "samples 0x%04X 0x%04X 0x%04X 0x%04X 0x%04X, slope %ld, offset %ld",
               s[0], s[1], s[2], s[3], s[4], static_cast<long>(instrument.slope),
               static_cast<long>(instrument.offset));
    }
    if (instrument.mute) {
        append(out, length, ", mute (never answers)");
    }
    if (instrument.unplugAfter != 0) {
        append(out, length, ", unplugged at report %d%s", instrument.unplugAfter,
               instrument.replug ? ", plugged back in before the next call" : "");
    }
    if (instrument.writeOpenError != 0) {
        append(out, length, ", opening for writing fails (error %lu)",
               static_cast<unsigned long>(instrument.writeOpenError));
    }
    if (instrument.readOpenError != 0) {
        append(out, length, ", opening for reading fails (error %lu)",
               static_cast<unsigned long>(instrument.readOpenError));
    }
    if (instrument.pathLength != 0) {
        append(out, length, ", a path of %d characters", instrument.pathLength);
    }
    if (instrument.inputReportLength != INSTRUMENT_REPORT_LENGTH ||
        instrument.outputReportLength != INSTRUMENT_REPORT_LENGTH) {
        append(out, length, ", reports of %u and %u bytes", instrument.inputReportLength,
               instrument.outputReportLength);
    }
    describeLight(instrument.light, out + length, INSTRUMENT_DESCRIPTION_SIZE - length);
}
