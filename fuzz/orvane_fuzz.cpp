// libFuzzer target: the two device functions on the simulated stack, in a world the input makes.
//
// The input chooses the HID interfaces (paths of any length and characters, any IDs, which
// accesses open, any bytes in every info block and sample), how each instrument answers (at once,
// late, never, refused or failed writes and reads, unplugged at a moment or after a report),
// which platform calls and allocations fail, and a short sequence of host calls with changes to
// the world between them. After every call it checks what holds whatever happened: the status
// words, a reply that is the truth (the reading of the instrument the record names, the LED text
// only when both writes reached it, the not-found text with no record kept, null only when the
// reply's own allocation failed), at most 47 characters of "%f" of the recorded value, nothing
// left open or pending, no problem the stack records, a bounded wait, no block leaked, and a
// record that is absent or holds one instrument's whole store. A broken check aborts.
//
// The input is read front to back, one field after another (see fuzz/README.md); missing bytes
// read as zero, so every input is a world.
#include "device/device_record.h"
#include "device/hid_io.h"
#include "external/external.h"
#include "functions/luminance.h"
#include "observed_call.h"
#include "sightings.h"
#include "sim.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* NOT_FOUND =
    "Error: Unable to find attached USB device. Please reattach the device and try again.";
constexpr const char* LED_SUCCESS = "Success writing LED to device.";
constexpr const char* TEST_TEXT = "Orvane External Successfully Integrated.";

// With replies that come at once or never, no call holds the host longer than this.
constexpr sim::Millis PROMPT_BOUND_MS = 2200;
// With late replies and slow writes: attempts begin within the first 1000 ms, one attempt is at
// most three exchanges of a pending write and a pending read (1000 ms each), then the sample
// exchange, whose read, if it gives up, drains for up to 1000 ms more (a read that gives up at once
// drains for its bound and the drain's: the same 2000 ms).
constexpr sim::Millis SLOW_BOUND_MS = 1000 + 3 * 2000 + 3000 + 100;
// A read that gives up drains its handle until 2000 ms after it began, or 1000 ms after a failure
// it met (a failure that may be another request's, the read's own reply still on its way): a
// reply that comes within this of its request is never taken for another request's, whatever
// else fails.
constexpr sim::Millis DRAINED_MS = IO_TIMEOUT_MS;

constexpr int MAX_INTERFACES = 4;
constexpr std::size_t MAX_PATH_CHARS = 300;

// Reads the input front to back; past its end every field is zero.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint16_t u16() {
        std::uint16_t low = byte();
        return static_cast<std::uint16_t>(low | byte() << 8);
    }
    std::uint32_t u32() {
        std::uint32_t low = u16();
        return low | std::uint32_t{u16()} << 16;
    }
    int below(int n) { return n <= 256 ? byte() % n : u16() % n; }
};

// With ORVANE_FUZZ_TRACE set, the world an input makes and each call's outcome go to stderr.
bool tracing() {
    static const bool on = std::getenv("ORVANE_FUZZ_TRACE") != nullptr;
    return on;
}

template <typename... Arguments>
void trace(const char* format, Arguments... arguments) {
    if (tracing()) {
        std::fprintf(stderr, format, arguments...);
    }
}

const char* responseName(sim::Response response) {
    static const char* const NAMES[] = {"answer", "mute", "refuse write", "stall write",
                                        "fail read"};
    return NAMES[static_cast<int>(response)];
}

void traceBehaviour(const sim::Behaviour& b) {
    trace(" %s after %llu ms, error %lu\n", responseName(b.response),
          static_cast<unsigned long long>(b.delayMs), static_cast<unsigned long>(b.error));
}

[[noreturn]] void broken(const std::string& what) {
    std::fprintf(stderr, "orvane_fuzz: %s\ncall log:\n%s", what.c_str(),
                 sim::callLogText().c_str());
    std::abort();
}

void check(bool ok, const std::string& what) {
    if (!ok) {
        broken(what);
    }
}

// An error the stack gives: a usual one, one the product treats apart, or any code. Never
// ERROR_IO_PENDING, which Windows gives only with a transfer in flight.
DWORD error(Input& in) {
    static constexpr DWORD KNOWN[] = {0,
                                      ERROR_GEN_FAILURE,
                                      ERROR_HANDLE_EOF,
                                      ERROR_DEVICE_NOT_CONNECTED,
                                      ERROR_OPERATION_ABORTED,
                                      ERROR_INVALID_PARAMETER,
                                      ERROR_ACCESS_DENIED};
    int choice = in.below(8);
    DWORD code = choice < 7 ? KNOWN[choice] : in.u32();
    return code == ERROR_IO_PENDING ? ERROR_GEN_FAILURE : code;
}

