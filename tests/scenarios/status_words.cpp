#include "status_words.h"

#include "observed_call.h"

#include <cstdint>
#include <cstring>

namespace scenarios {

namespace {

constexpr const char* READING = "2.048000";
constexpr const char* TEST_TEXT = "Orvane External Successfully Integrated.";
constexpr std::int32_t JUNK = 0x5A5A5A5A;

enum class Arrange {
    Nothing,            // no HID interface at all
    Instrument,         // a plausible instrument, not yet known to the library
    KnownInstrument,    // the same, found by a call before
    RefusingInstrument, // found, then refuses every write
};

struct Case {
    const char* function;
    Arrange arrange;
    const char* reply;
};

constexpr Case CASES[] = {
    {"testExternal", Arrange::Nothing, TEST_TEXT},
    {"readLuminance", Arrange::Instrument, READING},
    {"readLuminance", Arrange::KnownInstrument, READING},
    {"readLuminance", Arrange::Nothing, NOT_FOUND},
    {"readLuminance", Arrange::RefusingInstrument, NOT_FOUND},
    {"lightLED", Arrange::Instrument, LED_SUCCESS},
    {"lightLED", Arrange::KnownInstrument, LED_SUCCESS},
    {"lightLED", Arrange::Nothing, NOT_FOUND},
    {"lightLED", Arrange::RefusingInstrument, NOT_FOUND},
};

const char* arrangeName(Arrange arrange) {
    switch (arrange) {
    case Arrange::Nothing:
        return "no interface";
    case Arrange::Instrument:
        return "instrument not yet known";
    case Arrange::KnownInstrument:
        return "instrument known";
    case Arrange::RefusingInstrument:
        return "instrument refusing every write";
    }
    return "?";
}

void callAndRelease(const Host& host, const char* function) {
    char* reply = nullptr;
    std::int32_t word4 = 0;
    std::int32_t word5 = 0;
    functionNamed(host.table, function)(0, 0, &reply, &word4, &word5);
    host.release(reply);
}

// From a library that knows no instrument (a call into an empty world makes it give up any it
// knew), the world the case needs.
void arrangeWorld(const Host& host, Arrange arrange) {
    sim::reset();
    callAndRelease(host, "readLuminance");
    sim::reset();
    switch (arrange) {
    case Arrange::Nothing:
        break;
    case Arrange::Instrument:
        sim::attachInstrument();
        break;
    case Arrange::KnownInstrument:
        sim::attachInstrument();
        callAndRelease(host, "readLuminance");
        break;
    case Arrange::RefusingInstrument:
        sim::setDefaultBehaviour(sim::attachInstrument(), sim::refuseWrite(ERROR_GEN_FAILURE));
        break;
    }
}

} // namespace

Failures checkOneAddressForBothWords(const Host& host) {
    Failures failures;
    for (const Case& one : CASES) {
        std::string where = std::string(one.function) + ", " + arrangeName(one.arrange) + ": ";
        XFunction function = functionNamed(host.table, one.function);
        if (!expect(failures, function != nullptr, where + "not in the function table")) {
            continue;
        }
        arrangeWorld(host, one.arrange);
        std::int32_t words[3] = {JUNK, JUNK, JUNK};
        char* reply = nullptr;
        function(0, 0, &reply, &words[1], &words[1]);
        expect(failures, words[1] == 1,
               where + "one address for both words holds " + std::to_string(words[1]) +
                   ", expected 1 (word5's 0 stored first, then word4's 1)");
        expect(failures, words[0] == JUNK && words[2] == JUNK,
               where + "a word beside the status words was written");
        expect(failures, reply != nullptr && std::strcmp(reply, one.reply) == 0,
               where + "reply \"" + (reply != nullptr ? reply : "(null)") + "\", expected \"" +
                   one.reply + "\"");
        host.release(reply);
    }
    sim::reset();
    return failures;
}

} // namespace scenarios
