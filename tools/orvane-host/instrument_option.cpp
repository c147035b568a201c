#include "instrument_option.h"

#include "outside_text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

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

// `format` holds one "%s": the item, quoted as given, its control characters escaped.
void fail(char* error, const char* format, const Item& item) {
    std::string quoted = escapedArgument(item.begin, item.length);
    std::snprintf(error, INSTRUMENT_ERROR_SIZE, format, quoted.c_str());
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
                     ? "\"%s\": give one sample or five, separated by '/'"
                     : "\"%s\": a sample is a number from 0 to 0xFFFF",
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
        fail(error, "\"%s\": give one sample or five, separated by '/'", item);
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
        fail(error, "\"%s\": the value is a signed 32-bit number (thousandths)", item);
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
        fail(error, "\"%s\": an ID is a number from 0 to 0xFFFF", item);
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
        fail(error, "\"%s\": denied, sharing, or a system error number from 1", item);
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
        fail(error, "\"%s\": give the input and output report lengths, e.g. reports=9/9", item);
        return false;
    }
    instrument.inputReportLength = static_cast<std::uint16_t>(input);
    instrument.outputReportLength = static_cast<std::uint16_t>(output);
    return true;
}

// Every item, in the order --help lists them, with the form it takes: null for an item that takes
// no value. An item's bit in `seen`, for telling a repeated one, is its index here.
struct ItemForm {
    const char* name;
    const char* form;
};
constexpr ItemForm ITEMS[] = {
    {"samples", "samples=N or samples=A/B/C/D/E"},
    {"slope", "slope=N"},
    {"offset", "offset=N"},
    {"mute", nullptr},
    {"unplugged", nullptr},
    {"unplug-after", "unplug-after=N"},
    {"replug", nullptr},
    {"vid", "vid=N"},
    {"pid", "pid=N"},
    {"no-write", "no-write=E"},
    {"no-read", "no-read=E"},
    {"path-length", "path-length=N"},
    {"reports", "reports=IN/OUT"},
    {"slow", "slow=MS"},
    {"late-write", "late-write=MS"},
    {"fail-read", "fail-read=MS"},
    {"fail-write", "fail-write=MS"},
    {"stall-write", nullptr},
    {"refuse", "refuse=N"},
    {"fail-sample", "fail-sample=MS"},
};
constexpr std::size_t ITEM_COUNT = sizeof(ITEMS) / sizeof(ITEMS[0]);
static_assert(ITEM_COUNT <= 32, "an item's bit in `seen`");

// A delay of the fault items: MS from `minimum` to MAX_FAULT_MS.
bool parseDelay(const Item& item, long long minimum, int& out, char* error) {
    long long value = 0;
    if (!parseInteger(item.value, item.value + item.valueLength, minimum, MAX_FAULT_MS, value)) {
        std::string quoted = escapedArgument(item.begin, item.length);
        std::snprintf(error, INSTRUMENT_ERROR_SIZE, "\"%s\": a time in ms from %lld to %d",
                      quoted.c_str(), minimum, MAX_FAULT_MS);
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

// How the instrument meets every request: one way only.
bool setFault(SimulatedInstrument& instrument, InstrumentFault fault, char* error) {
    if (instrument.fault != InstrumentFault::None) {
        std::snprintf(error, INSTRUMENT_ERROR_SIZE,
                      "give one of mute, slow, fail-read, fail-write and stall-write");
        return false;
    }
    instrument.fault = fault;
    return true;
}

bool parseFault(const Item& item, InstrumentFault fault, long long minimum,
                SimulatedInstrument& instrument, char* error) {
    if (!setFault(instrument, fault, error)) {
        return false;
    }
    return parseDelay(item, minimum, instrument.faultMs, error);
}

// The list of known items, as the refusal of an unknown one gives it.
std::string knownItems() {
    std::string list;
    for (const ItemForm& known : ITEMS) {
        list += list.empty() ? "" : ", ";
        list += known.form != nullptr ? known.form : known.name;
    }
    // The light's items (watch/simulated_light.h) are parsed before these.
    return list + ", ramp=D/MS, steps=D/MS, noise=N, seed=N";
}

bool parseItem(const Item& item, SimulatedInstrument& instrument, unsigned& seen, char* error) {
    // The light's own items, for --watch.
    LightItem light =
        parseLightItem(item.begin, item.length, instrument.light, error, INSTRUMENT_ERROR_SIZE);
    if (light != LightItem::NotLight) {
        return light == LightItem::Taken;
    }
    const ItemForm* known = nullptr;
    for (unsigned i = 0; i < ITEM_COUNT; ++i) {
        if (named(item, ITEMS[i].name)) {
            if ((seen & (1u << i)) != 0) {
                std::snprintf(error, INSTRUMENT_ERROR_SIZE, "%s is given twice", ITEMS[i].name);
                return false;
            }
            seen |= 1u << i;
            known = &ITEMS[i];
        }
    }
    if (known == nullptr) {
        std::string quoted = escapedArgument(item.begin, item.length);
        std::snprintf(error, INSTRUMENT_ERROR_SIZE, "unknown item \"%s\" (known: %s)",
                      quoted.c_str(), knownItems().c_str());
        return false;
    }
    // A known item in the wrong shape is named as such, with the shape it takes.
    if (known->form == nullptr && item.value != nullptr) {
        std::string quoted = escapedArgument(item.begin, item.length);
        std::snprintf(error, INSTRUMENT_ERROR_SIZE, "\"%s\": %s takes no value (give it as %s)",
                      quoted.c_str(), known->name, known->name);
        return false;
    }
    if (known->form != nullptr && item.value == nullptr) {
        std::snprintf(error, INSTRUMENT_ERROR_SIZE, "\"%s\": %s needs a value (give it as %s)",
                      known->name, known->name, known->form);
        return false;
    }
    if (named(item, "mute")) {
        instrument.mute = true;
    } else if (named(item, "unplugged")) {
        instrument.unplugged = true;
    } else if (named(item, "replug")) {
        instrument.replug = true;
    } else if (named(item, "stall-write")) {
        return setFault(instrument, InstrumentFault::StallWrite, error);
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
            fail(error, "\"%s\": the value is a count of reports, from 1", item);
            return false;
        }
        instrument.unplugAfter = static_cast<int>(reports);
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
            std::string quoted = escapedArgument(item.begin, item.length);
            std::snprintf(error, INSTRUMENT_ERROR_SIZE, "\"%s\": a length from %d to %d",
                          quoted.c_str(), MIN_PATH_LENGTH, MAX_PATH_LENGTH);
            return false;
        }
        instrument.pathLength = static_cast<int>(length);
    } else if (named(item, "slow")) {
        return parseFault(item, InstrumentFault::Slow, 1, instrument, error);
    } else if (named(item, "fail-read")) {
        return parseFault(item, InstrumentFault::FailRead, 0, instrument, error);
    } else if (named(item, "fail-write")) {
        return parseFault(item, InstrumentFault::FailWrite, 0, instrument, error);
    } else if (named(item, "late-write")) {
        return parseDelay(item, 1, instrument.lateWriteMs, error);
    } else if (named(item, "fail-sample")) {
        return parseDelay(item, 0, instrument.failSampleMs, error);
    } else if (named(item, "refuse")) {
        long long count = 0;
        if (!parseInteger(item.value, item.value + item.valueLength, 1, MAX_REFUSED, count)) {
            std::string quoted = escapedArgument(item.begin, item.length);
            std::snprintf(error, INSTRUMENT_ERROR_SIZE, "\"%s\": a count of requests from 1 to %d",
                          quoted.c_str(), MAX_REFUSED);
            return false;
        }
        instrument.refuseFirst = static_cast<int>(count);
    }
    return true;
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
    instrument.failSampleMs = -1;
    return instrument;
}

