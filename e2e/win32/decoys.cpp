#include "decoys.h"

#include "check.h"
#include "conversations.h"
#include "expected.h"
#include "hid_direct.h"
#include "instrument_log.h"
#include "witness.h"

#include "win32_api.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kRounds = 7;
constexpr int kDeviceWaitMs = 30000;

double median(double* values, int n) {
    std::sort(values, values + n);
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The position in the system's order of the interface whose path carries `uniq`, or -1.
int positionOf(const HidPaths& paths, const char* uniq) {
    for (int i = 0; i < paths.count; ++i) {
        if (pathHasUniq(paths.path[i], uniq)) {
            return i;
        }
    }
    return -1;
}

} // namespace

void decoys(const ScenarioRun& run) {
    const Scenario& s = *run.scenario;
    const char* value = s.readings[0].reply;
    // Every decoy is listed before anything is timed.
    bool listed = true;
    for (int i = 0; i < s.decoys && listed; ++i) {
        char uniq[32];
        snprintf(uniq, sizeof uniq, "e2e-decoy-%d", i + 1);
        listed = waitForUniq(kDeviceWaitMs, uniq, nullptr);
    }
    HidPaths paths = listHidPaths();
    if (!listed) {
        // Before any call of the DLL: the bus's alone (main.cpp's kBusStuckBeforeExit).
        busStuck("Wine's HID bus does not list the %d decoys the instrument made within %d s (%d "
                 "HID interfaces), before the DLL was called",
                 s.decoys, kDeviceWaitMs / 1000, paths.count);
        ExitProcess(kBusStuckBeforeExit);
    }
    check(true, "Wine's HID bus lists the %d decoys (%d HID interfaces)", s.decoys, paths.count);

    // Not found, past every decoy.
    double notFoundMs[kRounds], notFoundFloorMs[kRounds];
    bool allNotFound = true, floorNone = true;
    int looked = 0;
    for (int i = 0; i < kRounds; ++i) {
        HostCall c = callOrvane(*run.dll, "readLuminance");
        allNotFound = allNotFound && replied(c, kNotFound);
        notFoundMs[i] = c.ms;
        FloorSearch f = floorSearch();
        floorNone = floorNone && !f.found;
        looked = f.looked;
        notFoundFloorMs[i] = f.ms;
    }
    check(allNotFound, "with the decoys alone, readLuminance replies the not-found text each time");
    check(floorNone, "the plain Windows search finds nothing with the instrument's IDs either");

    wchar_t path[kMaxPath];
    if (!askInstrument(run.logPath, kRequestPlug) ||
        !check(waitForUniq(kDeviceWaitMs, s.uniq, path), "the instrument, plugged in, is listed")) {
        return;
    }
    // Wine lists a new device a while before its reads work: the rounds begin once one reading's
    // exchanges, made directly, have gone through.
    int tries = 0;
    bool usable = false;
    double until = clockMs() + kDeviceWaitMs;
    while (!usable && clockMs() < until) {
        usable = floorReading(path).ok;
        ++tries;
    }
    if (!check(usable, "a reading's exchanges made directly go through (%d tries)", tries)) {
        return;
    }
    note("a reading's exchanges made directly went through at try %d", tries);
    InstrumentLog* log = new InstrumentLog;
    readInstrumentLog(run.logPath, log);
    int before = log->count;
    paths = listHidPaths();
    int at = positionOf(paths, s.uniq), lastDecoy = -1;
    for (int i = 0; i < s.decoys; ++i) {
        char uniq[32];
        snprintf(uniq, sizeof uniq, "e2e-decoy-%d", i + 1);
        lastDecoy = std::max(lastDecoy, positionOf(paths, uniq));
    }
    check(at > lastDecoy && lastDecoy >= 0,
          "the system lists every decoy before the instrument, so the search passes them all "
          "(the last decoy at %d, the instrument at %d of %d)",
          lastDecoy + 1, at + 1, paths.count);

    // The first call after each load of the DLL searches; the calls after it do not. A call
    // whose read the stack let run out may reply not-found, as in the other scenarios: the witness
    // saw a reply later than the DLL's read timeout or a stall, or the reply was stranded (at most
    // one such in the run).
    double firstMs[kRounds], firstFloorMs[kRounds], laterMs[kRounds], laterFloorMs[kRounds];
    bool firstOk = true, laterOk = true, floorOk = true;
    int firstLooked = 0, late = 0, stranded = 0, lateOnly = 0;
    Witness* witness = new Witness{};
    startWitness(witness, path);
    // Whether the stack, not the DLL, let the read of `what` in round `round`, which ran from
    // `began` until now, run out; says which.
    auto stackLetItRunOut = [&](const char* what, int round, double began) {
        double ended = wallMs();
        readInstrumentLog(run.logPath, log);
        char why[200];
        NotFoundJudgement j = judgeCall(*witness, *log, began, ended, why, sizeof why);
        note("round %d, %s: %s", round, what, why);
        late += excused(j);
        stranded += j.why == NotFoundWhy::stranded;
        lateOnly += countsAsLate(j);
        return excused(j);
    };
    auto timedCall = [&](const char* what, int round, double* ms) {
        double began = wallMs();
        HostCall c = callOrvane(*run.dll, "readLuminance");
        *ms = c.ms;
        if (replied(c, value)) {
            return true;
        }
        note("round %d: the %s call -> \"%s\" in %.0f ms", round, what, c.reply, c.ms);
        char call[32];
        snprintf(call, sizeof call, "the %s call", what);
        if (!replied(c, kNotFound) && !c.replyNull) {
            readInstrumentLog(run.logPath, log);
            noteWrongReading(*witness, *log, 0, began, wallMs(), c.reply, call);
        }
        return replied(c, kNotFound) && stackLetItRunOut(call, round, began);
    };
    // The floor's own exchanges meet the same stack: a floor reading whose read the stack let run
    // out is no fault of the search it stands beside.
    auto floorCameLate = [&](int round, double began) {
        return stackLetItRunOut("a floor reading", round, began);
    };
    for (int i = 0; i < kRounds; ++i) {
        if (!reloadOrvane(run.dll)) {
            check(false, "the DLL loads again");
            endWitness(witness);
            delete witness;
            delete log;
            return;
        }
        firstOk = timedCall("first", i + 1, &firstMs[i]) && firstOk;
        double began = wallMs();
        FloorSearch f = floorSearch();
        FloorReading r = floorReading(path);
        floorOk = floorOk && f.found && (r.ok || floorCameLate(i + 1, began));
        firstLooked = f.looked;
        firstFloorMs[i] = f.ms + r.ms;
        laterOk = timedCall("later", i + 1, &laterMs[i]) && laterOk;
        began = wallMs();
        r = floorReading(path);
        floorOk = floorOk && (r.ok || floorCameLate(i + 1, began));
        laterFloorMs[i] = r.ms;
    }
    endWitness(witness);
    readInstrumentLog(run.logPath, log);
    checkWitnessKeptUp(*witness, *log, 0, "the witness");
    delete witness;
    check(firstOk,
          "the first call after each load finds the instrument past the decoys and replies %s "
          "(or the not-found text where the stack let the DLL's read run out)",
          value);
    check(laterOk,
          "the calls after it reply %s (or the not-found text where the stack let the DLL's read "
          "run out)",
          value);
    check(floorOk, "the plain Windows search finds it and its exchanges complete");
    int calls = 4 * kRounds; // the DLL's and the floor's readings
    char capped[96] = "";
    check(excusesWithinCaps(stranded, lateOnly, capped, sizeof capped),
          "of the %d readings, at most %d lost a reply that the instrument sent in time to a read "
          "that Wine's HID class queued beside it, and at most %d had their own reply late or "
          "never delivered (%d and %d; %d in all had their read run out)%s%s",
          calls, kMaxStrandedPerRun, kMaxLatePerRun, stranded, lateOnly, late,
          capped[0] != '\0' ? ": " : "", capped);

    readInstrumentLog(run.logPath, log);
    check(log->others == s.decoys && log->otherReports == 0,
          "the instrument made %d decoys and nothing was sent to any of them (%d made, %d "
          "reports)",
          s.decoys, log->others, log->otherReports);
    // Each call and floor round sent one reading's four requests, nothing more; one whose read
    // ran out may have stopped short, and its retry begun again.
    Conversations c = conversations(*log, before);
    check(c.brokenAt < 0 && c.readings <= calls && c.cut <= late && c.readings + late >= calls,
          "the instrument received one reading's four requests per call and per floor round, "
          "nothing more: %d whole readings (%d expected) and %d cut short (at most %d, from "
          "readings whose read the stack let run out; %d reports, %d expected)",
          c.readings, calls, c.cut, late, log->count - before, 4 * calls);
    if (c.brokenAt >= 0) {
        note("report %d neither begins nor continues a reading: %s", c.brokenAt,
             reportText(log->reports[c.brokenAt]));
    }
    delete log;

    unplugOneByOne(run.logPath, s, path);
    note("scale: %d decoys, %d HID interfaces (the search looks at %d, then %d): not-found %.1f "
         "ms (floor %.1f), first call %.1f ms (floor %.1f), later calls %.1f ms (floor %.1f); "
         "medians of %d",
         s.decoys, paths.count, looked, firstLooked, median(notFoundMs, kRounds),
         median(notFoundFloorMs, kRounds), median(firstMs, kRounds), median(firstFloorMs, kRounds),
         median(laterMs, kRounds), median(laterFloorMs, kRounds), kRounds);
}
