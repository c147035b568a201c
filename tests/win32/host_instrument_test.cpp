// The --instrument SPEC text of orvane-host: what each form sets, and what it refuses.
#include "check.h"
#include "instrument_option.h"
#include "outside_text.h"

#include <cstring>

namespace {

struct Accepted {
    const char* text;
    std::uint16_t samples[SIMULATED_SAMPLE_COUNT];
    std::int32_t slope;
    std::int32_t offset;
    bool mute = false;
    bool unplugged = false;
    int unplugAfter = 0;
    bool replug = false;
};

const Accepted ACCEPTED[] = {
    {"samples=0x200,slope=1000,offset=0", {0x200, 0x200, 0x200, 0x200, 0x200}, 1000, 0},
    {"samples=0xFFFF", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, 1000, 0},
    {"samples=1/2/0x3/65535/0", {1, 2, 3, 65535, 0}, 1000, 0},
    {"slope=-1000", {0x200, 0x200, 0x200, 0x200, 0x200}, -1000, 0},
    {"offset=-500,slope=2000", {0x200, 0x200, 0x200, 0x200, 0x200}, 2000, -500},
    {"slope=2147483647,offset=-2147483648",
     {0x200, 0x200, 0x200, 0x200, 0x200},
     2147483647,
     -2147483647 - 1},
    {"offset=0x10", {0x200, 0x200, 0x200, 0x200, 0x200}, 1000, 16},
    {"offset=010", {0x200, 0x200, 0x200, 0x200, 0x200}, 1000, 10}, // decimal, not octal
    {"mute", {0x200, 0x200, 0x200, 0x200, 0x200}, 1000, 0, true, false},
    {"unplugged", {0x200, 0x200, 0x200, 0x200, 0x200}, 1000, 0, false, true},
    {"samples=0,offset=1234,mute", {0, 0, 0, 0, 0}, 1000, 1234, true, false},
    {"unplug-after=4", {0x200, 0x200, 0x200, 0x200, 0x200}, 1000, 0, false, false, 4},
    {"mute,unplug-after=1", {0x200, 0x200, 0x200, 0x200, 0x200}, 1000, 0, true, false, 1},
    {"unplug-after=5,replug", {0x200, 0x200, 0x200, 0x200, 0x200}, 1000, 0, false, false, 5, true},
    {"replug,unplugged", {0x200, 0x200, 0x200, 0x200, 0x200}, 1000, 0, false, true, 0, true},
};

struct Refused {
    const char* text;
    const char* reason;
};

const Refused REFUSED[] = {
    {"", "empty item"},
    {"slope=1000,", "empty item"},
    {"loud", "unknown item \"loud\""},
    {"samples", "\"samples\": samples needs a value (give it as samples=N or samples=A/B/C/D/E)"},
    {"slope=5,offset", "\"offset\": offset needs a value (give it as offset=N)"},
    {"mute=1", "\"mute=1\": mute takes no value (give it as mute)"},
    {"replug=", "\"replug=\": replug takes no value"},
    {"stall-write=5", "\"stall-write=5\": stall-write takes no value"},
    {"slow", "\"slow\": slow needs a value (give it as slow=MS)"},
    {"\x1b[31m", "unknown item \"\\x1b[31m\" (known: "},
    {"mute,\x1b]0;x\x07=1", "unknown item \"\\x1b]0;x\\x07=1\""},
    {"slow=\xc2\x9b", "\"slow=\\u009b\": a time in ms from 1 to 60000"}, // CSI, U+009B
    {"samples=0x10000", "from 0 to 0xFFFF"},
    {"samples=-1", "from 0 to 0xFFFF"},
    {"samples=1/2", "one sample or five"},
    {"samples=1/2/3/4/5/6", "one sample or five"},
    {"samples=1//3/4/5", "from 0 to 0xFFFF"},
    {"slope=", "signed 32-bit"},
    {"slope=2147483648", "signed 32-bit"},
    {"offset=-2147483649", "signed 32-bit"},
    {"offset=99999999999999999999999", "signed 32-bit"},
    {"slope=12abc", "signed 32-bit"},
    {"slope=0x", "signed 32-bit"},
    {"mute,unplugged", "an unplugged instrument takes no requests"},
    {"unplugged,unplug-after=2", "an unplugged instrument takes no requests"},
    {"unplugged,slow=5", "an unplugged instrument takes no requests"},
    {"late-write=5,unplugged", "an unplugged instrument takes no requests"},
    {"mute,slow=5", "give one of mute, slow, fail-read, fail-write and stall-write"},
    {"fail-read=5,stall-write", "give one of mute, slow, fail-read, fail-write and stall-write"},
    {"slow=5,fail-write=5", "give one of mute, slow, fail-read, fail-write and stall-write"},
    {"slow=0", "\"slow=0\": a time in ms from 1 to 60000"},
    {"late-write=0", "\"late-write=0\": a time in ms from 1 to 60000"},
    {"fail-read=60001", "\"fail-read=60001\": a time in ms from 0 to 60000"},
    {"fail-write=-1", "\"fail-write=-1\": a time in ms from 0 to 60000"},
    {"refuse=0", "\"refuse=0\": a count of requests from 1 to 1000"},
    {"refuse=1001", "\"refuse=1001\": a count of requests from 1 to 1000"},
    {"fail-sample", "fail-sample needs a value (give it as fail-sample=MS)"},
    {"unplugged,refuse=2", "an unplugged instrument takes no requests"},
    {"fail-sample=0,unplugged", "an unplugged instrument takes no requests"},
    {"unplug-after=0", "a count of reports, from 1"},
    {"unplug-after=-3", "a count of reports, from 1"},
    {"slope=5,slope=7", "slope is given twice"},
    {"mute,samples=1,mute", "mute is given twice"},
    {"unplug-after=1,unplug-after=2", "unplug-after is given twice"},
    {"replug", "replug needs unplugged or unplug-after=N"},
    {"mute,replug", "replug needs unplugged or unplug-after=N"},
};

// The items that shape the interface itself: its IDs, the opens that fail, its path's length,
// its report lengths.
struct AcceptedInterface {
    const char* text;
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::uint32_t writeOpenError;
    std::uint32_t readOpenError;
    int pathLength;
    std::uint16_t inputReportLength = 65;
    std::uint16_t outputReportLength = 65;
};

const AcceptedInterface ACCEPTED_INTERFACES[] = {
    {"vid=0x046D,pid=0xC52B", 0x046D, 0xC52B, 0, 0, 0},
    {"pid=0", 0x30E9, 0, 0, 0, 0},
    {"no-write=denied", 0x30E9, 0x002B, 5, 0, 0},
    {"no-read=sharing", 0x30E9, 0x002B, 0, 32, 0},
    {"no-write=1167,no-read=0x20", 0x30E9, 0x002B, 1167, 32, 0},
    {"path-length=100", 0x30E9, 0x002B, 0, 0, 100},
    {"path-length=4096", 0x30E9, 0x002B, 0, 0, 4096},
    {"reports=9/0x41", 0x30E9, 0x002B, 0, 0, 0, 9, 65},
};

const Refused REFUSED_INTERFACES[] = {
    {"vid=0x10000", "an ID is a number from 0 to 0xFFFF"},
    {"pid=-1", "an ID is a number from 0 to 0xFFFF"},
    {"no-write=0", "denied, sharing, or a system error number from 1"},
    {"no-read=busy", "denied, sharing, or a system error number from 1"},
    {"no-read=", "denied, sharing, or a system error number from 1"},
    {"path-length=99", "a length from 100 to 4096"},
    {"path-length=4097", "a length from 100 to 4096"},
    {"reports=9", "give the input and output report lengths"},
    {"reports=0/65", "give the input and output report lengths"},
    {"reports=65/65/65", "give the input and output report lengths"},
};

// The fault items: how the instrument meets every request, and a write taken late.
struct AcceptedFault {
    const char* text;
    InstrumentFault fault;
    int faultMs;
    int lateWriteMs = 0;
    int refuseFirst = 0;
    int failSampleMs = -1;
};

const AcceptedFault ACCEPTED_FAULTS[] = {
    {"slow=999", InstrumentFault::Slow, 999},
    {"slow=60000", InstrumentFault::Slow, 60000},
    {"fail-read=0", InstrumentFault::FailRead, 0},
    {"fail-read=999,late-write=1", InstrumentFault::FailRead, 999, 1},
    {"fail-write=0x3E7", InstrumentFault::FailWrite, 999},
    {"stall-write", InstrumentFault::StallWrite, 0},
    {"late-write=1000,samples=5", InstrumentFault::None, 0, 1000},
    {"mute,late-write=5", InstrumentFault::None, 0, 5},
    {"refuse=9,late-write=999,slow=999,fail-sample=999", InstrumentFault::Slow, 999, 999, 9, 999},
    {"fail-sample=0,refuse=1000", InstrumentFault::None, 0, 0, 1000, 0},
};

// Whether `text` ends with `tail`: a reason or description shown whole, not cut short.
bool endsWith(const char* text, const char* tail) {
    std::size_t length = std::strlen(text);
    std::size_t tailLength = std::strlen(tail);
    return length >= tailLength && std::strcmp(text + length - tailLength, tail) == 0;
}

// The widest texts: the longest SPEC taken, made into each kind of reason, ends as the reason
// ends; one character more is refused as too long; the description with every item at its widest
// ends with its last item.
void checkWidestTexts() {
    char error[INSTRUMENT_ERROR_SIZE];
    SimulatedInstrument instrument{};
    char unknown[MAX_SPEC_LENGTH + 1] = {};
    // One unknown item as long as a SPEC may be: the list of known items follows it.
    std::memset(unknown, 'x', MAX_SPEC_LENGTH);
    // The whole SPEC quoted before the reason: a long offset=000...1, then replug alone.
    char quoted[MAX_SPEC_LENGTH + 1] = "offset=";
    std::memset(quoted + 7, '0', MAX_SPEC_LENGTH - 7 - 8);
    std::strcpy(quoted + MAX_SPEC_LENGTH - 8, "1,replug");
    // The same in characters of four bytes (U+1F600), and of control characters, each shown in
    // four: the limit counts characters, and the reason still ends whole.
    char wideUnknown[4 * MAX_SPEC_LENGTH + 1] = {};
    for (std::size_t i = 0; i < MAX_SPEC_LENGTH; ++i) {
        std::memcpy(wideUnknown + 4 * i, "\xF0\x9F\x98\x80", 4);
    }
    char controls[MAX_SPEC_LENGTH + 1] = {};
    std::memset(controls, '\x1b', MAX_SPEC_LENGTH);
    const struct {
        const char* spec;
        const char* reasonEnd;
    } widest[] = {
        {unknown, "ramp=D/MS, steps=D/MS, noise=N, seed=N)"},
        {quoted, "replug needs unplugged or unplug-after=N"},
        {wideUnknown, "ramp=D/MS, steps=D/MS, noise=N, seed=N)"},
        {controls, "ramp=D/MS, steps=D/MS, noise=N, seed=N)"},
    };
    for (const auto& kind : widest) {
        bool parsed = parseSimulatedInstrument(kind.spec, instrument, error);
        if (!CHECK(characterCount(kind.spec) == MAX_SPEC_LENGTH && !parsed &&
                   endsWith(error, kind.reasonEnd))) {
            std::printf("  \"%s\"\n", error);
        }
    }
    CHECK(std::strchr(error, '\x1b') == nullptr);
    char tooLong[MAX_SPEC_LENGTH + 2] = {};
    std::memset(tooLong, 'x', MAX_SPEC_LENGTH + 1);
    bool parsed = parseSimulatedInstrument(tooLong, instrument, error);
    if (!CHECK(!parsed &&
               std::strstr(error, "a SPEC has at most 200 characters; this one has 201") !=
                   nullptr)) {
        std::printf("  \"%s\"\n", error);
    }

    SimulatedInstrument wide = defaultInstrument();
    for (std::uint16_t& sample : wide.samples) {
        sample = 0xFFFF;
    }
    wide.slope = -2147483647 - 1;
    wide.offset = -2147483647 - 1;
    wide.mute = true;
    wide.unplugAfter = 1000000;
    wide.replug = true;
    wide.writeOpenError = 4294967295u;
    wide.readOpenError = 4294967295u;
    wide.pathLength = MAX_PATH_LENGTH;
    wide.fault = InstrumentFault::FailWrite;
    wide.faultMs = MAX_FAULT_MS;
    wide.lateWriteMs = MAX_FAULT_MS;
    wide.failSampleMs = MAX_FAULT_MS;
    wide.refuseFirst = MAX_REFUSED;
    char description[INSTRUMENT_DESCRIPTION_SIZE];
    describeInstrument(wide, description);
    if (!CHECK(endsWith(description, ", a path of 4096 characters") &&
               std::strlen(description) + 1 < INSTRUMENT_DESCRIPTION_SIZE)) {
        std::printf("  \"%s\"\n", description);
    }
}

} // namespace

