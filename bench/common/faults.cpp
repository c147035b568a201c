#include "faults.h"

#include "per_call.h"
#include "scenarios.h"

#include <cstring>
#include <functional>

const char* const FAULT_FUNCTION_NAMES[FAULT_FUNCTIONS] = {"readLuminance", "lightLED"};

namespace {

using scenarios::World;

// An instrument that goes away may hold the host only for the retry window.
constexpr sim::Millis UNPLUGGED_BOUND_MS = 1000;
// Requests past this many are never reached by one call (ten attempts of three blocks, plus one).
constexpr int REQUESTS_COVERED = 64;
constexpr int RETRY_ATTEMPTS = 10;
// Just inside the 1000 ms a transfer may take.
constexpr sim::Millis SLOW_MS = 999;
// A write the system reports failed at this moment after it was made, its wait having run out at
// 1000 ms and its cancel come too late to stop it: the instrument took its request.
constexpr sim::Millis LATE_WRITE_FAILURE_MS = 1100;

// A fault: the set-up of a shared device scenario (by the start of its name) up to one of its
// steps, or a set-up of its own where no shared scenario fits. The steps before `timedStep` are
// replayed as the scenario makes them; that step's own change to the world is made; then each
// function is called once and timed.
struct Fault {
    const char* label;
    const char* scenario;
    std::size_t timedStep;
    std::function<void(World&)> arrange;
    sim::Millis boundMs;
    // readLuminance's and lightLED's hold in release 1.2, measured on its code.
    sim::Millis heldIn12Ms[FAULT_FUNCTIONS];
    bool slow = false;
};

// An instrument whose every other request (from request `first`, 1 or 2) gets `behaviour`.
std::function<void(World&)> everyOtherRequest(int first, sim::Behaviour behaviour) {
    return [first, behaviour](World& world) {
        sim::InterfaceId id = sim::attachInstrument();
        for (int n = first; n <= REQUESTS_COVERED; n += 2) {
            sim::onRequest(id, n, behaviour);
        }
        world.interfaces.push_back(id);
    };
}

// An instrument that refuses its first `refused` requests, then answers with `behaviour`, its
// writes taking `writeMs` to complete.
std::function<void(World&)> slowInstrument(int refused, sim::Behaviour behaviour,
                                           sim::Millis writeMs) {
    return [refused, behaviour, writeMs](World& world) {
        sim::InterfaceId id = sim::attachInstrument();
        sim::setDefaultBehaviour(id, behaviour);
        sim::setWriteLatency(id, writeMs);
        for (int n = 1; n <= refused; ++n) {
            sim::onRequest(id, n, sim::refuseWrite(ERROR_GEN_FAILURE));
        }
        world.interfaces.push_back(id);
    };
}

// An instrument that answers `command` with `behaviour`, and the rest at once.
std::function<void(World&)> onCommand(std::uint8_t command, sim::Behaviour behaviour) {
    return [command, behaviour](World& world) {
        sim::InterfaceId id = sim::attachInstrument();
        sim::onCommand(id, command, behaviour);
        world.interfaces.push_back(id);
    };
}

// An instrument that refuses its first `refused` requests, then meets every request with
// `behaviour`.
std::function<void(World&)> refusedThen(int refused, sim::Behaviour behaviour) {
    return [refused, behaviour](World& world) {
        sim::InterfaceId id = sim::attachInstrument();
        sim::setDefaultBehaviour(id, behaviour);
        for (int n = 1; n <= refused; ++n) {
            sim::onRequest(id, n, sim::refuseWrite(ERROR_GEN_FAILURE));
        }
        world.interfaces.push_back(id);
    };
}

// Nine writes refused at once; then every write taken 999 ms late and every reply 999 ms after its
// request, but the sample read fails 999 ms into its wait.
std::function<void(World&)> slowThenLateSampleFailure() {
    return [](World& world) {
        sim::InterfaceId id = sim::attachInstrument();
        sim::setDefaultBehaviour(id, sim::answerAfter(SLOW_MS));
        sim::onCommand(id, sim::COMMAND_SAMPLE_READ, sim::failRead(ERROR_GEN_FAILURE, SLOW_MS));
        sim::setWriteLatency(id, SLOW_MS);
        for (int n = 1; n < RETRY_ATTEMPTS; ++n) {
            sim::onRequest(id, n, sim::refuseWrite(ERROR_GEN_FAILURE));
        }
        world.interfaces.push_back(id);
    };
}

// An instrument whose first request gets `behaviour`, and the rest are answered at once.
std::function<void(World&)> firstRequest(sim::Behaviour behaviour) {
    return [behaviour](World& world) {
        sim::InterfaceId id = sim::attachInstrument();
        sim::onRequest(id, 1, behaviour);
        world.interfaces.push_back(id);
    };
}

// An instrument that refuses its first `refused` requests, meets the next with `behaviour`, and
// answers the rest at once.
std::function<void(World&)> refusedThenOnce(int refused, sim::Behaviour behaviour) {
    return [refused, behaviour](World& world) {
        sim::InterfaceId id = sim::attachInstrument();
        for (int n = 1; n <= refused; ++n) {
            sim::onRequest(id, n, sim::refuseWrite(ERROR_GEN_FAILURE));
        }
        sim::onRequest(id, refused + 1, behaviour);
        world.interfaces.push_back(id);
    };
}

// Another host had the turn and ended holding it, its sample request written just before and
// the reply still on its way; the library has called before, so its handle keeps the mutex and
// the end shows as abandoned. The instrument answers this process's requests at once.
std::function<void(World&)> endedHolder(sim::Millis replyMs) {
    return [replyMs](World& world) {
        sim::InterfaceId id = sim::attachInstrument();
        sim::Report request{};
        request[1] = sim::COMMAND_SAMPLE_READ;
        sim::requestElsewhere(id, request, sim::now(), sim::answerAfter(replyMs));
        sim::holdMutexElsewhere(sim::widen(scenarios::INSTRUMENT_MUTEX), sim::now(), true);
        world.interfaces.push_back(id);
    };
}

std::vector<Fault> faults() {
    constexpr sim::Millis ANY = scenarios::CALL_BOUND_MS;
    // An abandoned turn adds its wait: 2000 ms, 2016 on Windows' timer.
    constexpr sim::Millis AFTER_ENDED_HOLDER = ANY + 2016;
    sim::Behaviour refused = sim::refuseWrite(ERROR_GEN_FAILURE);
    sim::Behaviour lateFailure = sim::failRead(ERROR_GEN_FAILURE, SLOW_MS);
    return {
        {"absent instrument (another HID device only)", "no instrument", 0, nullptr, ANY, {0, 0}},
        {"unplugged after discovery",
         "unplugged after discovery",
         1,
         nullptr,
         UNPLUGGED_BOUND_MS,
         {900, 900}},
        {"mute instrument (takes requests, never answers)",
         "mute instrument",
         0,
         nullptr,
         ANY,
         {2100, 100}},
        {"instrument refuses every write", "LED: every write refused", 0, nullptr, ANY, {900, 900}},
        {"answers the info blocks, not the sample read",
         "the sample read times out",
         0,
         nullptr,
         ANY,
         {2000, 100}},
        {"fails every other exchange: 2nd, 4th, ... refused",
         nullptr,
         0,
         everyOtherRequest(2, refused),
         ANY,
         {900, 100}},
        {"fails every other exchange: 1st, 3rd, ... refused",
         nullptr,
         0,
         everyOtherRequest(1, refused),
         ANY,
         {900, 200}},
        {"fails every other exchange: 2nd, 4th, ... unanswered",
         nullptr,
         0,
         everyOtherRequest(2, sim::mute()),
         ANY,
         {2100, 100}},
        {"calibration block's read times out",
         "the calibration block's read times out",
         0,
         nullptr,
         ANY,
         {2100, 100}},
        {"writes never complete (stalling instrument)",
         "stalling instrument",
         0,
         nullptr,
         ANY,
         {1100, 1100}},
        // A read that gives up waits out the reply on its way: these show what that costs.
        {"the sample read fails at once",
         nullptr,
         0,
         onCommand(sim::COMMAND_SAMPLE_READ, sim::failRead(ERROR_GEN_FAILURE)),
         ANY,
         {2000, 100}},
        {"every info-block read fails after 400 ms",
         nullptr,
         0,
         onCommand(sim::COMMAND_INFO_READ, sim::failRead(ERROR_GEN_FAILURE, 400)),
         ANY,
         {2500, 100}},
        {"nine writes refused, then no answer",
         nullptr,
         0,
         refusedThen(RETRY_ATTEMPTS - 1, sim::mute()),
         ANY,
         {2900, 1000}},
        {"a sample reply 600 ms after its read gave up",
         nullptr,
         0,
         onCommand(sim::COMMAND_SAMPLE_READ, sim::answerAfter(1600)),
         ANY,
         {1600, 100}},
        // A write that fails though it reached the instrument: its reply may be on its way, and
        // the read handle drains it for 2000 ms from the write's end.
        {"a write fails at once though taken, its reply 1300 ms later",
         nullptr,
         0,
         firstRequest(sim::failWrite(ERROR_GEN_FAILURE, 0, 1300)),
         ANY,
         {1400, 200}},
        {"a write fails after its wait ran out, though taken (at 1100 ms, no reply)",
         nullptr,
         0,
         firstRequest(sim::failWrite(ERROR_GEN_FAILURE, LATE_WRITE_FAILURE_MS)),
         ANY,
         {3200, 1200}},
        {"nine writes refused, then one fails after its wait ran out, though taken",
         nullptr,
         0,
         refusedThenOnce(RETRY_ATTEMPTS - 1,
                         sim::failWrite(ERROR_GEN_FAILURE, LATE_WRITE_FAILURE_MS)),
         ANY,
         {4000, 2000}},
        // The slowest write and a read that fails late in one exchange, in the last attempt:
        // what 1.2's figure left out.
        {"nine writes refused, then writes taken 999 ms late and reads failing 999 ms into their "
         "wait",
         nullptr,
         0,
         slowInstrument(RETRY_ATTEMPTS - 1, lateFailure, SLOW_MS),
         ANY,
         {4898, 2998}},
        // The bound's own corner on the virtual clock: the last attempt's three info blocks each
        // written and answered just in time, then the sample read failing just before its wait
        // ends, its reply drained.
        {"nine writes refused, then every write and reply 999 ms, the sample read failing 999 ms "
         "into its wait",
         nullptr,
         0,
         slowThenLateSampleFailure(),
         ANY,
         {10892, 2998}},
        {"a host ended holding the turn (its sample reply 1500 ms on its way)",
         nullptr,
         0,
         endedHolder(1500),
         AFTER_ENDED_HOLDER,
         {2000, 2100}},
        // Slow instruments: every transfer completes within its own 1000 ms. They show how long
        // a slow instrument can hold the host, within the same bound.
        {"every reply 999 ms after its request",
         nullptr,
         0,
         slowInstrument(0, sim::answerAfter(SLOW_MS), 0),
         ANY,
         {3996, 100},
         true},
        {"every write takes 999 ms",
         nullptr,
         0,
         slowInstrument(0, sim::answerAtOnce(), SLOW_MS),
         ANY,
         {3996, 2098},
         true},
        {"eight attempts refused at once, then every request answered in 300 ms",
         nullptr,
         0,
         slowInstrument(RETRY_ATTEMPTS - 2, sim::answerAfter(300), 0),
         ANY,
         {2000, 900},
         true},
        {"nine writes refused, then every write takes 999 ms",
         nullptr,
         0,
         slowInstrument(RETRY_ATTEMPTS - 1, sim::answerAtOnce(), SLOW_MS),
         ANY,
         {4896, 2998},
         true},
    };
}

const scenarios::Scenario* findScenario(const char* prefix) {
    for (const scenarios::Scenario& scenario : scenarios::allScenarios()) {
        if (scenario.name.rfind(prefix, 0) == 0) {
            return &scenario;
        }
    }
    return nullptr;
}

// The library under measurement, as a host reaches it.
struct Host {
    const XtableRow* table;
    ReleaseFunction release;
};

// Calls `function` through the table, as a host does, and returns its reply in short.
std::string callAndRelease(const Host& host, const char* function) {
    char* reply = nullptr;
    std::int32_t word4 = 0;
    std::int32_t word5 = 0;
    findFunction(host.table, function)(0, 0, &reply, &word4, &word5);
    std::string text = reply == nullptr                                  ? "null"
                       : std::strcmp(reply, scenarios::NOT_FOUND) == 0   ? "not found"
                       : std::strcmp(reply, scenarios::LED_SUCCESS) == 0 ? "success"
                                                                         : reply;
    host.release(reply);
    return text;
}

// The library keeps its record of an instrument between calls: a call into an empty world makes
// it give that up, so every measurement starts from the same state. That call leaves the
// library's handle on the turn's mutex open, as any host's first call does, and sim::reset()
// keeps it: each call is measured as a host that has called before makes it, the same natively
// and on a shipped DLL (which only its unloading would make forget the handle).
void forgetAnyInstrument(const Host& host) {
    sim::reset();
    callAndRelease(host, "readLuminance");
    sim::reset();
}

bool arrange(const Host& host, const Fault& fault, World& world) {
    if (fault.scenario == nullptr) {
        fault.arrange(world);
        return true;
    }
    const scenarios::Scenario* scenario = findScenario(fault.scenario);
    if (scenario == nullptr || fault.timedStep >= scenario->steps.size()) {
        return false;
    }
    if (scenario->arrange) {
        scenario->arrange(world);
    }
    for (std::size_t i = 0; i < fault.timedStep; ++i) {
        if (scenario->steps[i].before) {
            scenario->steps[i].before(world);
        }
        callAndRelease(host, scenario->steps[i].function);
    }
    if (scenario->steps[fault.timedStep].before) {
        scenario->steps[fault.timedStep].before(world);
    }
    return true;
}

} // namespace

