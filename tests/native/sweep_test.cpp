// The fault sweep: every device call of every shared scenario, rerun once for each platform call
// it makes and once for each allocation it makes, with exactly that one failing. The promise is
// sanity, not success: whatever fails, the host gets its status words, a reply it can use, all
// handles back and a bounded wait, and the library keeps a record it can trust or none.
#include "device/device_record.h"
#include "external/external.h"
#include "functions/device_turn.h"
#include "functions/luminance.h"
#include "observed_call.h"
#include "scenarios.h"
#include "sightings.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using scenarios::Failures;
using scenarios::Scenario;
using scenarios::Step;

XFunction functionNamed(const char* name) {
    return scenarios::functionNamed(Xtable, name);
}

bool isDeviceFunction(const char* name) {
    return std::strcmp(name, "readLuminance") == 0 || std::strcmp(name, "lightLED") == 0;
}

using sightings::Calibration;
using sightings::defaultCalibration;
using sightings::printed;
using sightings::recordCalibration;
using sightings::Sighting;
using sightings::sightInstruments;

std::string quoted(const char* text) {
    return text == nullptr ? std::string("null") : "\"" + std::string(text) + "\"";
}

// The reply a reading of the instrument at `path` must give, from its store as the call found it.
std::string readingOf(const std::vector<Sighting>& now, const char* path) {
    for (const Sighting& sighting : now) {
        if (sighting.path == path) {
            return sightings::readingOf(sighting.calibration, sighting.samples);
        }
    }
    return "(no instrument at the record's path)";
}

// The record between calls: none, or a found one whose path an interface had and whose
// calibration is the defaults or all four fields of one instrument store seen at that path.
void checkRecord(const std::vector<Sighting>& seen, Failures& failures, const std::string& where) {
    if (deviceRecord == nullptr) {
        return;
    }
    const DeviceRecord& record = *deviceRecord;
    scenarios::expect(failures, record.status == 1,
                      where + "record kept with status " + std::to_string(record.status));
    scenarios::expect(failures,
                      record.serialNumber[32] == '\0' && record.deviceName[32] == '\0' &&
                          std::memchr(record.devicePath, '\0', sizeof(record.devicePath)) !=
                              nullptr,
                      where + "record texts not terminated");
    Calibration held = recordCalibration(record);
    bool pathSeen = false;
    bool consistent = held == defaultCalibration();
    for (const Sighting& sighting : seen) {
        if (sighting.path == record.devicePath) {
            pathSeen = true;
            consistent = consistent || held == sighting.calibration;
        }
    }
    scenarios::expect(failures, pathSeen,
                      where + "record path \"" + record.devicePath + "\" is no interface's");
    scenarios::expect(failures, consistent,
                      where + "record calibration (slope " + std::to_string(held.slope) +
                          ", offset " + std::to_string(held.offset) +
                          ") is neither the defaults nor one instrument's store");
}

// The interface whose path the record holds, or -1.
sim::InterfaceId recordInterface(const std::vector<Sighting>& now) {
    for (std::size_t i = 0; deviceRecord != nullptr && i < now.size(); ++i) {
        if (now[i].path == deviceRecord->devicePath) {
            return static_cast<sim::InterfaceId>(i);
        }
    }
    return -1;
}