int main() {
    checkWidestTexts();
    SimulatedInstrument standard = defaultInstrument();
    for (std::uint16_t sample : standard.samples) {
        CHECK(sample == 0x0200);
    }
    CHECK(standard.slope == 1000 && standard.offset == 0 && !standard.mute && !standard.unplugged &&
          standard.unplugAfter == 0 && !standard.replug);

    char error[INSTRUMENT_ERROR_SIZE];
    for (const Accepted& expected : ACCEPTED) {
        SimulatedInstrument instrument{};
        if (!CHECK(parseSimulatedInstrument(expected.text, instrument, error))) {
            std::printf("  \"%s\": %s\n", expected.text, error);
            continue;
        }
        bool same =
            std::memcmp(instrument.samples, expected.samples, sizeof(instrument.samples)) == 0 &&
            instrument.slope == expected.slope && instrument.offset == expected.offset &&
            instrument.mute == expected.mute && instrument.unplugged == expected.unplugged &&
            instrument.unplugAfter == expected.unplugAfter && instrument.replug == expected.replug;
        if (!CHECK(same)) {
            std::printf("  \"%s\"\n", expected.text);
        }
    }
    for (const AcceptedInterface& expected : ACCEPTED_INTERFACES) {
        SimulatedInstrument instrument{};
        bool parsed = parseSimulatedInstrument(expected.text, instrument, error);
        bool same = parsed && instrument.vendorId == expected.vendorId &&
                    instrument.productId == expected.productId &&
                    instrument.writeOpenError == expected.writeOpenError &&
                    instrument.readOpenError == expected.readOpenError &&
                    instrument.pathLength == expected.pathLength &&
                    instrument.inputReportLength == expected.inputReportLength &&
                    instrument.outputReportLength == expected.outputReportLength &&
                    instrument.slope == 1000;
        if (!CHECK(same)) {
            std::printf("  \"%s\": %s\n", expected.text, parsed ? "other values" : error);
        }
    }
    for (const AcceptedFault& expected : ACCEPTED_FAULTS) {
        SimulatedInstrument instrument{};
        bool parsed = parseSimulatedInstrument(expected.text, instrument, error);
        bool same = parsed && instrument.fault == expected.fault &&
                    instrument.faultMs == expected.faultMs &&
                    instrument.lateWriteMs == expected.lateWriteMs &&
                    instrument.refuseFirst == expected.refuseFirst &&
                    instrument.failSampleMs == expected.failSampleMs;
        if (!CHECK(same)) {
            std::printf("  \"%s\": %s\n", expected.text, parsed ? "other values" : error);
        }
    }
    for (const Refused& refused : REFUSED_INTERFACES) {
        SimulatedInstrument instrument{};
        bool parsed = parseSimulatedInstrument(refused.text, instrument, error);
        if (!CHECK(!parsed && std::strstr(error, refused.reason) != nullptr)) {
            std::printf("  \"%s\": \"%s\", expected \"%s\"\n", refused.text, error, refused.reason);
        }
    }
    for (const Refused& refused : REFUSED) {
        SimulatedInstrument instrument{};
        bool parsed = parseSimulatedInstrument(refused.text, instrument, error);
        if (!CHECK(!parsed && std::strstr(error, refused.reason) != nullptr)) {
            std::printf("  \"%s\": \"%s\", expected \"%s\"\n", refused.text, error, refused.reason);
        }
    }

    char description[INSTRUMENT_DESCRIPTION_SIZE];
    describeInstrument(standard, description);
    CHECK_TEXT(description, "samples 0x0200 0x0200 0x0200 0x0200 0x0200, slope 1000, offset 0");
    SimulatedInstrument mute = standard;
    mute.mute = true;
    describeInstrument(mute, description);
    CHECK(std::strstr(description, "mute") != nullptr);
    SimulatedInstrument other = standard;
    other.vendorId = 0x046D;
    other.productId = 0xC52B;
    other.readOpenError = 32;
    other.pathLength = 300;
    describeInstrument(other, description);
    CHECK_TEXT(description, "another HID device, IDs 046D:C52B, opening for reading fails (error "
                            "32), a path of 300 characters");
    SimulatedInstrument collection = standard;
    collection.inputReportLength = 9;
    collection.outputReportLength = 9;
    describeInstrument(collection, description);
    CHECK(std::strstr(description, ", reports of 9 and 9 bytes") != nullptr);
    return finish();
}