struct World {
    std::vector<sim::InterfaceId> ids;
    std::vector<sim::Path> paths; // every path an interface was given
    bool slow = false;            // some reply, failure or write takes time
    bool veryLateAnswers = false; // some reply comes later than a drain is sure to wait for it
    bool saysGone = false;        // some failure says the device went away, though it did not

    // Replies are not matched with requests, and a reply lands in whichever read waits when it
    // comes, as on Windows. A read that gave up (timed out, failed or was failed on purpose)
    // waits out the reply on its way, so a reply within DRAINED_MS of its request is never taken
    // for another request's, with failures or without, and the truth of every reading is checked.
    // A reply later than that can become a later exchange's (a late serial-number block the next
    // call's name, or its calibration): whether a reading is the truth is then beyond what the
    // product can know, and only the checks that hold for any reply are made. So it is when a
    // failure says the device is no longer connected while it is: the product then expects no
    // more reports and waits out none.
    bool truthKnowable() const { return !veryLateAnswers && !saysGone; }
};

sim::Millis delay(Input& in, World& world) {
    if (in.byte() < 128) {
        return 0;
    }
    world.slow = true;
    return in.u16() % 1500;
}

sim::Behaviour behaviour(Input& in, World& world) {
    auto response = static_cast<sim::Response>(in.below(5));
    sim::Millis ms = delay(in, world);
    if (response == sim::Response::Answer && ms > 0) {
        world.veryLateAnswers = world.veryLateAnswers || ms >= DRAINED_MS;
    }
    DWORD code = error(in);
    world.saysGone = world.saysGone || code == ERROR_DEVICE_NOT_CONNECTED;
    // A read failed with no error would be a read that completed with no bytes, which a HID
    // handle never does.
    if (response == sim::Response::FailRead) {
        code = code == 0 ? ERROR_GEN_FAILURE : code;
    }
    return sim::Behaviour{response, ms, code};
}

sim::Path path(Input& in, const World& world) {
    switch (in.below(4)) {
    case 0:
        return sim::devicePathFor(static_cast<int>(world.ids.size()) + 1);
    case 1: {
        std::size_t length = static_cast<std::size_t>(in.below(MAX_PATH_CHARS + 1));
        bool wide = in.byte() & 1;
        sim::Path text;
        for (std::size_t i = 0; i < length; ++i) {
            text.push_back(static_cast<WCHAR>(wide ? in.u16() : in.byte()));
        }
        return text;
    }
    case 2: // the path of an interface before, or of one that went before with another path
        if (!world.paths.empty()) {
            return world
                .paths[static_cast<std::size_t>(in.below(static_cast<int>(world.paths.size())))];
        }
        return sim::devicePathFor(1);
    default: // around the most the record holds
        return sim::Path(250 + static_cast<std::size_t>(in.below(10)), u'p');
    }
}

sim::InfoBlock block(Input& in) {
    sim::InfoBlock bytes;
    for (std::uint8_t& b : bytes) {
        b = in.byte();
    }
    return bytes;
}

sim::Instrument instrument(Input& in) {
    sim::Instrument store = sim::plausibleInstrument();
    int kind = in.below(3);
    if (kind == 1) {
        auto slope = static_cast<std::int32_t>(in.u32());
        auto offset = static_cast<std::int32_t>(in.u32());
        store = sim::withCalibration(store, slope, offset);
    } else if (kind == 2) {
        store.serialNumber = block(in);
        store.name = block(in);
        store.calibration = block(in);
    }
    if (kind != 0) {
        for (std::uint16_t& sample : store.samples) {
            sample = in.u16();
        }
    }
    return store;
}