std::vector<FaultFigure> measureFaults(const XtableRow* table, ReleaseFunction release) {
    Host host{table, release};
    std::vector<FaultFigure> figures;
    for (const Fault& fault : faults()) {
        FaultFigure figure{
            fault.label,   {},   {},         {},
            fault.boundMs, true, fault.slow, {fault.heldIn12Ms[0], fault.heldIn12Ms[1]}};
        for (int f = 0; f < FAULT_FUNCTIONS; ++f) {
            forgetAnyInstrument(host);
            World world;
            figure.arranged = figure.arranged && arrange(host, fault, world);
            sim::Millis began = sim::now();
            figure.reply[f] = callAndRelease(host, FAULT_FUNCTION_NAMES[f]);
            figure.heldMs[f] = sim::now() - began;
            // The one handle the library keeps on the turn's mutex is not counted.
            figure.clean[f] = sim::openHandles() == 0 && sim::mutexesKept() <= 1 &&
                              sim::pendingTransfers() == 0 && sim::problems().empty();
        }
        figures.push_back(figure);
    }
    forgetAnyInstrument(host);
    return figures;
}

bool withinBounds(const FaultFigure& figure) {
    bool within = figure.arranged;
    for (int f = 0; f < FAULT_FUNCTIONS; ++f) {
        within = within && figure.heldMs[f] <= figure.boundMs;
    }
    return within;
}
