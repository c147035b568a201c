// libFuzzer target: the two device functions on the simulated stack, in a world the input makes.
//
// The input chooses the HID interfaces (paths of any length and characters, any IDs, which
// accesses open, any bytes in every info block and sample), how each instrument answers (at once,
// late, never, refused, stalled or failed writes, among them writes that fail though the
// instrument took them, failed reads whose reply still comes, unplugged at a moment or after a
// report), which platform calls and allocations fail, and a short sequence of host calls with
// changes to the world between them, among them another process that holds the turn, may end
// holding it, and has a request of its own on its way. After every call it checks what holds
// whatever happened: the status words, a reply that is the truth (the reading of the instrument
// the record names, the LED text only when both writes reached it, the not-found text with no
// record kept, null only when the reply's own allocation failed), at most 47 characters of "%f"
// of the recorded value, nothing left open or pending, no problem the stack records, a bounded
// hold, no block leaked, and a record that is absent or holds one instrument's whole store. A
// broken check aborts.
//
// The input is read front to back, one field after another (see fuzz/README.md); missing bytes
// read as zero, so every input is a world. Each input starts a fresh library: no record, no
// handle on the turn's mutex.
#include "device/commands.h"
#include "device/device_record.h"
#include "device/hid_io.h"
#include "external/external.h"
#include "functions/device_call.h"
#include "functions/device_turn.h"
#include "functions/hold_bound.h"
#include "functions/luminance.h"
#include "observed_call.h"
#include "sightings.h"
#include "sim.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* NOT_FOUND =
    "Error: Unable to find attached USB device. Please reattach the device and try again.";
constexpr const char* LED_SUCCESS = "Success writing LED to device.";
constexpr const char* TEST_TEXT = "Orvane External Successfully Integrated.";

using sim::Millis;
using sim::NEVER;

// Delays the input chooses: replies, failures, writes. Past REPLY_WINDOW_MS, so that replies
// beyond the reply rule's window come too.
constexpr Millis DELAY_RANGE_MS = 2500;
// How long another process may hold the turn: past MUTEX_WAIT_MS, so that it keeps it from a
// whole call now and then.
constexpr Millis HOLD_RANGE_MS = 12000;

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
    static const char* const NAMES[] = {"answer",      "mute",      "refuse write",
                                        "stall write", "fail read", "fail write"};
    return NAMES[static_cast<int>(response)];
}

unsigned long long ms(Millis value) {
    return static_cast<unsigned long long>(value);
}