void addInterface(Input& in, World& world) {
    sim::InterfaceSpec spec;
    spec.path = path(in, world);
    int ids = in.below(4);
    if (ids >= 2) {
        spec.vendorId = in.u16();
    }
    if (ids == 3) {
        spec.productId = in.u16();
    }
    std::uint8_t traits = in.byte();
    spec.opensForWrite = !(traits & 1);
    spec.opensForRead = !(traits & 2);
    spec.hasInstrument = !(traits & 4);
    if (traits & 8) {
        spec.openError = error(in);
    }
    spec.instrument = instrument(in);
    spec.instrument.garbledReplyHeaders = traits & 16;
    world.ids.push_back(sim::addInterface(spec));
    world.paths.push_back(spec.path);
    trace("interface %zu: path of %zu characters \"%s\", ids %04X:%04X, opens%s%s, %s%s\n",
          world.ids.size() - 1, spec.path.size(), sim::narrow(spec.path).c_str(), spec.vendorId,
          spec.productId, spec.opensForWrite ? " for writing" : "",
          spec.opensForRead ? " for reading" : "",
          spec.hasInstrument ? "an instrument" : "no instrument",
          spec.instrument.garbledReplyHeaders ? " with garbled reply headers" : "");
}

void addRule(Input& in, World& world) {
    int kind = in.below(7);
    sim::InterfaceId id =
        world.ids[static_cast<std::size_t>(in.below(static_cast<int>(world.ids.size())))];
    switch (kind) {
    case 0: {
        int n = 1 + in.below(12);
        sim::Behaviour b = behaviour(in, world);
        sim::onRequest(id, n, b);
        trace("interface %d, request %d:", id, n);
        traceBehaviour(b);
        break;
    }
    case 1: {
        static constexpr std::uint8_t COMMANDS[] = {
            sim::COMMAND_LED_WRITE, sim::COMMAND_SAMPLE_READ, sim::COMMAND_INFO_READ};
        std::uint8_t command = COMMANDS[in.below(3)];
        sim::Behaviour b = behaviour(in, world);
        sim::onCommand(id, command, b);
        trace("interface %d, command %02X:", id, command);
        traceBehaviour(b);
        break;
    }
    case 2: {
        sim::Behaviour b = behaviour(in, world);
        sim::setDefaultBehaviour(id, b);
        trace("interface %d, by default:", id);
        traceBehaviour(b);
        break;
    }
    case 3: {
        sim::Millis ms = delay(in, world);
        sim::setWriteLatency(id, ms);
        trace("interface %d: writes take %llu ms\n", id, static_cast<unsigned long long>(ms));
        break;
    }
    case 4: {
        sim::Millis at = in.u16() % 3000;
        sim::unplugAt(id, at);
        trace("interface %d: unplugged at %llu ms\n", id, static_cast<unsigned long long>(at));
        break;
    }
    case 5: {
        int n = 1 + in.below(12);
        sim::unplugAfterReports(id, n);
        trace("interface %d: unplugged after %d reports\n", id, n);
        break;
    }
    default:
        sim::enumerateFirst(id);
        trace("interface %d: enumerated first\n", id);
        break;
    }
}

void addFault(Input& in, World& world) {
    static constexpr sim::Service FAILABLE[] = {
        sim::Service::HidD_GetAttributes,
        sim::Service::SetupDiGetClassDevsW,
        sim::Service::SetupDiEnumDeviceInterfaces,
        sim::Service::SetupDiGetDeviceInterfaceDetailW,
        sim::Service::SetupDiDestroyDeviceInfoList,
        sim::Service::CreateFileW,
        sim::Service::WriteFile,
        sim::Service::ReadFile,
        sim::Service::CreateEventW,
        sim::Service::WaitForSingleObject,
        sim::Service::GetOverlappedResult,
        sim::Service::CancelIo,
        sim::Service::CloseHandle,
    };
    constexpr int SERVICES = sizeof(FAILABLE) / sizeof(FAILABLE[0]);
    switch (in.below(4)) {
    case 0: {
        int k = 1 + in.below(400);
        DWORD code = error(in);
        world.saysGone = world.saysGone || code == ERROR_DEVICE_NOT_CONNECTED;
        sim::failPlatformCall(k, code);
        trace("fault: failable platform call %d fails, error %lu\n", k,
              static_cast<unsigned long>(code));
        break;
    }
    case 1:
    case 2: {
        bool onwards = in.at > 0 && in.data[in.at - 1] % 4 == 2;
        sim::Service service = FAILABLE[in.below(SERVICES)];
        int k = 1 + in.below(40);
        DWORD code = error(in);
        world.saysGone = world.saysGone || code == ERROR_DEVICE_NOT_CONNECTED;
        if (onwards) {
            sim::failCallsFrom(service, k, code);
        } else {
            sim::failCall(service, k, code);
        }
        trace("fault: %s %d%s fails, error %lu\n", sim::serviceName(service), k,
              onwards ? " and every later one" : "", static_cast<unsigned long>(code));
        break;
    }
    default: {
        int k = 1 + in.below(40);
        sim::failHeapAlloc(k);
        trace("fault: allocation %d fails\n", k);
        break;
    }
    }
}