bool parseSimulatedInstrument(const char* text, SimulatedInstrument& instrument, char* error) {
    instrument = defaultInstrument();
    error[0] = '\0';
    std::size_t characters = characterCount(text);
    if (characters > MAX_SPEC_LENGTH) {
        std::snprintf(error, INSTRUMENT_ERROR_SIZE,
                      "a SPEC has at most %d characters; this one has %d",
                      static_cast<int>(MAX_SPEC_LENGTH), static_cast<int>(characters));
        return false;
    }
    std::string quoted = escapedArgument(text);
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
            std::snprintf(error, INSTRUMENT_ERROR_SIZE, "empty item in \"%s\"", quoted.c_str());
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
    bool faulty = instrument.fault != InstrumentFault::None;
    if (instrument.mute && faulty) {
        std::snprintf(error, INSTRUMENT_ERROR_SIZE,
                      "\"%s\": give one of mute, slow, fail-read, fail-write and stall-write",
                      quoted.c_str());
        return false;
    }
    if (instrument.unplugged &&
        (instrument.mute || faulty || instrument.lateWriteMs != 0 || instrument.refuseFirst != 0 ||
         instrument.failSampleMs >= 0 || instrument.unplugAfter != 0)) {
        std::snprintf(error, INSTRUMENT_ERROR_SIZE,
                      "\"%s\": an unplugged instrument takes no requests: it is neither mute, "
                      "slow, failing, stalling nor unplugged later",
                      quoted.c_str());
        return false;
    }
    if (instrument.replug && !instrument.unplugged && instrument.unplugAfter == 0) {
        std::snprintf(error, INSTRUMENT_ERROR_SIZE,
                      "\"%s\": replug needs unplugged or unplug-after=N", quoted.c_str());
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
    switch (instrument.fault) {
    case InstrumentFault::None:
        break;
    case InstrumentFault::Slow:
        append(out, length, ", slow (answers %d ms after each request)", instrument.faultMs);
        break;
    case InstrumentFault::FailRead:
        append(out, length, ", failing reads (each read fails %d ms after its request)",
               instrument.faultMs);
        break;
    case InstrumentFault::FailWrite:
        append(out, length, ", failing writes (each request is taken, its write fails %d ms later)",
               instrument.faultMs);
        break;
    case InstrumentFault::StallWrite:
        append(out, length, ", stalling writes (no write ever completes)");
        break;
    }
    if (instrument.lateWriteMs != 0) {
        append(out, length, ", late writes (each taken %d ms after it is made)",
               instrument.lateWriteMs);
    }
    if (instrument.failSampleMs >= 0) {
        append(out, length, ", a failing sample read (it fails %d ms after its request)",
               instrument.failSampleMs);
    }
    if (instrument.refuseFirst != 0) {
        append(out, length, ", its first %d request%s refused", instrument.refuseFirst,
               instrument.refuseFirst == 1 ? "" : "s");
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
