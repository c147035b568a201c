#include "scenarios.h"

#include "check.h"
#include "concurrent.h"
#include "decoys.h"
#include "ended_host.h"
#include "expected.h"
#include "hid_direct.h"
#include "host_probe.h"
#include "instrument_log.h"
#include "witness.h"

#include <algorithm>
#include <cstring>

namespace {

// Long enough for Wine's HID bus to list a device that the guest's kernel just created.
constexpr int kDeviceWaitMs = 30000;

struct Request {
    const uint8_t* bytes;
    int count;
    const char* what;
};

const Request kReadingRequests[] = {
    {kInfoSerial, 4, "info block 0x00"},
    {kInfoName, 4, "info block 0x20"},
    {kInfoCalibration, 4, "info block 0x40"},
    {kSampleRead, 1, "sample read"},
};

// One call of a table function, with its reply, status words and time printed.
HostCall call(const ScenarioRun& run, const char* name) {
    HostCall c = callOrvane(*run.dll, name);
    if (!c.found) {
        check(false, "the table has a row %s", name);
    } else {
        note("%s -> \"%s\" (words %d %d) in %.0f ms", name, c.replyNull ? "(null)" : c.reply,
             c.word4, c.word5, c.ms);
    }
    return c;
}

bool waitForDevice(wchar_t* path) {
    bool found = waitForInstrument(kDeviceWaitMs, nullptr, path);
    if (check(found, "Wine's HID bus lists the instrument")) {
        note("path %ls", path);
    }
    return found;
}

// Checks that the logged reports from `first` on are, in order, the requests of `count`
// luminance readings.
void checkReadingRequests(const InstrumentLog& log, int first, int count, const char* when) {
    bool ok = log.count >= first + 4 * count;
    for (int i = 0; ok && i < 4 * count; ++i) {
        const Request& want = kReadingRequests[i % 4];
        const LoggedReport& got = log.reports[first + i];
        if (!isRequest(got, want.bytes, want.count)) {
            check(false, "%s: report %d is the zero-filled %s, got %s", when, first + i, want.what,
                  reportText(got));
            return;
        }
    }
    check(ok,
          "%s: the instrument received, per reading, info blocks 0x00, 0x20, 0x40 and a "
          "sample read, as 65-byte zero-filled reports with report ID 0 (%d logged)",
          when, log.count);
}

double median(double* values, int n) {
    std::sort(values, values + n);
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The worked values of the luminance reading, the requests that reach the instrument, and the
// time of readLuminance against the same exchanges made with plain Windows calls.
void values(const ScenarioRun& run) {
    const Scenario& s = *run.scenario;
    wchar_t path[kMaxPath];
    if (!waitForDevice(path)) {
        return;
    }
    for (int i = 0; i < s.readingCount; ++i) {
        const Reading& r = s.readings[i];
        HostCall c = call(run, "readLuminance");
        check(replied(c, r.reply),
              "readLuminance with slope %d, offset %d, samples %04x %04x %04x %04x %04x replies "
              "%s",
              r.slope, r.offset, r.samples[0], r.samples[1], r.samples[2], r.samples[3],
              r.samples[4], r.reply);
    }
    InstrumentLog* log = new InstrumentLog;
    readInstrumentLog(run.logPath, log);
    checkReadingRequests(*log, 0, s.readingCount, "the worked values");
    int worked = log->count;

    // The floor: the exchanges of one reading made by this program itself, interleaved with the
    // DLL's calls so that both see the same machine. The last reading repeats from here on. A
    // call or floor round whose read the stack let run out (a reply later than the 1000 ms read
    // timeout, or a stall; the witness sees both), or whose reply was stranded (at most one such
    // in the run), fails as it must and is left out, as in the other scenarios.
    constexpr int kRounds = 11;
    double dllMs[kRounds], floorMs[kRounds];
    int dllTimed = 0, floorTimed = 0, late = 0, stranded = 0;
    bool dllOk = true, floorOk = true;
    const Reading& last = s.readings[s.readingCount - 1];
    Witness* witness = new Witness{};
    startWitness(witness, path);
    int lateOnly = 0;
    auto cameLate = [&](double began) {
        readInstrumentLog(run.logPath, log);
        char why[200];
        double ended = wallMs();
        NotFoundJudgement j = judgeCall(*witness, *log, began, ended, why, sizeof why);
        note("  %s", why);
        late += excused(j);
        stranded += j.why == NotFoundWhy::stranded;
        lateOnly += countsAsLate(j);
        return excused(j);
    };
    for (int i = 0; i < kRounds; ++i) {
        double began = wallMs();
        HostCall c = callOrvane(*run.dll, "readLuminance");
        if (replied(c, last.reply)) {
            dllMs[dllTimed++] = c.ms;
        } else {
            note("timed call %d: readLuminance -> \"%s\" in %.0f ms", i, c.reply, c.ms);
            if (!replied(c, kNotFound) && !c.replyNull) {
                readInstrumentLog(run.logPath, log);
                noteWrongReading(*witness, *log, 0, began, wallMs(), c.reply, "a timed call");
            }
            dllOk = (replied(c, kNotFound) && cameLate(began)) && dllOk;
        }
        began = wallMs();
        FloorReading f = floorReading(path);
        if (f.ok && f.sample[5] == uint8_t(last.samples[0] >> 8) &&
            f.sample[6] == uint8_t(last.samples[0])) {
            floorMs[floorTimed++] = f.ms;
        } else {
            note("floor round %d did not complete", i);
            floorOk = (!f.ok && cameLate(began)) && floorOk;
        }
    }
    endWitness(witness);
    readInstrumentLog(run.logPath, log);
    checkWitnessKeptUp(*witness, *log, 0, "the witness");
    delete witness;
    check(dllOk && dllTimed > 0, "readLuminance replies %s on every timed call (%d late)",
          last.reply, late);
    check(floorOk && floorTimed > 0,
          "the plain Windows exchanges of a reading complete and read the samples");
    char capped[96] = "";
    check(excusesWithinCaps(stranded, lateOnly, capped, sizeof capped),
          "of the %d timed readings, at most %d lost a reply that the instrument sent in time to "
          "a read that Wine's HID class queued beside it, and at most %d had their own reply late "
          "or never delivered (%d and %d; %d in all had their read run out)%s%s",
          2 * kRounds, kMaxStrandedPerRun, kMaxLatePerRun, stranded, lateOnly, late,
          capped[0] != '\0' ? ": " : "", capped);
    // A retry would show as a request sent again; what the time costs is reported, not judged
    // (the retry delays themselves are checked on the simulated stack's virtual clock).
    readInstrumentLog(run.logPath, log);
    int expected = worked + 4 * 2 * kRounds;
    if (late == 0) {
        checkReadingRequests(*log, 0, s.readingCount + 2 * kRounds, "the timed rounds");
    }
    check(late == 0 ? log->count == expected : log->count <= expected,
          "each timed call and each floor round sent one reading's four requests, none again "
          "(%d reports, %d expected, %d rounds cut short by a late reply)",
          log->count, expected, late);
    if (dllTimed > 0 && floorTimed > 0) {
        double dll = median(dllMs, dllTimed), floor = median(floorMs, floorTimed);
        note("readLuminance median %.1f ms (min %.1f), floor of the same exchanges median %.1f ms "
             "(min %.1f), over %d and %d calls: %+.1f ms",
             dll, *std::min_element(dllMs, dllMs + dllTimed), floor,
             *std::min_element(floorMs, floorMs + floorTimed), dllTimed, floorTimed, dll - floor);
    }
    delete log;
}

// The LED sequence: 0xD7 then 0xC7, with the DLL's 100 ms wait between them.
void led(const ScenarioRun& run) {
    wchar_t path[kMaxPath];
    if (!waitForDevice(path)) {
        return;
    }
    HostCall c = call(run, "lightLED");
    check(replied(c, kLedDone), "lightLED replies \"%s\" with words 1 and 0", kLedDone);
    InstrumentLog* log = new InstrumentLog;
    readLogOf(run.logPath, 2, log);
    bool two =
        check(log->count == 2, "the instrument received exactly two reports (%d)", log->count);
    if (two) {
        check(isRequest(log->reports[0], kLedOn, 2), "the first is the LED write 0xD7: %s",
              reportText(log->reports[0]));
        check(isRequest(log->reports[1], kLedOff, 2), "the second is the LED write 0xC7: %s",
              reportText(log->reports[1]));
        // On the instrument's clock: a wait cannot end early, however busy the machine, and how
        // much longer it took is not judged. The instrument timestamps each write when it reads
        // it from uhid, so the first may be stamped late by as long as the instrument took to be
        // scheduled then; kLedClockSlackMs is that allowance.
        constexpr double kLedPauseMs = 100.0, kLedClockSlackMs = 15.0;
        double gap = log->reports[1].ms - log->reports[0].ms;
        check(gap >= kLedPauseMs - kLedClockSlackMs,
              "the two writes reached the instrument at least the 100 ms pause apart, on its "
              "clock, within its %.0f ms: %.1f ms (the call took %.0f ms)",
              kLedClockSlackMs, gap, c.ms);
    }
    delete log;
}

// The instrument goes away as soon as it has the first LED write: the second write fails, so
// the reply is the not-found text and the next call searches again. Judged by what the
// instrument's log shows reached it: should the instrument have been too slow to leave before
// the DLL's 100 ms wait was over, 0xC7 reached it and success is the right reply.
void ledUnplug(const ScenarioRun& run) {
    wchar_t path[kMaxPath];
    if (!waitForDevice(path)) {
        return;
    }
    HostCall c = call(run, "lightLED");
    InstrumentLog* log = new InstrumentLog;
    readInstrumentLog(run.logPath, log);
    check(log->count >= 1 && isRequest(log->reports[0], kLedOn, 2) && log->destroys == 1,
          "the LED write 0xD7 reached the instrument, which then left (%d reports, %d unplugs)",
          log->count, log->destroys);
    if (log->count == 1) {
        check(replied(c, kNotFound),
              "lightLED replies the not-found text, since 0xC7 never reached the instrument");
    } else {
        note("the instrument was still there for the second write (%d reports)", log->count);
        check(log->count == 2 && isRequest(log->reports[1], kLedOff, 2) && replied(c, kLedDone),
              "0xC7 reached the instrument too, so lightLED replies \"%s\"", kLedDone);
    }
    delete log;
}

// No instrument: every device call searches anew and gives the not-found reply at once.
void none(const ScenarioRun& run) {
    InstrumentPaths present = findInstruments();
    check(present.count == 0, "no instrument is listed (%d)", present.count);
    for (const char* name : {"readLuminance", "lightLED", "readLuminance", "lightLED"}) {
        HostCall c = call(run, name);
        check(replied(c, kNotFound), "%s replies the not-found text with words 1 and 0", name);
    }
    HostCall c = call(run, "testExternal");
    check(replied(c, "Orvane External Successfully Integrated."),
          "testExternal replies its fixed text");
}

// An instrument that takes requests and never answers: the first read waits the real 1000 ms,
// nothing more is sent, and the not-found reply comes within the bound.
void mute(const ScenarioRun& run) {
    wchar_t path[kMaxPath];
    if (!waitForDevice(path)) {
        return;
    }
    HostCall c = call(run, "readLuminance");
    check(replied(c, kNotFound), "readLuminance on a mute instrument replies the not-found text");
    // The timeout's bound cannot be cut short; how long after it the reply came is not judged.
    check(c.ms >= 990.0, "it returns after the 1000 ms read timeout (%.0f ms)", c.ms);
    InstrumentLog* log = new InstrumentLog;
    readInstrumentLog(run.logPath, log);
    check(log->count == 1 && isRequest(log->reports[0], kInfoSerial, 4),
          "only the request for info block 0x00 reached the instrument (%d reports)", log->count);
    delete log;
}

// The info blocks are answered, the sample read is not: not-found after the read's timeout.
void muteSample(const ScenarioRun& run) {
    wchar_t path[kMaxPath];
    if (!waitForDevice(path)) {
        return;
    }
    HostCall c = call(run, "readLuminance");
    check(replied(c, kNotFound),
          "readLuminance replies the not-found text when the sample read is not answered");
    check(c.ms >= 990.0, "it returns after the 1000 ms sample read timeout (%.0f ms)", c.ms);
    InstrumentLog* log = new InstrumentLog;
    readInstrumentLog(run.logPath, log);
    checkReadingRequests(*log, 0, 1, "the unanswered sample read");
    check(log->count == 4, "nothing more was sent after the sample read (%d reports)", log->count);
    delete log;
}

// Replies that come late, within the read timeout: the pending reads wait for them.
void slow(const ScenarioRun& run) {
    const Scenario& s = *run.scenario;
    wchar_t path[kMaxPath];
    if (!waitForDevice(path)) {
        return;
    }
    HostCall c = call(run, "readLuminance");
    check(replied(c, s.readings[0].reply), "readLuminance with replies %d ms late replies %s",
          s.slowMs, s.readings[0].reply);
    double least = 4.0 * s.slowMs;
    check(c.ms >= least - 20.0, "it waited for the four late replies (%.0f ms, at least %.0f)",
          c.ms, least);
}

// Found, then unplugged once its reply has come: the next call's attempts give the not-found
// reply and drop the record; the instrument plugged back, once that reply has come, under another
// unique ID is found on its new path by the next call. Each step is asked for after the event it
// must follow, so no step depends on how fast the machine is.
void replug(const ScenarioRun& run) {
    const Scenario& s = *run.scenario;
    wchar_t first[kMaxPath], second[kMaxPath];
    if (!waitForDevice(first) || !check(s.readingCount >= 2, "the scenario has two readings")) {
        return;
    }
    HostCall c = call(run, "readLuminance");
    check(replied(c, s.readings[0].reply), "before the unplug readLuminance replies %s",
          s.readings[0].reply);
    if (!askInstrument(run.logPath, kRequestUnplug) ||
        !check(waitForRemoval(kDeviceWaitMs, first), "the unplugged instrument leaves the list")) {
        return;
    }
    c = call(run, "readLuminance");
    check(replied(c, kNotFound), "after the unplug readLuminance replies the not-found text");
    // The attempts span the DLL's 1000 ms retry window, which no machine can shorten.
    check(c.ms >= 850.0, "its attempts went on for about 1000 ms (%.0f ms, at least 850)", c.ms);
    if (!askInstrument(run.logPath, kRequestPlug) ||
        !check(waitForInstrument(kDeviceWaitMs, first, second),
               "the instrument plugged back is listed on another path")) {
        return;
    }
    note("new path %ls", second);
    if (!check(waitUntilReportsArrive(run.logPath, second, kDeviceWaitMs),
               "reports from the instrument on its new path reach this process")) {
        return;
    }
    c = call(run, "readLuminance");
    check(replied(c, s.readings[1].reply), "the next readLuminance finds it and replies %s",
          s.readings[1].reply);
    c = call(run, "lightLED");
    check(replied(c, kLedDone), "lightLED reaches it too");
    InstrumentLog* log = new InstrumentLog;
    readLogOf(run.logPath, 10, log);
    check(log->creates == 2 && log->destroys >= 1, "the instrument was created twice (%d, %d)",
          log->creates, log->destroys);
    checkReadingRequests(*log, 0, 2, "before and after the replug");
    check(log->count == 10 && isRequest(log->reports[8], kLedOn, 2) &&
              isRequest(log->reports[9], kLedOff, 2),
          "then the two LED writes, and nothing in between (%d reports)", log->count);
    delete log;
}

struct NamedProcedure {
    const char* name;
    ScenarioProcedure procedure;
};

const NamedProcedure kProcedures[] = {
    {"values", values},
    {"led", led},
    {"led-unplug", ledUnplug},
    {"none", none},
    {"mute", mute},
    {"mute-sample", muteSample},
    {"slow", slow},
    {"replug", replug},
    {"threads", concurrentThreads},
    {"processes", concurrentProcesses},
    {"held", heldReplies},
    {"soak", soak},
    {"probe", probeFound},
    {"probe-none", probeAbsent},
    {"probe-twin", probeTwin},
    {"decoys", decoys},
    {"ended-mid-call", endedMidCall},
};

} // namespace

ScenarioProcedure findScenarioProcedure(const char* name) {
    for (const NamedProcedure& p : kProcedures) {
        if (strcmp(p.name, name) == 0) {
            return p.procedure;
        }
    }
    return nullptr;
}