// Whether the reply is the right one for what happened: a reading of the instrument the record
// names, made from its store as this call found it; the LED text only when that instrument took
// 0xD7 and then, last, 0xC7 during this call. A fault may pass one instrument over for another,
// so the scenario's own reply is not the only correct one.
bool replyIsCorrect(const Step& step, const char* reply, const std::vector<Sighting>& now,
                    sim::Millis began, Failures& failures, const std::string& where) {
    if (!isDeviceFunction(step.function)) {
        return step.reply != nullptr && std::strcmp(reply, step.reply) == 0;
    }
    sim::InterfaceId id = recordInterface(now);
    if (!scenarios::expect(failures, id >= 0,
                           where + "reply " + quoted(reply) + " without a found record")) {
        return true;
    }
    if (std::strcmp(step.function, "readLuminance") == 0) {
        scenarios::expect(failures,
                          std::strlen(reply) <= 47 && reply == printed(deviceRecord->luminance),
                          where + "reading " + quoted(reply) + " is not the recorded value " +
                              printed(deviceRecord->luminance));
        scenarios::expect(failures,
                          recordCalibration(*deviceRecord) ==
                              now[static_cast<std::size_t>(id)].calibration,
                          where + "reading made from a calibration the instrument does not hold");
        return reply == readingOf(now, deviceRecord->devicePath);
    }
    std::vector<std::uint8_t> values;
    for (const sim::LedWrite& write : sim::ledWrites(id)) {
        if (write.at >= began) {
            values.push_back(write.value);
        }
    }
    bool bothWritten = values.size() >= 2 && values.back() == 0xC7 &&
                       std::find(values.begin(), values.end(), 0xD7) < values.end() - 1;
    return std::strcmp(reply, scenarios::LED_SUCCESS) == 0 && bothWritten;
}

// One host call with every check that holds whatever failed. `seen` gathers the stores of the
// run so far, this call's included.
void checkedCall(const Step& step, std::vector<Sighting>& seen, bool readingsMayBeStray,
                 Failures& failures, const std::string& where) {
    XFunction function = functionNamed(step.function);
    if (!scenarios::expect(failures, function != nullptr, where + "not in the function table")) {
        return;
    }
    std::vector<Sighting> now = sightInstruments();
    seen.insert(seen.end(), now.begin(), now.end());
    bool hadRecord = deviceRecord != nullptr;
    scenarios::ObservedCall call = scenarios::observeCall(function);
    char* reply = call.reply;
    sim::Millis began = call.began;

    scenarios::expect(failures, call.word4 == 1 && call.word5 == 0,
                      where + "status words " + std::to_string(call.word4) + " " +
                          std::to_string(call.word5));
    scenarios::expect(failures, call.took <= scenarios::CALL_BOUND_MS + step.otherProcessMs,
                      where + "held the host " + std::to_string(call.took) + " ms");
    scenarios::expect(failures,
                      sim::openHandles() == 0 && sim::openPreparsedData() == 0 &&
                          sim::pendingTransfers() == 0 && sim::locksHeld() == 0,
                      where + "left open or pending: " + sim::unsettled());
    scenarios::expect(failures, call.problemsAdded == 0,
                      where + "the stack recorded:\n" + sim::problemsText());
    if (!scenarios::expect(failures, call.replyWritten, where + "reply slot not written")) {
        return;
    }
    // Every block the call took is released, handed to the host or is the record.
    int kept = (deviceRecord != nullptr) - hadRecord;
    scenarios::expect(failures,
                      call.allocationsSucceeded - call.blocksReleased - (reply != nullptr) == kept,
                      where + std::to_string(call.allocationsSucceeded) + " blocks allocated, " +
                          std::to_string(call.blocksReleased) + " released, record change " +
                          std::to_string(kept) + ": a leak or a double release");
    // The reply is always the call's last allocation.
    bool replyAllocationFailed = call.allocationsMade > 0 && call.lastAllocationFailed;
    if (reply == nullptr) {
        scenarios::expect(failures, replyAllocationFailed,
                          where + "null reply, though the reply's allocation did not fail");
    } else {
        scenarios::expect(failures, !replyAllocationFailed,
                          where + "reply " + quoted(reply) + " though its allocation failed");
        bool notFound =
            isDeviceFunction(step.function) && std::strcmp(reply, scenarios::NOT_FOUND) == 0;
        if (notFound) {
            // The reply asks for a fresh search, so nothing of the instrument may be kept.
            scenarios::expect(failures, deviceRecord == nullptr,
                              where + "not-found reply, but the record was kept");
        } else if (!readingsMayBeStray || !isDeviceFunction(step.function)) {
            scenarios::expect(failures, replyIsCorrect(step, reply, now, began, failures, where),
                              where + "reply " + quoted(reply) +
                                  " is not what happened (the "
                                  "scenario expects " +
                                  quoted(step.reply) + ")");
        }
        std::free(reply);
    }
    if (!readingsMayBeStray) {
        checkRecord(seen, failures, where);
    }
}

