#include "instrument_option.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint16_t DEFAULT_SAMPLE = 0x0200;
constexpr std::int32_t DEFAULT_SLOPE = 1000;
constexpr std::int32_t DEFAULT_OFFSET = 0;
constexpr long long MAX_UNPLUG_AFTER = 1000000;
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

// The items, for telling a repeated one; an item's bit in `seen` is its index here.
constexpr const char* ITEM_NAMES[] = {"samples",   "slope",        "offset", "mute",
                                      "unplugged", "unplug-after", "replug"};

bool parseItem(const Item& item, SimulatedInstrument& instrument, unsigned& seen, char* error) {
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
    }
    fail(error,
         "unknown item \"%.*s\" (known: samples=N or A/B/C/D/E, slope=N, offset=N, mute, "
         "unplugged, unplug-after=N, replug)",
         item);
    return false;
}

} // namespace

SimulatedInstrument defaultInstrument() {
    SimulatedInstrument instrument{};
    for (std::uint16_t& sample : instrument.samples) {
        sample = DEFAULT_SAMPLE;
    }
    instrument.slope = DEFAULT_SLOPE;
    instrument.offset = DEFAULT_OFFSET;
    return instrument;
}

bool parseSimulatedInstrument(const char* text, SimulatedInstrument& instrument, char* error) {
    instrument = defaultInstrument();
    error[0] = '\0';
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
    const std::uint16_t* s = instrument.samples;
    int length = std::snprintf(out, INSTRUMENT_DESCRIPTION_SIZE,
                               "samples 0x%04X 0x%04X 0x%04X 0x%04X 0x%04X, slope %ld, offset %ld",
                               s[0], s[1], s[2], s[3], s[4], static_cast<long>(instrument.slope),
                               static_cast<long>(instrument.offset));
    if (instrument.mute && length > 0 &&
        static_cast<std::size_t>(length) < INSTRUMENT_DESCRIPTION_SIZE) {
        length += std::snprintf(out + length, INSTRUMENT_DESCRIPTION_SIZE - length,
                                ", mute (never answers)");
    }
    if (instrument.unplugAfter != 0 && length > 0 &&
        static_cast<std::size_t>(length) < INSTRUMENT_DESCRIPTION_SIZE) {
        std::snprintf(out + length, INSTRUMENT_DESCRIPTION_SIZE - length,
                      ", unplugged at report %d%s", instrument.unplugAfter,
                      instrument.replug ? ", plugged back in before the next call" : "");
    }
}