void traceBehaviour(const sim::Behaviour& b) {
    trace(" %s after %llu ms, error %lu", responseName(b.response), ms(b.delayMs),
          static_cast<unsigned long>(b.error));
    if (b.response == sim::Response::FailRead || b.response == sim::Response::FailWrite) {
        if (b.replyAfterMs == NEVER) {
            trace("%s", ", no reply");
        } else {
            trace(", reply after %llu ms", ms(b.replyAfterMs));
        }
    }
    trace("%s", "\n");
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

// How an instrument answers: what the input chose, kept to work out, request by request, when
// each reply comes (the stack numbers requests as requestArrives does).
struct Answering {
    std::map<int, sim::Behaviour> byRequest;
    std::map<std::uint8_t, sim::Behaviour> byCommand;
    sim::Behaviour fallback = sim::answerAtOnce();
    Millis writeLatency = 0;

    sim::Behaviour forRequest(int n, std::uint8_t command) const {
        if (auto found = byRequest.find(n); found != byRequest.end()) {
            return found->second;
        }
        if (auto found = byCommand.find(command); found != byCommand.end()) {
            return found->second;
        }
        return fallback;
    }
};

// Whether a request with this command gets a reply (a sample or info-block read).
bool hasReply(std::uint8_t command) {
    return command == sim::COMMAND_SAMPLE_READ || command == sim::COMMAND_INFO_READ;
}

// When, after the instrument took it, a request's reply comes (NEVER: none).
Millis replyDelay(const sim::Behaviour& b, std::uint8_t command) {
    if (!hasReply(command)) {
        return NEVER;
    }
    switch (b.response) {
    case sim::Response::Answer:
        return b.delayMs;
    case sim::Response::FailRead:
    case sim::Response::FailWrite:
        return b.replyAfterMs;
    default:
        return NEVER;
    }
}

// A request the instrument took: this process's, or another process's.
struct Taken {
    sim::InterfaceId id;
    Millis at;
    std::uint8_t command;
    sim::Behaviour behaviour;
    Millis writeLatency; // this process's writes
    bool ours;
    int holder; // another process's: its holder in World::holders
    sim::Report bytes;
};

// Another process holding the turn, from `from` to `until`, with perhaps a request of its own.
struct Holder {
    Millis from;
    Millis until;
    bool dies;
};

struct World {
    std::vector<sim::InterfaceId> ids;
    std::vector<sim::Path> paths;     // every path an interface was given
    std::vector<Answering> answering; // by interface id
    std::vector<Taken> taken;         // every request taken, in order
    std::vector<Holder> holders;
    // Some failure says the device went away, though it did not: the product then expects no
    // more reports and waits out none.
    bool saysGone = false;
    // The input made a fault: a rule for how an instrument answers or when it goes, a failing
    // platform call or allocation, another process holding the turn, an unplug, or an interface
    // with the instrument's IDs that is not a plain instrument (one that does not open both ways
    // or has none behind it), or any with a path of the input's own. Only then may a call reply
    // not-found while a plain instrument is present.
    bool faultMade = false;
    // A plain instrument was added: the instrument's IDs, a path of the usual form, opens both
    // ways, an instrument behind it.
    bool plainInstrument = false;
};

// The world of the input being run, for the transfer observer.
World* watched = nullptr;

sim::Millis delay(Input& in) {
    if (in.byte() < 128) {
        return 0;
    }
    return in.u16() % DELAY_RANGE_MS;
}

sim::Behaviour behaviour(Input& in, World& world) {
    auto response = static_cast<sim::Response>(in.below(6));
    sim::Millis ms = delay(in);
    DWORD code = error(in);
    world.saysGone = world.saysGone || code == ERROR_DEVICE_NOT_CONNECTED;
    sim::Behaviour b{response, ms, code};
    if (response == sim::Response::FailRead || response == sim::Response::FailWrite) {
        // A read failed with no error would be a read that completed with no bytes, which a
        // HID handle never does; a write the same.
        b.error = code == 0 ? ERROR_GEN_FAILURE : code;
        b.replyAfterMs = in.byte() < 128 ? NEVER : in.u16() % DELAY_RANGE_MS;
    }
    return b;
}

sim::Path path(Input& in, const World& world, int* kind = nullptr) {
    int choice = in.below(4);
    if (kind != nullptr) {
        *kind = choice;
    }
    switch (choice) {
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
    int pathKind = -1;
    spec.path = path(in, world, &pathKind);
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
    bool instrumentIds =
        spec.vendorId == sim::INSTRUMENT_VENDOR_ID && spec.productId == sim::INSTRUMENT_PRODUCT_ID;
    bool plain = pathKind == 0 && spec.opensForWrite && spec.opensForRead && spec.hasInstrument;
    if (instrumentIds) {
        world.plainInstrument = world.plainInstrument || plain;
        world.faultMade = world.faultMade || !plain;
    }
    // A path of the input's own, any interface's, may be another's too, or shadow one.
    world.faultMade = world.faultMade || pathKind != 0;
    world.ids.push_back(sim::addInterface(spec));
    world.paths.push_back(spec.path);
    world.answering.emplace_back();
    trace("interface %zu: path of %zu characters \"%s\", ids %04X:%04X, opens%s%s, %s%s\n",
          world.ids.size() - 1, spec.path.size(), sim::narrow(spec.path).c_str(), spec.vendorId,
          spec.productId, spec.opensForWrite ? " for writing" : "",
          spec.opensForRead ? " for reading" : "",
          spec.hasInstrument ? "an instrument" : "no instrument",
          spec.instrument.garbledReplyHeaders ? " with garbled reply headers" : "");
}

sim::InterfaceId anInterface(Input& in, const World& world) {
    return world.ids[static_cast<std::size_t>(in.below(static_cast<int>(world.ids.size())))];
}

void addRule(Input& in, World& world) {
    int kind = in.below(7);
    world.faultMade = world.faultMade || kind != 6; // enumerated first is no fault
    sim::InterfaceId id = anInterface(in, world);
    Answering& answering = world.answering[static_cast<std::size_t>(id)];
    switch (kind) {
    case 0: {
        int n = 1 + in.below(12);
        sim::Behaviour b = behaviour(in, world);
        sim::onRequest(id, n, b);
        answering.byRequest[n] = b;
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
        answering.byCommand[command] = b;
        trace("interface %d, command %02X:", id, command);
        traceBehaviour(b);
        break;
    }
    case 2: {
        sim::Behaviour b = behaviour(in, world);
        sim::setDefaultBehaviour(id, b);
        answering.fallback = b;
        trace("interface %d, by default:", id);
        traceBehaviour(b);
        break;
    }
    case 3: {
        sim::Millis latency = delay(in);
        sim::setWriteLatency(id, latency);
        answering.writeLatency = latency;
        trace("interface %d: writes take %llu ms\n", id, ms(latency));
        break;
    }
    case 4: {
        sim::Millis at = in.u16() % 3000;
        sim::unplugAt(id, at);
        trace("interface %d: unplugged at %llu ms\n", id, ms(at));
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
    world.faultMade = true;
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

// What another process's conversation writes: an LED write, a sample read, an info-block read of
// any address, or any command.
sim::Report requestOfOthers(Input& in) {
    static constexpr std::uint8_t BLOCKS[] = {sim::BLOCK_SERIAL_NUMBER, sim::BLOCK_DEVICE_NAME,
                                              sim::BLOCK_CALIBRATION};
    switch (in.below(4)) {
    case 0:
        return ledRequest(in.byte());
    case 1:
        return sampleRequest();
    case 2: {
        int choice = in.below(4);
        return infoBlockRequest(choice < 3 ? BLOCKS[choice] : in.byte());
    }
    default: {
        sim::Report bytes{};
        bytes[1] = in.byte();
        return bytes;
    }
    }
}

// Another process takes the turn now and keeps it for a while, then lets go or ends holding it,
// with perhaps a request of its own made while it holds the turn; then perhaps time passes, so
// that it may end before the next call. It follows a holder before it only once that one let go,
// and, after one that ended holding the turn, keeps the turn for REPLY_WINDOW_MS at least and
// makes its request only then (another library waits out the last reply of an abandoned turn as
// this one does).
void holdTurn(Input& in, World& world) {
    world.faultMade = true;
    Millis hold = in.u16() % HOLD_RANGE_MS;
    std::uint8_t flags = in.byte();
    bool dies = flags & 1;
    Millis from = sim::now();
    bool free = world.holders.empty() || world.holders.back().until <= from;
    Millis start = from;
    if (!world.holders.empty() && world.holders.back().dies) {
        start = std::max(from, world.holders.back().until + REPLY_WINDOW_MS);
    }
    Millis until = std::max(from + hold, start);
    if (free) {
        sim::holdMutexElsewhere(sim::widen(TURN_MUTEX_NAME), until, dies);
        world.holders.push_back(Holder{from, until, dies});
        trace("another process holds the turn from %llu ms until %llu ms, then %s\n", ms(from),
              ms(until), dies ? "ends holding it" : "lets go");
    }
    if ((flags & 2) && !world.ids.empty()) {
        sim::InterfaceId id = anInterface(in, world);
        sim::Report request = requestOfOthers(in);
        Millis at = start + in.u16() % (until - start + 1);
        sim::Behaviour b = behaviour(in, world);
        if (b.response == sim::Response::RefuseWrite || b.response == sim::Response::StallWrite) {
            b = sim::mute(); // taken all the same: its writes are not this process's to see
        }
        if (free) {
            sim::requestElsewhere(id, request, at, b);
            world.taken.push_back(Taken{id, at, request[1], b, 0, false,
                                        static_cast<int>(world.holders.size()) - 1, request});
            trace("  its request %02X %02X %02X %02X to interface %d at %llu ms:", request[1],
                  request[2], request[3], request[4], id, ms(at));
            traceBehaviour(b);
        }
    }
    if (flags & 4) {
        Millis passing = in.u16() % 3000;
        sim::advance(passing);
        trace("%llu ms pass\n", ms(passing));
    }
}

// Something that happens to the world between two calls.
void change(Input& in, World& world) {
    int kind = in.below(9);
    if (kind == 8) {
        holdTurn(in, world);
        return;
    }
    if (kind < 4 || world.ids.empty()) {
        return;
    }
    sim::InterfaceId id = anInterface(in, world);
    switch (kind) {
    case 4:
        world.faultMade = true;
        sim::unplug(id);
        trace("interface %d unplugged\n", id);
        break;
    case 5:
        world.faultMade = true; // at another path, the record's no longer opens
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
        sim::Millis passing = in.u16() % 2000;
        sim::advance(passing);
        trace("%llu ms pass\n", ms(passing));
        break;
    }
    }
}

// ---------------------------------------------------------------------------------------------
// What the instrument took, seen as each of the library's writes ends: which request it was, by
// the stack's count, and so how it was answered.

struct WriteWatch {
    std::vector<int> requests;
    std::vector<std::size_t> received;
    std::size_t firstCall = 0;
};
WriteWatch writeWatch;

void watchTransfer(const TransferStep& step) {
    if (step.isRead || watched == nullptr) {
        return;
    }
    int interfaces = sim::interfaceCount();
    if (!step.ended) {
        writeWatch.requests.clear();
        writeWatch.received.clear();
        for (sim::InterfaceId id = 0; id < interfaces; ++id) {
            writeWatch.requests.push_back(sim::requestsSeen(id));
            writeWatch.received.push_back(sim::reportsReceived(id).size());
        }
        writeWatch.firstCall = sim::calls().size();
        return;
    }
    for (sim::InterfaceId id = 0; id < interfaces; ++id) {
        auto at = static_cast<std::size_t>(id);
        int n = sim::requestsSeen(id);
        if (n == writeWatch.requests[at]) {
            continue; // it did not reach this one
        }
        std::vector<sim::ReceivedReport> received = sim::reportsReceived(id);
        for (std::size_t i = received.size(); i-- > writeWatch.received[at];) {
            if (received[i].bytes == *step.buffer) {
                const Answering& answering = watched->answering[at];
                std::uint8_t command = received[i].bytes[1];
                watched->taken.push_back(
                    Taken{id, received[i].at, command, answering.forRequest(n, command),
                          answering.writeLatency, true, -1, received[i].bytes});
                break;
            }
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

// When the library first had a handle on the turn's mutex (NEVER: not yet).
Millis turnFirstOpened() {
    for (const sim::Call& call : sim::calls()) {
        if ((call.service == sim::Service::CreateMutexExW ||
             call.service == sim::Service::CreateMutexW) &&
            call.result != 0) {
            return call.at;
        }
    }
    return NEVER;
}

// Whether the truth of a reading and of the record's calibration is what the product can know.
// It keeps every reply with its own request when each reply came within REPLY_WINDOW_MS of its
// request, the instrument took it: every reply of this process's requests, and of another
// process's, whose reply must also have come while it held the turn, or after it ended holding
// it once this process had a handle on the mutex (the product then waits out the reply). Not
// when another process ended holding the turn before this process had a handle on its mutex
// (before its first call, or when that could not open it), the mutex going with it, and its
// reply came after: that is the case the product cannot see. Nor when a failure says the device
// is no longer connected while it is: the product takes the system at its word. Only what has come
// by now counts.
bool truthKnowable(const World& world, std::string& why) {
    if (world.saysGone) {
        why = "a failure says the device is gone";
        return false;
    }
    Millis opened = turnFirstOpened();
    for (const Taken& t : world.taken) {
        Millis d = replyDelay(t.behaviour, t.command);
        if (d == NEVER || t.at + d > sim::now()) {
            continue;
        }
        if (d > REPLY_WINDOW_MS) {
            why = "a reply came " + std::to_string(d) + " ms after its request";
            return false;
        }
        if (t.ours) {
            continue;
        }
        const Holder& holder = world.holders[static_cast<std::size_t>(t.holder)];
        if (t.at + d < holder.until) {
            continue;
        }
        if (!holder.dies) {
            why = "another process let go of the turn with its reply on its way";
            return false;
        }
        if (opened >= holder.until) {
            why = "another process ended holding the turn before the library had its mutex open";
            return false;
        }
    }
    return true;
}

// The longest a call may hold the host, as the contract states it: FAULT_HOLD_BOUND_MS whatever
// the instrument does, ABANDONED_TURN_HOLD_MS more when the turn came to the call abandoned, and as
// long as another process still held the turn as the call began (MUTEX_WAIT_MS at most). Nothing is
// added per request, but the time the system itself takes to finish a transfer the library
// cancelled (a write the instrument took, whose failure comes only after its wait ran out): the
// library waits for it, so that nothing lands in memory it let go of.
Millis holdBound(const World& world, Millis began, Millis ended, bool abandoned) {
    Millis waited = 0; // for another process's turn: until it let go, MUTEX_WAIT_MS at most
    for (const Holder& holder : world.holders) {
        if (holder.from <= began && began < holder.until) {
            waited = std::min<Millis>(holder.until - began, MUTEX_WAIT_MS);
        }
    }
    Millis bound = FAULT_HOLD_BOUND_MS + (abandoned ? ABANDONED_TURN_HOLD_MS : 0) + waited;
    for (const Taken& t : world.taken) {
        if (t.ours && t.at >= began && t.at <= ended &&
            t.behaviour.response == sim::Response::FailWrite &&
            t.behaviour.delayMs > IO_TIMEOUT_MS) {
            bound += t.behaviour.delayMs - IO_TIMEOUT_MS;
        }
    }
    return bound;
}

// Whether the turn came to this call abandoned.
bool turnAbandoned(std::size_t firstCall) {
    const std::vector<sim::Call>& log = sim::calls();
    for (std::size_t i = firstCall; i < log.size(); ++i) {
        if (log[i].service == sim::Service::WaitForSingleObject &&
            log[i].result == WAIT_ABANDONED) {
            return true;
        }
    }
    return false;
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

// The LED writes this process made that reached `id` from `began` on (another process's are
// not the library's doing).
std::vector<sim::LedWrite> ledWritesOfOurs(const World& world, sim::InterfaceId id, Millis began) {
    std::vector<sim::LedWrite> writes;
    for (const sim::ReceivedReport& report : sim::reportsReceived(id, sim::COMMAND_LED_WRITE)) {
        bool others = std::any_of(world.taken.begin(), world.taken.end(), [&](const Taken& t) {
            return !t.ours && t.id == id && t.at == report.at && t.bytes == report.bytes;
        });
        if (report.at >= began && !others) {
            writes.push_back(sim::LedWrite{report.at, report.bytes[2]});
        }
    }
    return writes;
}

// The reply of a device call that is not the not-found text must be what happened to the
// instrument the record names. A path names one interface at a time, but another may take it
// over between two opens (another instrument plugged into the same port), so a reading may take
// its calibration from one and its samples from another, and the two LED writes may reach two.
bool replyIsTrue(const World& world, const char* function, const std::string& reply,
                 const std::vector<Sighting>& now, sim::Millis began) {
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
        std::vector<sim::LedWrite> reached = ledWritesOfOurs(world, sighting->id, began);
        writes.insert(writes.end(), reached.begin(), reached.end());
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
    std::size_t firstCall = sim::calls().size();
    scenarios::ObservedCall call = scenarios::observeCall(entry);
    char* reply = call.reply;
    sim::Millis began = call.began;
    sim::Millis took = call.took;
    std::string where = std::string(function) + ": ";
    trace("%s at %llu ms took %llu ms: %s%s%s\n", function, ms(began), ms(took),
          reply == nullptr ? "null reply" : "\"", reply == nullptr ? "" : reply,
          reply == nullptr ? "" : "\"");

    check(call.word4 == 1 && call.word5 == 0, where + "status words not 1 and 0");
    check(call.replyWritten, where + "reply slot not written");
    Millis bound = holdBound(world, began, began + took, turnAbandoned(firstCall));
    check(took <= bound, where + "held the host " + std::to_string(took) + " ms, more than " +
                             std::to_string(bound));
    check(sim::openHandles() == 0 && sim::pendingTransfers() == 0,
          where + "left open or pending: " + sim::unsettled());
    check(call.problemsAdded == 0, where + "the stack recorded:\n" + sim::problemsText());

    int kept = (deviceRecord != nullptr) - hadRecord;
    check(call.allocationsSucceeded - call.blocksReleased - (reply != nullptr) == kept,
          where + "a block leaked or was released twice");

    std::string why;
    bool knowable = truthKnowable(world, why);
    if (!knowable) {
        trace("  truth not checked: %s\n", why.c_str());
    }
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
            check(world.faultMade || !world.plainInstrument,
                  where + "not-found reply, though the input made no fault and an instrument is "
                          "there");
        } else {
            check(deviceRecord != nullptr, where + "reply \"" + text + "\" without a record");
            bool reading = std::strcmp(function, "readLuminance") == 0;
            if (reading) {
                check(text.size() <= 47, where + "reading longer than 47 characters: " + text);
                check(text == printed(deviceRecord->luminance),
                      where + "reading \"" + text + "\" is not the recorded value");
            }
            check((reading && !knowable) || replyIsTrue(world, function, text, now, began),
                  where + "reply \"" + text + "\" is not what happened");
        }
    }
    checkRecord(seen, knowable);
}

// A fresh library, as a host that loads the DLL anew has: no record, no handle on the turn's
// mutex (closed before the stack forgets its handles), no transfer observer but ours.
void freshLibrary(World* world) {
    forgetDevice();
    closeDeviceTurn();
    sim::reset();
    watched = world;
    transferObserver = world != nullptr ? watchTransfer : nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World world;
    freshLibrary(&world);
    Input in{data, size};
    int interfaces = in.below(MAX_INTERFACES + 1);
    for (int i = 0; i < interfaces; ++i) {
        addInterface(in, world);
    }
    int rules = world.ids.empty() ? 0 : in.below(16);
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
    freshLibrary(nullptr);
    return 0;
}