enum class FaultKind { None, PlatformCall, Allocation };

struct Fault {
    FaultKind kind;
    int k;                // counted from the world's reset, as the injector counts
    sim::Service service; // the service of the call that fails
    DWORD error = 0;      // the error it fails with; 0: the service's usual one
};

std::string describe(const Fault& fault) {
    switch (fault.kind) {
    case FaultKind::None:
        return "no fault";
    case FaultKind::PlatformCall:
        return "failable platform call " + std::to_string(fault.k) + " (" +
               sim::serviceName(fault.service) + ") fails" +
               (fault.error == ERROR_HANDLE_EOF ? " with ERROR_HANDLE_EOF" : "");
    case FaultKind::Allocation:
        return "allocation " + std::to_string(fault.k) + " fails";
    }
    return "";
}

// Where the run stood when a step began and ended: the sweep aims its faults by these.
struct Mark {
    int failableCalls;
    int allocations;
    int injected;
};

Mark markNow() {
    sim::Counters counters = sim::counters();
    return {counters.failableCalls, counters.heapAllocations, counters.injectedFailures};
}

struct SweepRun {
    std::vector<Mark> begin;
    std::vector<Mark> end;
    std::vector<sim::Service> failable; // the service of each failable platform call, in order
    std::vector<bool> injected;         // ... and whether the run made it fail on purpose
    Failures failures;
};

// The scenario from a clean world and a library that knows no instrument, with `fault` armed,
// every step checked. The scenario's own timing and verify checks are for clean runs; here the
// calls after the failing one show that the library recovers.
SweepRun runWithFault(const Scenario& scenario, const Fault& fault) {
    forgetDevice();
    closeDeviceTurn();
    sim::reset();
    if (fault.kind == FaultKind::PlatformCall) {
        sim::failPlatformCall(fault.k, fault.error);
    } else if (fault.kind == FaultKind::Allocation) {
        sim::failHeapAlloc(fault.k);
    }
    SweepRun run;
    scenarios::World world;
    if (scenario.arrange) {
        scenario.arrange(world);
    }
    std::vector<Sighting> seen;
    // Once another holder ended while the library kept no handle on the turn's mutex (a fault
    // made its first call fail to open it), its readings may be that holder's reply: the one
    // case the reply rule leaves. The rest is still checked.
    bool endUnseen = false;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& step = scenario.steps[i];
        endUnseen = endUnseen || (step.holderEnds && sim::mutexesKept() == 0);
        if (step.before) {
            step.before(world);
        }
        run.begin.push_back(markNow());
        std::string where = scenario.name + ", " + describe(fault) + ", step " +
                            std::to_string(i + 1) + " (" + step.function + "): ";
        checkedCall(step, seen, endUnseen, run.failures, where);
        run.end.push_back(markNow());
    }
    for (const sim::Call& call : sim::calls()) {
        if (call.service != sim::Service::HeapAlloc && sim::canFail(call.service)) {
            run.failable.push_back(call.service);
            run.injected.push_back(call.injected);
        }
    }
    if (!run.failures.empty()) {
        run.failures.push_back("call log of \"" + scenario.name + "\", " + describe(fault) + ":\n" +
                               sim::callLogText());
    }
    forgetDevice();
    return run;
}

struct Coverage {
    int calls = 0;
    int platformPoints = 0;
    int endOfFilePoints = 0;
    int allocationPoints = 0;
};