// Something that happens to the world between two calls.
void change(Input& in, World& world) {
    int kind = in.below(8);
    if (kind < 4 || world.ids.empty()) {
        return;
    }
    sim::InterfaceId id =
        world.ids[static_cast<std::size_t>(in.below(static_cast<int>(world.ids.size())))];
    switch (kind) {
    case 4:
        sim::unplug(id);
        trace("interface %d unplugged\n", id);
        break;
    case 5:
        if (in.byte() & 1) {
            sim::Path moved = path(in, world);
            world.paths.push_back(moved);
            sim::plugBack(id, moved);
            trace("interface %d plugged back at \"%s\"\n", id, sim::narrow(moved).c_str());
        } else {
            sim::plugBack(id);
            trace("interface %d plugged back\n", id);
        }
        break;
    case 6: {
        auto slope = static_cast<std::int32_t>(in.u32());
        auto offset = static_cast<std::int32_t>(in.u32());
        sim::setCalibration(id, slope, offset);
        std::array<std::uint16_t, sim::SAMPLE_COUNT> samples;
        for (std::uint16_t& sample : samples) {
            sample = in.u16();
        }
        sim::setSamples(id, samples);
        trace("interface %d recalibrated: slope %d, offset %d\n", id, slope, offset);
        break;
    }
    default: {
        sim::Millis ms = in.u16() % 2000;
        sim::advance(ms);
        trace("%llu ms pass\n", static_cast<unsigned long long>(ms));
        break;
    }
    }
}

// ---------------------------------------------------------------------------------------------
// The checks

using sightings::Calibration;
using sightings::printed;
using sightings::readingOf;
using sightings::Sighting;

Calibration recordCalibration() {
    return sightings::recordCalibration(*deviceRecord);
}

void checkRecord(const std::vector<Sighting>& seen, bool truthKnowable) {
    if (deviceRecord == nullptr) {
        return;
    }
    check(deviceRecord->status == DEVICE_FOUND, "a record kept that is not found");
    check(deviceRecord->serialNumber[INFO_TEXT_SIZE - 1] == '\0' &&
              deviceRecord->deviceName[INFO_TEXT_SIZE - 1] == '\0' &&
              std::memchr(deviceRecord->devicePath, '\0', DEVICE_PATH_SIZE) != nullptr,
          "record texts not terminated");
    Calibration held = recordCalibration();
    bool pathSeen = false;
    bool whole = held == sightings::defaultCalibration();
    for (const Sighting& sighting : seen) {
        if (sighting.path == deviceRecord->devicePath) {
            pathSeen = true;
            whole = whole || held == sighting.calibration;
        }
    }
    check(pathSeen,
          std::string("record path \"") + deviceRecord->devicePath + "\" is no interface's");
    check(whole || !truthKnowable,
          "record calibration is neither the defaults nor one instrument's store");
}

// The reply of a device call that is not the not-found text must be what happened to the
// instrument the record names. A path names one interface at a time, but another may take it
// over between two opens (another instrument plugged into the same port), so a reading may take
// its calibration from one and its samples from another, and the two LED writes may reach two.
bool replyIsTrue(const char* function, const std::string& reply, const std::vector<Sighting>& now,
                 sim::Millis began) {
    std::vector<const Sighting*> named;
    for (const Sighting& sighting : now) {
        if (sighting.path == deviceRecord->devicePath) {
            named.push_back(&sighting);
        }
    }
    if (std::strcmp(function, "readLuminance") == 0) {
        for (const Sighting* calibrated : named) {
            for (const Sighting* sampled : named) {
                if (recordCalibration() == calibrated->calibration &&
                    reply == readingOf(calibrated->calibration, sampled->samples)) {
                    return true;
                }
            }
        }
        return false;
    }
    std::vector<sim::LedWrite> writes;
    for (const Sighting* sighting : named) {
        for (const sim::LedWrite& write : sim::ledWrites(sighting->id)) {
            if (write.at >= began) {
                writes.push_back(write);
            }
        }
    }
    std::stable_sort(writes.begin(), writes.end(),
                     [](const sim::LedWrite& a, const sim::LedWrite& b) { return a.at < b.at; });
    auto isFirstValue = [](const sim::LedWrite& write) { return write.value == 0xD7; };
    return reply == LED_SUCCESS && writes.size() >= 2 && writes.back().value == 0xC7 &&
           std::find_if(writes.begin(), writes.end() - 1, isFirstValue) != writes.end() - 1;
}