// The coverage goes to standard error: the product's own "Error: %d" lines, which have no line
// end, go to standard output.
TEST(FaultSweep, EveryFailurePointOfEveryDeviceCallEndsSanely) {
    std::map<std::string, Coverage> byFunction;
    std::map<std::string, int> byService;
    Failures failures;
    int runs = 0;
    for (const Scenario& scenario : scenarios::allScenarios()) {
        SweepRun clean = runWithFault(scenario, {FaultKind::None, 0, sim::Service::HeapAlloc});
        ++runs;
        failures.insert(failures.end(), clean.failures.begin(), clean.failures.end());
        for (std::size_t t = 0; t < scenario.steps.size(); ++t) {
            const char* function = scenario.steps[t].function;
            if (!isDeviceFunction(function)) {
                continue;
            }
            const Mark& from = clean.begin[t];
            int platformPoints = clean.end[t].failableCalls - from.failableCalls;
            int endOfFilePoints = 0;
            int allocationPoints = clean.end[t].allocations - from.allocations;
            std::vector<Fault> faults;
            for (int k = from.failableCalls + 1; k <= clean.end[t].failableCalls; ++k) {
                // A call the scenario itself makes fail is already swept.
                if (clean.injected[static_cast<std::size_t>(k - 1)]) {
                    --platformPoints;
                    continue;
                }
                sim::Service service = clean.failable[static_cast<std::size_t>(k - 1)];
                faults.push_back({FaultKind::PlatformCall, k, service});
                ++byService[sim::serviceName(service)];
                // End of file is the one transfer error taken apart: it fails without a cancel.
                if (service == sim::Service::ReadFile || service == sim::Service::WriteFile) {
                    faults.push_back({FaultKind::PlatformCall, k, service, ERROR_HANDLE_EOF});
                    ++byService[std::string(sim::serviceName(service)) + "/EOF"];
                    ++endOfFilePoints;
                }
            }
            for (int k = from.allocations + 1; k <= clean.end[t].allocations; ++k) {
                faults.push_back({FaultKind::Allocation, k, sim::Service::HeapAlloc});
                ++byService[sim::serviceName(sim::Service::HeapAlloc)];
            }
            for (const Fault& fault : faults) {
                SweepRun run = runWithFault(scenario, fault);
                ++runs;
                // The steps before the aimed one replay the clean run exactly, so the one fault
                // lands in the aimed call (beside any the scenario makes itself).
                bool aimed =
                    fault.kind == FaultKind::PlatformCall
                        ? run.begin[t].failableCalls < fault.k &&
                              fault.k <= run.end[t].failableCalls
                        : run.begin[t].allocations < fault.k && fault.k <= run.end[t].allocations;
                scenarios::expect(run.failures,
                                  aimed && run.begin[t].injected == clean.begin[t].injected &&
                                      run.end[t].injected > run.begin[t].injected,
                                  scenario.name + ", " + describe(fault) + ": missed step " +
                                      std::to_string(t + 1));
                failures.insert(failures.end(), run.failures.begin(), run.failures.end());
            }
            std::fprintf(stderr,
                         "fault sweep: %-13s %3d platform (%2d also with end of file) + %2d "
                         "allocation failure points: %s, step %zu\n",
                         function, platformPoints, endOfFilePoints, allocationPoints,
                         scenario.name.c_str(), t + 1);
            Coverage& coverage = byFunction[function];
            ++coverage.calls;
            coverage.platformPoints += platformPoints;
            coverage.endOfFilePoints += endOfFilePoints;
            coverage.allocationPoints += allocationPoints;
        }
    }
    for (const auto& [function, coverage] : byFunction) {
        std::fprintf(stderr,
                     "fault sweep: %s: %d calls, %d platform failure points (%d of them also "
                     "failed with end of file) and %d allocation failure points\n",
                     function.c_str(), coverage.calls, coverage.platformPoints,
                     coverage.endOfFilePoints, coverage.allocationPoints);
    }
    std::string services;
    for (const auto& [service, points] : byService) {
        services += " " + service + " " + std::to_string(points);
    }
    std::fprintf(stderr, "fault sweep: points by service:%s\n", services.c_str());
    std::fprintf(stderr, "fault sweep: %d runs\n", runs);
    EXPECT_EQ(byFunction.size(), 2u) << "the scenarios no longer call both device functions";
    // The first failures tell the story; the rest would bury it.
    constexpr std::size_t SHOWN = 12;
    for (std::size_t i = 0; i < failures.size() && i < SHOWN; ++i) {
        ADD_FAILURE() << failures[i];
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures in all";
}

} // namespace