void checkedCall(const char* function, World& world, std::vector<Sighting>& seen) {
    XFunction entry = scenarios::functionNamed(Xtable, function);
    check(entry != nullptr, std::string(function) + " not in the table");
    std::vector<Sighting> now = sightings::sightInstruments();
    seen.insert(seen.end(), now.begin(), now.end());
    bool hadRecord = deviceRecord != nullptr;
    scenarios::ObservedCall call = scenarios::observeCall(entry);
    char* reply = call.reply;
    sim::Millis began = call.began;
    sim::Millis took = call.took;
    std::string where = std::string(function) + ": ";
    trace("%s at %llu ms took %llu ms: %s%s%s\n", function, static_cast<unsigned long long>(began),
          static_cast<unsigned long long>(took), reply == nullptr ? "null reply" : "\"",
          reply == nullptr ? "" : reply, reply == nullptr ? "" : "\"");

    check(call.word4 == 1 && call.word5 == 0, where + "status words not 1 and 0");
    check(call.replyWritten, where + "reply slot not written");
    check(took <= (world.slow ? SLOW_BOUND_MS : PROMPT_BOUND_MS),
          where + "held the host " + std::to_string(took) + " ms");
    check(sim::openHandles() == 0 && sim::pendingTransfers() == 0,
          where + "left open or pending: " + sim::unsettled());
    check(call.problemsAdded == 0, where + "the stack recorded:\n" + sim::problemsText());

    int kept = (deviceRecord != nullptr) - hadRecord;
    check(call.allocationsSucceeded - call.blocksReleased - (reply != nullptr) == kept,
          where + "a block leaked or was released twice");

    bool replyAllocationFailed = call.allocationsMade > 0 && call.lastAllocationFailed;
    if (reply == nullptr) {
        check(replyAllocationFailed, where + "null reply, though its allocation did not fail");
    } else {
        std::string text = reply;
        std::free(reply);
        check(!replyAllocationFailed, where + "a reply though its allocation failed");
        if (std::strcmp(function, "testExternal") == 0) {
            check(text == TEST_TEXT, where + "self-test reply \"" + text + "\"");
        } else if (text == NOT_FOUND) {
            check(deviceRecord == nullptr, where + "not-found reply, but the record was kept");
        } else {
            check(deviceRecord != nullptr, where + "reply \"" + text + "\" without a record");
            bool reading = std::strcmp(function, "readLuminance") == 0;
            if (reading) {
                check(text.size() <= 47, where + "reading longer than 47 characters: " + text);
                check(text == printed(deviceRecord->luminance),
                      where + "reading \"" + text + "\" is not the recorded value");
            }
            check((reading && !world.truthKnowable()) || replyIsTrue(function, text, now, began),
                  where + "reply \"" + text + "\" is not what happened");
        }
    }
    checkRecord(seen, world.truthKnowable());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    forgetDevice();
    sim::reset();
    Input in{data, size};
    World world;
    int interfaces = in.below(MAX_INTERFACES + 1);
    for (int i = 0; i < interfaces; ++i) {
        addInterface(in, world);
    }
    int rules = world.ids.empty() ? 0 : in.below(8);
    for (int i = 0; i < rules; ++i) {
        addRule(in, world);
    }
    int faults = in.below(5);
    for (int i = 0; i < faults; ++i) {
        addFault(in, world);
    }
    static constexpr const char* FUNCTIONS[] = {"readLuminance", "readLuminance", "lightLED",
                                                "testExternal"};
    int calls = 1 + in.below(4);
    std::vector<Sighting> seen;
    for (int i = 0; i < calls; ++i) {
        change(in, world);
        checkedCall(FUNCTIONS[in.below(4)], world, seen);
    }
    forgetDevice();
    sim::reset();
    return 0;
}
