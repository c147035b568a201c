#include "concurrent.h"

#include "check.h"
#include "conversations.h"
#include "expected.h"
#include "hid_direct.h"
#include "instrument_log.h"
#include "witness.h"

#include "win32_api.h"

#include <psapi.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>

namespace {

// How far the process's figures may grow over the soak; a leak is growth, and a figure may end
// lower than it began (Wine lets go of handles and pages of devices that have gone). Private
// bytes (on Wine: resident anonymous memory) have risen once in a run by up to 200 KB outside the
// heaps, and by up to 260 KB since each device's witness has a pulse (a thread whose stack and
// queries first grow once that device comes); the heaps' bytes in use move by a few KB, so a leak
// of a reply per call shows there.
constexpr long kHandleMargin = 4;
constexpr long long kPrivateBytesMargin = 512 * 1024;
constexpr long long kHeapBytesMargin = 16 * 1024;

// How long the soak waits, after its calls, for the last device made to be reached by a call.
constexpr double kLastDeviceBoundMs = 60000.0;

constexpr double kNever = 1e300;

// The soak's witnesses, each made before the first figures: one per device it sees, up to this.
constexpr int kMaxWitnessedPaths = 12;

// A moment of the run as text: milliseconds since `origin`, or "never".
const char* momentText(double wall, double origin, char* text, size_t size) {
    if (wall >= kNever) {
        snprintf(text, size, "never");
    } else {
        snprintf(text, size, "%.0f ms", wall - origin);
    }
    return text;
}

enum class Outcome { value, ledDone, notFound, wrong };

// What shows a not-found reply to be right, from the instrument's log and the witness: at some
// moment during the call the instrument was away, or its device then present had not yet been
// used by any call and no request of any call had reached it yet (Wine lists a new device a
// while before writes reach it; at most kMaxNotYetUsedPerDevice such calls per device), or the
// instrument never answered the call's own last request; or the witness saw the reply to that
// request reach this process late or never while it read other reports, or reach it in time
// while the call waited its read out (stranded: Wine's HID class looks for a queued report and
// queues a read under separate locks, so a report that comes in between is left beside a read
// that then waits for the next one). Late and stranded excuses are capped per run
// (excusesWithinCaps), so a DLL that loses replies itself still fails. A wrong reading is the
// stack's doing only where the witness saw the reply it was made from reach this process
// kReplyRuleMs or more after its request (judgeWrong); it counts as late.
enum class Excuse { none, away, notYetUsed, unanswered, late, stranded };
constexpr int kExcuses = 6;
// Two threads that each pause 200 ms after a not-found reply, over the up to 2 s seen between a
// device being listed and a write reaching it.
constexpr int kMaxNotYetUsedPerDevice = 8;

struct CallRecord {
    int thread;
    bool led; // lightLED, else readLuminance
    Outcome outcome;
    Excuse excuse;
    double startWall;
    double endWall;
    char reply[64];
};

struct CallLog {
    volatile LONG count;
    CallRecord records[kMaxCalls];
};

// Call k of thread (or process) t: one in four is lightLED, at another place in each, so that
// LED calls overlap readings.
bool isLedCall(int t, int k) {
    return (k + 2 * t) % 4 == 3;
}

struct Worker {
    const ScenarioRun* run;
    int thread;
    int calls;
    const char* value;    // the reading's reply
    bool pauseOnNotFound; // a host's pause before it tries again
    HANDLE go;            // null, or the event every worker starts on
    HANDLE done;          // null, or set when this worker's calls are made
    HANDLE exit;          // null, or the event the worker waits for before it ends
    CallLog* log;
    HANDLE ready = nullptr; // null, or set once the worker has made a first call of its own, kept
                            // out of the log, so that its stack and Wine's per-thread state are
                            // in place before the figures the soak compares are taken
};

// One call, recorded in the worker's log; a not-found reply is followed by a host's pause.
Outcome callOnce(const Worker& w, bool led) {
    double start = wallMs();
    HostCall c = callOrvane(*w.run->dll, led ? "lightLED" : "readLuminance");
    double end = wallMs();
    Outcome o = Outcome::wrong;
    if (replied(c, led ? kLedDone : w.value)) {
        o = led ? Outcome::ledDone : Outcome::value;
    } else if (replied(c, kNotFound)) {
        o = Outcome::notFound;
    }
    LONG i = InterlockedIncrement(&w.log->count) - 1;
    if (i < kMaxCalls) {
        CallRecord& r = w.log->records[i];
        r = CallRecord{w.thread, led, o, Excuse::none, start, end, {}};
        snprintf(r.reply, sizeof r.reply, "%s", c.replyNull ? "(null)" : c.reply);
    }
    if (o == Outcome::notFound && w.pauseOnNotFound) {
        Sleep(200);
    }
    return o;
}

void makeCalls(const Worker& w) {
    for (int k = 0; k < w.calls; ++k) {
        callOnce(w, isLedCall(w.thread, k));
    }
}

DWORD WINAPI workerMain(void* p) {
    const Worker& w = *static_cast<const Worker*>(p);
    if (w.ready != nullptr) {
        callOrvane(*w.run->dll, "readLuminance");
        SetEvent(w.ready);
    }
    if (w.go != nullptr) {
        WaitForSingleObject(w.go, INFINITE);
    }
    makeCalls(w);
    if (w.done != nullptr) {
        SetEvent(w.done);
    }
    if (w.exit != nullptr) {
        WaitForSingleObject(w.exit, INFINITE);
    }
    return 0;
}

struct Tally {
    int readings, readingsRight, readingsLate; // late: excused by the stack or the instrument
    int leds, ledsRight, ledsLate;
    int notFound, wrong, stranded, late; // late: own reply late or never, or a late wrong reading
};

Tally tally(const CallLog& log) {
    Tally t{};
    for (int i = 0; i < log.count && i < kMaxCalls; ++i) {
        const CallRecord& r = log.records[i];
        (r.led ? t.leds : t.readings) += 1;
        t.readingsRight += r.outcome == Outcome::value;
        t.ledsRight += r.outcome == Outcome::ledDone;
        t.notFound += r.outcome == Outcome::notFound;
        bool excusedHere = r.outcome != Outcome::value && r.outcome != Outcome::ledDone &&
                           r.excuse != Excuse::none;
        (r.led ? t.ledsLate : t.readingsLate) += excusedHere;
        t.stranded += excusedHere && r.excuse == Excuse::stranded;
        t.late += excusedHere && r.excuse == Excuse::late;
        t.wrong += r.outcome == Outcome::wrong && r.excuse == Excuse::none;
    }
    return t;
}

// Prints the first few calls whose outcome `bad` says is wrong.
template <typename Bad>
void noteWrongCalls(const CallLog& log, Bad bad) {
    int shown = 0;
    for (int i = 0; i < log.count && i < kMaxCalls && shown < 8; ++i) {
        const CallRecord& r = log.records[i];
        if (bad(r)) {
            note("thread %d, %s -> \"%s\"", r.thread, r.led ? "lightLED" : "readLuminance",
                 r.reply);
            ++shown;
        }
    }
}

// Judges a wrong reading of `r` by what `witness` saw (judgeWrong) and says what it was made
// from; returns whether the stack delivered that reply kReplyRuleMs or more after its request.
bool wrongWasTheStacks(const CallRecord& r, const Witness& witness, const InstrumentLog& il,
                       double goneWall = 0) {
    char who[32];
    snprintf(who, sizeof who, "thread %d", r.thread);
    return noteWrongReading(witness, il, goneWall, r.startWall, r.endWall, r.reply, who).stackLate;
}

// Marks each not-found call and each wrong reading that what the witness saw excuses, and
// checks that the witness kept up.
void excuseLateReplies(CallLog* log, const char* logPath, const Witness& witness) {
    InstrumentLog* il = new InstrumentLog;
    readInstrumentLog(logPath, il);
    note("the stack answered %ld attribute queries of the witness, the slowest in %.0f ms",
         witness.pulses, witness.longestPulseMs);
    checkWitnessKeptUp(witness, *il, 0, "the witness");
    for (int i = 0; i < log->count && i < kMaxCalls; ++i) {
        CallRecord& r = log->records[i];
        if (r.outcome == Outcome::wrong) {
            r.excuse = wrongWasTheStacks(r, witness, *il) ? Excuse::late : Excuse::none;
            continue;
        }
        if (r.outcome != Outcome::notFound) {
            continue;
        }
        char why[200];
        NotFoundJudgement j = judgeCall(witness, *il, r.startWall, r.endWall, why, sizeof why);
        r.excuse = j.why == NotFoundWhy::stranded ? Excuse::stranded
                   : countsAsLate(j)              ? Excuse::late
                   : excused(j)                   ? Excuse::unanswered
                                                  : Excuse::none;
        note("thread %d, %s, not found: %s", r.thread, r.led ? "lightLED" : "readLuminance", why);
    }
    delete il;
}

void checkStranded(const Tally& t) {
    int calls = t.readings + t.leds;
    char capped[96] = "";
    check(excusesWithinCaps(t.stranded, t.late, capped, sizeof capped),
          "of the %d calls, at most %d lost a reply that the instrument sent in time to a read "
          "that Wine's HID class queued beside it, and at most %d had their own reply late or "
          "never delivered (%d and %d)%s%s",
          calls, kMaxStrandedPerRun, kMaxLatePerRun, t.stranded, t.late,
          capped[0] != '\0' ? ": " : "", capped);
}

void checkReplies(const Tally& t, const CallLog& log, const char* value) {
    check(t.readingsRight + t.readingsLate == t.readings,
          "every reading is the instrument's value %s, or the not-found text where the witness "
          "saw the call's own reply late, never or stranded, or a wrong value made from a reply "
          "the stack delivered more than 2000 ms after its request: %d right and %d so out of %d",
          value, t.readingsRight, t.readingsLate, t.readings);
    check(t.ledsRight + t.ledsLate == t.leds,
          "every lightLED call succeeds, or ... as above: %d right and %d so out of %d",
          t.ledsRight, t.ledsLate, t.leds);
    checkStranded(t);
    noteWrongCalls(log, [](const CallRecord& r) {
        return r.outcome != Outcome::value && r.outcome != Outcome::ledDone &&
               r.excuse == Excuse::none;
    });
}

// The instrument received these calls' conversations one after another, none interleaved with
// another: each whole, but for at most `late` calls whose read ran out, which may stop short.
void checkConversations(const char* logPath, int readings, int leds, int late) {
    InstrumentLog* log = new InstrumentLog;
    readLogOf(logPath, 4 * (readings - late) + 2 * leds, log);
    Conversations c = conversations(*log);
    bool counted = c.readings <= readings && c.leds <= leds && c.cut <= late &&
                   c.readings + c.leds + late >= readings + leds;
    check(c.brokenAt < 0 && counted,
          "the instrument received whole conversations, one after another: %d readings and %d "
          "LED sequences (%d and %d expected), and %d cut short (at most %d, from calls whose "
          "read the stack let run out; %d reports)",
          c.readings, c.leds, readings, leds, c.cut, late, log->count);
    if (c.brokenAt >= 0) {
        note("report %d neither begins nor continues a conversation: %s", c.brokenAt,
             reportText(log->reports[c.brokenAt]));
    }
    delete log;
}

// One entry of the system's handle list (SystemHandleInformation): the owner's process ID in
// the low 16 bits of the first word, as both Windows and Wine lay it out.
struct SystemHandleEntry {
    ULONG owner;
    UCHAR type;
    UCHAR flags;
    USHORT handle;
    void* object;
    ULONG access;
};

struct SystemHandleList {
    ULONG count;
    SystemHandleEntry entries[1];
};

using QuerySystemInformation = LONG(WINAPI*)(ULONG informationClass, void* buffer, ULONG size,
                                             ULONG* needed);

// This process's entries in the system's handle list, or -1 when it cannot be read. The list
// is kept outside the process's heap, so reading it moves no heap figure.
long listedHandles() {
    constexpr ULONG kSystemHandleInformation = 16;
    constexpr LONG kInfoLengthMismatch = LONG(0xC0000004);
    auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) {
        return -1;
    }
    for (ULONG size = 1 << 20; size <= (1u << 28); size *= 4) {
        void* buffer = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (buffer == nullptr) {
            return -1;
        }
        LONG status = query(kSystemHandleInformation, buffer, size, nullptr);
        long mine = -1;
        if (status >= 0) {
            const auto* list = static_cast<const SystemHandleList*>(buffer);
            DWORD me = GetCurrentProcessId() & 0xFFFF;
            mine = 0;
            for (ULONG i = 0; i < list->count; ++i) {
                mine += (list->entries[i].owner & 0xFFFF) == me;
            }
        }
        VirtualFree(buffer, 0, MEM_RELEASE);
        if (status != kInfoLengthMismatch) {
            return mine;
        }
    }
    return -1;
}

// The process's open handles and private bytes, as a host would read them. Wine 8 answers
// GetProcessHandleCount with 0, so there the count is taken from the system's handle list; and
// it leaves PrivateUsage 0, so there the figure is PagefileUsage, which Windows documents as the
// same commit charge (Wine: the process's resident anonymous memory).
struct Usage {
    DWORD reportedHandles; // GetProcessHandleCount
    long handles;          // what the checks compare
    long long privateBytes;
    long long heapBytes;
};

// The bytes of every heap block of the process in use, as the heaps themselves account them.
long long heapBytes() {
    HANDLE heaps[64];
    DWORD n = GetProcessHeaps(64, heaps);
    long long total = 0;
    for (DWORD i = 0; i < n && i < 64; ++i) {
        PROCESS_HEAP_ENTRY e{};
        if (!HeapLock(heaps[i])) {
            continue;
        }
        while (HeapWalk(heaps[i], &e)) {
            if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
                total += e.cbData;
            }
        }
        HeapUnlock(heaps[i]);
    }
    return total;
}

long long privateBytes() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(),
                              reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters)) {
        return 0;
    }
    return (long long)(counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage);
}

Usage usage() {
    Usage u{};
    u.privateBytes = privateBytes();
    u.heapBytes = heapBytes();
    GetProcessHandleCount(GetCurrentProcess(), &u.reportedHandles);
    u.handles = u.reportedHandles != 0 ? long(u.reportedHandles) : listedHandles();
    return u;
}

// Every process of a scenario reaches this point before any goes on. Process 0 waits for the
// others to arrive, then lets them all go. Returns false when that does not happen within 60 s.
bool meet(const char* point, int process, int processes) {
    wchar_t name[96];
    swprintf(name, 96, L"Local\\orvane-e2e-%hs-arrived", point);
    HANDLE arrived = CreateSemaphoreW(nullptr, 0, processes, name);
    swprintf(name, 96, L"Local\\orvane-e2e-%hs-go", point);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, name);
    bool ok = arrived != nullptr && go != nullptr;
    if (ok && process == 0) {
        for (int i = 1; ok && i < processes; ++i) {
            ok = WaitForSingleObject(arrived, 60000) == WAIT_OBJECT_0;
        }
        ok = ok && SetEvent(go);
    } else if (ok) {
        ok = ReleaseSemaphore(arrived, 1, nullptr) &&
             WaitForSingleObject(go, 60000) == WAIT_OBJECT_0;
    }
    if (arrived != nullptr) {
        CloseHandle(arrived);
    }
    if (go != nullptr) {
        CloseHandle(go);
    }
    return ok;
}

// Each process tells process 0 how many of its calls' replies came late (all excused), and how
// many of them as stranded or late, in a file beside the instrument's log, before they all meet
// at the end: the caps are per run, whatever the number of processes.
struct LateCounts {
    int excused, stranded, late;
};

void writeLateCount(const char* logPath, int process, LateCounts c) {
    char file[600];
    snprintf(file, sizeof file, "%s.p%d.late", logPath, process);
    if (FILE* f = fopen(file, "w")) {
        fprintf(f, "%d %d %d\n", c.excused, c.stranded, c.late);
        fclose(f);
    }
}

LateCounts readLateCount(const char* logPath, int process) {
    char file[600];
    snprintf(file, sizeof file, "%s.p%d.late", logPath, process);
    LateCounts c{};
    if (FILE* f = fopen(file, "r")) {
        if (fscanf(f, "%d %d %d", &c.excused, &c.stranded, &c.late) != 3) {
            c = LateCounts{};
        }
        fclose(f);
    }
    return c;
}

// Process 0's check of the caps over every process of the run.
void checkRunCaps(const char* logPath, int processes) {
    int stranded = 0, late = 0;
    for (int p = 0; p < processes; ++p) {
        LateCounts c = readLateCount(logPath, p);
        stranded += c.stranded;
        late += c.late;
    }
    char capped[96] = "";
    check(excusesWithinCaps(stranded, late, capped, sizeof capped),
          "over the %d processes, at most %d stranded reply and %d late in the run (%d and %d)%s%s",
          processes, kMaxStrandedPerRun, kMaxLatePerRun, stranded, late,
          capped[0] != '\0' ? ": " : "", capped);
}

// How many of a worker's calls are readings and LED calls.
void callMix(int thread, int calls, int* readings, int* leds) {
    for (int k = 0; k < calls; ++k) {
        (isLedCall(thread, k) ? *leds : *readings) += 1;
    }
}

// The paths Wine's HID bus lists for the instrument over the soak, each with the time it was
// first seen.
// The watcher also samples the private bytes once a second, against the calls made so far.
struct PathsSeen {
    volatile LONG stop;
    HANDLE watching; // set once the watcher has made its first look
    HANDLE idle;     // set once the watcher has stopped looking
    HANDLE exit;
    int count;
    wchar_t path[kMaxLoggedPlugs][kMaxPath];
    double firstSeenWall[kMaxLoggedPlugs];
    Witness witness[kMaxWitnessedPaths]; // one on each path, from when it was first seen
    const CallLog* calls;
    int samples;
    int sampleCalls[256];
    long long sampleBytes[256];
    long long sampleHeap[256];
};

// Adds the instrument paths listed now that have not been seen before.
void notePaths(PathsSeen* seen) {
    InstrumentPaths found = findInstruments();
    double now = wallMs();
    for (int i = 0; i < found.count; ++i) {
        bool known = false;
        for (int j = 0; j < seen->count && !known; ++j) {
            known = wcscmp(seen->path[j], found.path[i]) == 0;
        }
        if (!known && seen->count < kMaxLoggedPlugs) {
            wcscpy(seen->path[seen->count], found.path[i]);
            seen->firstSeenWall[seen->count] = now;
            if (seen->count < kMaxWitnessedPaths) {
                assignWitness(&seen->witness[seen->count], found.path[i]);
            }
            ++seen->count;
        }
    }
}

DWORD WINAPI watcherMain(void* p) {
    PathsSeen& seen = *static_cast<PathsSeen*>(p);
    double nextSample = 0;
    notePaths(&seen);
    privateBytes();
    heapBytes();
    SetEvent(seen.watching);
    while (!seen.stop) {
        if (wallMs() >= nextSample && seen.samples < 256) {
            seen.sampleCalls[seen.samples] = int(seen.calls->count);
            seen.sampleBytes[seen.samples] = privateBytes();
            seen.sampleHeap[seen.samples] = heapBytes();
            ++seen.samples;
            nextSample = wallMs() + 1000.0;
        }
        notePaths(&seen);
        Sleep(50);
    }
    SetEvent(seen.idle);
    WaitForSingleObject(seen.exit, INFINITE);
    return 0;
}

// One device the instrument made during the run, on the wall clock.
struct Plug {
    double made;
    double gone;           // kNever: still there at the end
    double firstUsedBegan; // the start of the first call to succeed after it was made, or kNever
    bool reached;          // a call succeeded after it was made, and a request reached it
};

int plugsOf(const InstrumentLog& il, const CallLog& log, Plug* plugs) {
    int n = il.creates < kMaxLoggedPlugs ? il.creates : kMaxLoggedPlugs;
    for (int k = 0; k < n; ++k) {
        Plug& p = plugs[k];
        p.made = il.wallAtZero + il.createMs[k];
        p.gone = k < il.destroys ? il.wallAtZero + il.destroyMs[k] : kNever;
        p.firstUsedBegan = kNever;
        double firstEnd = kNever;
        for (int i = 0; i < log.count && i < kMaxCalls; ++i) {
            const CallRecord& r = log.records[i];
            bool success = r.outcome == Outcome::value || r.outcome == Outcome::ledDone;
            if (success && r.endWall > p.made && r.endWall < firstEnd) {
                firstEnd = r.endWall;
                p.firstUsedBegan = r.startWall;
            }
        }
        bool request = false;
        double goneMs = k < il.destroys ? il.destroyMs[k] : kNever;
        for (int i = 0; i < il.count && !request; ++i) {
            request = il.reports[i].ms > il.createMs[k] && il.reports[i].ms < goneMs;
        }
        p.reached = firstEnd < kNever && request;
    }
    return n;
}

// The device present when the call [began, ended] began, or -1.
int deviceAt(const CallRecord& r, const Plug* plugs, int n) {
    for (int k = 0; k < n; ++k) {
        if (plugs[k].made <= r.startWall && r.startWall < plugs[k].gone) {
            return k;
        }
    }
    return -1;
}

// What explains a not-found reply in the call [began, ended], or Excuse::none. `witnesses` holds
// one per device, in order, or is null. `notYetUsed` counts, per device, the calls already
// excused as made before any call had used it.
Excuse excuseFor(const CallRecord& r, const InstrumentLog& il, const Plug* plugs, int n,
                 const Witness* witnesses, int* notYetUsed) {
    // Away: before the first device, or between a device's going and the next one's coming.
    bool away = n == 0 || r.startWall < plugs[0].made;
    for (int k = 0; k < n && !away; ++k) {
        double back = k + 1 < n ? plugs[k + 1].made : kNever;
        away = plugs[k].gone < kNever && r.startWall <= back && r.endWall >= plugs[k].gone;
    }
    if (away) {
        return Excuse::away;
    }
    int k = deviceAt(r, plugs, n);
    if (k < 0) {
        return Excuse::none;
    }
    const Witness* w = witnesses != nullptr ? &witnesses[k] : nullptr;
    // Not yet used, and nothing yet through to it: Wine lists a new device a while before
    // writes reach it, and a call that begins then can only give up. Once a request of any call
    // has reached the device before this one ended, it worked.
    bool reached = false;
    for (int i = 0; i < il.count && i < kMaxLoggedReports && !reached; ++i) {
        double at = il.wallAtZero + il.reports[i].ms;
        reached = at >= plugs[k].made && at <= r.endWall;
    }
    if (r.startWall < plugs[k].firstUsedBegan && !reached &&
        notYetUsed[k] < kMaxNotYetUsedPerDevice) {
        ++notYetUsed[k];
        return Excuse::notYetUsed;
    }
    if (w == nullptr) {
        return Excuse::none;
    }
    NotFoundJudgement j = judgeCall(*w, il, r.startWall, r.endWall);
    if (j.why == NotFoundWhy::stranded) {
        return Excuse::stranded;
    }
    if (countsAsLate(j)) {
        return Excuse::late;
    }
    return excused(j) ? Excuse::unanswered : Excuse::none;
}

// Whether the last device the instrument made has been reached by a call, so the run may end:
// false while the instrument is away and will come back.
bool lastDeviceReached(const ScenarioRun& run, const CallLog& log, InstrumentLog* il) {
    readInstrumentLog(run.logPath, il);
    if (il->creates == 0 || (il->destroys >= il->creates && run.scenario->replugEvery != 0)) {
        return false;
    }
    static Plug plugs[kMaxLoggedPlugs];
    int n = plugsOf(*il, log, plugs);
    return n > 0 && (plugs[n - 1].reached || plugs[n - 1].gone < kNever);
}

} // namespace

void concurrentThreads(const ScenarioRun& run) {
    const Scenario& s = *run.scenario;
    const char* value = s.readings[0].reply;
    // The first named object a process makes leaves it a handle for the session's object
    // directory, kept for good; the DLL's calls then make one, so make it before the count.
    CloseHandle(CreateEventW(nullptr, TRUE, FALSE, L"Local\\orvane-e2e-directory"));
    InstrumentPaths present = findInstruments();
    Witness* witness = new Witness{};
    if (present.count == 1) {
        startWitness(witness, present.path[0]);
    }
    Usage before = usage();
    CallLog* log = new CallLog{};
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Worker workers[2];
    HANDLE threads[2];
    for (int t = 0; t < 2; ++t) {
        int share = s.calls / 2 + (t < s.calls % 2);
        workers[t] = Worker{&run, t, share, value, false, go, nullptr, nullptr, log};
        threads[t] = CreateThread(nullptr, 0, workerMain, &workers[t], 0, nullptr);
    }
    double start = clockMs();
    SetEvent(go);
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    double ms = clockMs() - start;
    for (HANDLE h : threads) {
        CloseHandle(h);
    }
    CloseHandle(go);
    excuseLateReplies(log, run.logPath, *witness);
    Tally t = tally(*log);
    note("%d calls from two threads at once in %.0f ms", int(log->count), ms);
    checkReplies(t, *log, value);
    checkConversations(run.logPath, t.readings, t.leds, t.readingsLate + t.ledsLate);
    stopWitness(witness);
    Usage after = usage();
    endWitness(witness);
    delete witness;
    // A leak is growth; a handle Wine lets go of meanwhile is none.
    check(before.handles > 0 && after.handles > 0 && after.handles <= before.handles,
          "nothing is left open: %ld handles before the threads, %ld after, no more "
          "(GetProcessHandleCount %lu and %lu)",
          before.handles, after.handles, before.reportedHandles, after.reportedHandles);
    delete log;
}

void concurrentProcesses(const ScenarioRun& run) {
    const Scenario& s = *run.scenario;
    const char* value = s.readings[0].reply;
    CallLog* log = new CallLog{};
    Worker w{&run, run.process, s.calls, value, false, nullptr, nullptr, nullptr, log};
    note("process %d of %d", run.process + 1, s.processes);
    InstrumentPaths present = findInstruments();
    Witness* witness = new Witness{};
    if (present.count == 1) {
        startWitness(witness, present.path[0]);
    }
    if (!check(meet("start", run.process, s.processes), "the %d processes start together",
               s.processes)) {
        endWitness(witness);
        delete witness;
        delete log;
        return;
    }
    double start = clockMs();
    makeCalls(w);
    double ms = clockMs() - start;
    endWitness(witness);
    excuseLateReplies(log, run.logPath, *witness);
    delete witness;
    Tally t = tally(*log);
    writeLateCount(run.logPath, run.process,
                   LateCounts{t.readingsLate + t.ledsLate, t.stranded, t.late});
    bool together = meet("end", run.process, s.processes);
    note("%d calls in %.0f ms while the other process called too", int(log->count), ms);
    checkReplies(t, *log, value);
    if (check(together, "the %d processes have all made their calls", s.processes) &&
        run.process == 0) {
        int readings = 0, leds = 0, late = 0;
        for (int p = 0; p < s.processes; ++p) {
            callMix(p, s.calls, &readings, &leds);
            late += readLateCount(run.logPath, p).excused;
        }
        checkConversations(run.logPath, readings, leds, late);
        checkRunCaps(run.logPath, s.processes);
    }
    delete log;
}

namespace {

// Hold i of `count`: asked for by process i % processes before its call `call` (from 0), on the
// `nth` reply of `command` from then on: the next sample reply, or the first, second or third
// info-block reply. The holds are spread evenly over all the processes' calls, so each process
// calls back to back between them, and they fall on each of a reading's four requests
// (kHeldRequests), the sample read most: an info-block read that gives up is followed by the
// retry's pause, during which a held reply mostly meets no read handle of the DLL's, whereas the
// call after a sample read that gave up opens its handles at once. With two processes each holds
// both kinds. (Every N-th reply would not do: a held reply cuts its call short, so the next N-th
// falls on the same request again.)
struct HeldRequest {
    int nth;
    const char* command;
};

struct PlannedHold {
    int process;
    int call;
    HeldRequest request;
};

constexpr HeldRequest kHeldRequests[] = {{1, "sample"}, {1, "info"}, {2, "info"},
                                         {1, "sample"}, {3, "info"}, {1, "sample"}};

// A call's reply for messages: the not-found text by name, anything else quoted.
const char* replyText(const CallRecord& r, char* text, size_t size) {
    if (r.outcome == Outcome::notFound) {
        return "not found";
    }
    snprintf(text, size, "\"%s\"", r.reply);
    return text;
}

PlannedHold plannedHold(int i, int count, int calls, int processes) {
    int at = (2 * i + 1) * calls * processes / (2 * count);
    return PlannedHold{i % processes, at / processes, kHeldRequests[i % std::size(kHeldRequests)]};
}

// How many of the replies held back have gone out, reading the log again into `il` until all
// `count` have, within 30 s: the last may still be on its way when the calls end.
int heldSent(const char* logPath, int count, InstrumentLog* il) {
    double end = clockMs() + 30000.0;
    for (;;) {
        readInstrumentLog(logPath, il);
        int sent = 0;
        for (int j = 0; j < il->holds && j < kMaxLoggedHolds; ++j) {
            sent += il->reports[il->heldRequest[j]].answered;
        }
        if ((il->holds >= count && sent == il->holds) || clockMs() >= end) {
            return sent;
        }
        Sleep(50);
    }
}

// The instrument held back the replies asked for, among them info-block and sample replies, and
// sent each out no sooner than asked.
void checkHolds(const ScenarioRun& run, InstrumentLog* il) {
    const Scenario& s = *run.scenario;
    int sent = heldSent(run.logPath, s.heldReplies, il);
    int info = 0, sample = 0, early = 0;
    for (int j = 0; j < il->holds && j < kMaxLoggedHolds; ++j) {
        const LoggedReport& q = il->reports[il->heldRequest[j]];
        info += q.bytes[1] == kInfoSerial[0];
        sample += q.bytes[1] == kSampleRead[0];
        early += q.answered && q.answeredMs - q.ms < s.heldMs;
        note("held reply %d: to %s, sent %.0f ms after the request", j + 1, requestName(q),
             q.answered ? q.answeredMs - q.ms : -1.0);
    }
    check(il->holds == s.heldReplies && sent == il->holds && early == 0 && info > 0 && sample > 0,
          "the instrument held back %d replies by %d ms, as asked (%d held, %d of them info-block "
          "and %d sample replies; %d sent, %d sooner than asked)",
          s.heldReplies, s.heldMs, il->holds, info, sample, sent, early);
}

} // namespace

void heldReplies(const ScenarioRun& run) {
    const Scenario& s = *run.scenario;
    const char* value = s.readings[0].reply;
    CallLog* log = new CallLog{};
    Worker w{&run, run.process, s.calls, value, false, nullptr, nullptr, nullptr, log};
    if (s.processes > 1) {
        note("process %d of %d", run.process + 1, s.processes);
    }
    InstrumentPaths present = findInstruments();
    Witness* witness = new Witness{};
    if (present.count == 1) {
        startWitness(witness, present.path[0]);
    }
    if (s.processes > 1 && !check(meet("start", run.process, s.processes),
                                  "the %d processes start together", s.processes)) {
        endWitness(witness);
        delete witness;
        delete log;
        return;
    }
    // Back to back: the call after a held reply begins as soon as the one before has replied,
    // while that reply is still on its way.
    double start = clockMs();
    for (int k = 0; k < s.calls; ++k) {
        for (int i = run.process; i < s.heldReplies; i += s.processes) {
            PlannedHold h = plannedHold(i, s.heldReplies, s.calls, s.processes);
            char word[48];
            snprintf(word, sizeof word, "%s %d %d %s", kRequestHold, h.request.nth, s.heldMs,
                     h.request.command);
            if (h.call == k && !askInstrument(run.logPath, word)) {
                k = s.calls;
            }
        }
        if (k < s.calls) {
            callOnce(w, false);
        }
    }
    double ms = clockMs() - start;
    endWitness(witness);
    note("%d calls in %.1f s%s; the stack answered %ld attribute queries of the witness, the "
         "slowest in %.0f ms",
         int(log->count), ms / 1000.0, s.processes > 1 ? " while the other process called too" : "",
         witness->pulses, witness->longestPulseMs);

    InstrumentLog* il = new InstrumentLog;
    heldSent(run.logPath, 0, il);
    checkWitnessKeptUp(*witness, *il, 0, "the witness");
    int right = 0, notFound = 0, wrong = 0, withHold = 0, late = 0, stranded = 0, unexplained = 0;
    int beyondBound = 0; // wrong values made from a held reply the stack brought too late to drop
    for (int i = 0; i < log->count && i < kMaxCalls; ++i) {
        CallRecord& r = log->records[i];
        // The reply held back whose request reached the instrument during this call.
        const LoggedReport* heldHere = nullptr;
        for (int j = 0; j < il->holds && j < kMaxLoggedHolds; ++j) {
            const LoggedReport& q = il->reports[il->heldRequest[j]];
            double asked = il->wallAtZero + q.ms;
            if (asked >= r.startWall && asked <= r.endWall) {
                heldHere = &q;
            }
        }
        char why[200] = "";
        if (r.outcome == Outcome::value) {
            ++right;
        } else if (r.outcome == Outcome::notFound) {
            ++notFound;
            NotFoundJudgement j =
                heldHere != nullptr
                    ? NotFoundJudgement{NotFoundWhy::held, -1, 0, 0, -1}
                    : judgeCall(*witness, *il, r.startWall, r.endWall, why, sizeof why);
            if (j.why == NotFoundWhy::held) {
                ++withHold;
            } else if (j.why == NotFoundWhy::stranded) {
                ++stranded;
                note("call %d: %s", i, why);
            } else if (excused(j)) {
                ++late;
                note("call %d: %s", i, why);
            } else {
                ++unexplained;
                note("call %d: not found in %.0f ms, with no reply held back during it: %s", i,
                     r.endWall - r.startWall, why);
            }
        } else {
            ++wrong;
            note("call %d:", i);
            bool beyond = wrongWasTheStacks(r, *witness, *il);
            beyondBound += beyond;
            late += beyond;
        }
        if (heldHere != nullptr) {
            char mine[80], nextText[80];
            const char* next = i + 1 < log->count
                                   ? replyText(log->records[i + 1], nextText, sizeof nextText)
                                   : "(none)";
            note("call %d, during which the reply to %s was held back%s: %s; the call after it: "
                 "%s",
                 i, requestName(*heldHere),
                 s.processes > 1 ? " (in it, or in the other process's call it waited for)" : "",
                 replyText(r, mine, sizeof mine), next);
        }
    }
    int calls = int(log->count);
    check(wrong == beyondBound && right + notFound + wrong == s.calls,
          "every reply is the instrument's value %s or the not-found text, with replies held "
          "back %d ms: %d right, %d not found, %d wrong, of %d calls (wrong is right only after a "
          "reply that reached this process during that call %.0f ms or more after its request, "
          "past the DLL's wait for it: %d)",
          value, s.heldMs, right, notFound, wrong, s.calls, kReplyRuleMs - kPostedBeforeAnswerMs,
          beyondBound);
    check(unexplained == 0,
          "each not-found reply came from a call during which the instrument held a reply back "
          "(%d), or whose read the stack let run out (%d late, %d stranded): %d from neither",
          withHold, late, stranded, unexplained);
    char capped[96] = "";
    check(excusesWithinCaps(stranded, late, capped, sizeof capped),
          "of the %d calls, at most %d lost a reply that the instrument sent in time to a read "
          "that Wine's HID class queued beside it, and at most %d had their own reply, or the "
          "reply a wrong value was made from, late or never delivered (%d and %d)%s%s",
          calls, kMaxStrandedPerRun, kMaxLatePerRun, stranded, late, capped[0] != '\0' ? ": " : "",
          capped);
    if (s.processes > 1) {
        writeLateCount(run.logPath, run.process, LateCounts{late + stranded, stranded, late});
    }
    bool together =
        s.processes == 1 || check(meet("end", run.process, s.processes),
                                  "the %d processes have all made their calls", s.processes);
    if (together && run.process == 0) {
        checkHolds(run, il);
        if (s.processes > 1) {
            checkRunCaps(run.logPath, s.processes);
        }
    }
    delete il;
    delete witness;
    delete log;
}

void soak(const ScenarioRun& run) {
    const Scenario& s = *run.scenario;
    const char* value = s.readings[0].reply;
    CallLog* log = new CallLog{};
    PathsSeen* seen = new PathsSeen{};
    seen->calls = log;
    seen->idle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    seen->watching = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE exit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    seen->exit = exit;
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Worker workers[2];
    HANDLE done[2], ready[3], threads[3];
    for (int t = 0; t < 2; ++t) {
        done[t] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ready[t] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        int share = s.calls / 2 + (t < s.calls % 2);
        workers[t] = Worker{&run, t, share, value, true, go, done[t], exit, log, ready[t]};
        threads[t] = CreateThread(nullptr, 0, workerMain, &workers[t], 0, nullptr);
    }
    for (Witness& w : seen->witness) {
        prepareWitness(&w);
    }
    threads[2] = CreateThread(nullptr, 0, watcherMain, seen, 0, nullptr);
    ready[2] = seen->watching;

    // Every thread of the run, and every block this procedure reads the log into, exists from
    // here on, so the figures compare like with like.
    InstrumentLog* il = new InstrumentLog;
    readInstrumentLog(run.logPath, il); // its pages are in use from here on
    WaitForMultipleObjects(3, ready, TRUE, 60000);
    HostCall first = callOrvane(*run.dll, "readLuminance");
    check(replied(first, value), "the first call replies the instrument's value %s", value);
    Usage before = usage();
    double runStart = wallMs();
    SetEvent(go);
    WaitForMultipleObjects(2, done, TRUE, INFINITE);
    double callsEnd = wallMs();

    // The run ends once the last device the instrument made has been reached: while it is away
    // or not yet reached, this thread goes on calling, as a host would.
    Worker last{&run, 2, 0, value, true, nullptr, nullptr, nullptr, log};
    double bound = clockMs() + kLastDeviceBoundMs;
    int extra = 0;
    bool reachedLast = lastDeviceReached(run, *log, il);
    while (!reachedLast && clockMs() < bound && log->count < kMaxCalls) {
        callOnce(last, false);
        ++extra;
        reachedLast = lastDeviceReached(run, *log, il);
    }
    double runEnd = wallMs();
    InterlockedExchange(&seen->stop, 1);
    WaitForSingleObject(seen->idle, 10000);
    notePaths(seen); // the last look, after the last call
    for (Witness& w : seen->witness) {
        stopWitness(&w);
    }
    Usage after = usage();
    for (Witness& w : seen->witness) {
        endWitness(&w);
    }
    SetEvent(exit);
    WaitForMultipleObjects(3, threads, TRUE, INFINITE);
    for (HANDLE h : threads) {
        CloseHandle(h);
    }
    for (HANDLE h : done) {
        CloseHandle(h);
    }
    for (HANDLE h : ready) {
        CloseHandle(h);
    }
    CloseHandle(go);
    CloseHandle(exit);
    CloseHandle(seen->idle);

    readInstrumentLog(run.logPath, il);
    static Plug plugs[kMaxLoggedPlugs];
    int plugCount = plugsOf(*il, *log, plugs);
    int excused[kExcuses] = {};
    int shown = 0;
    const Witness* witnesses =
        seen->count == plugCount && plugCount <= kMaxWitnessedPaths ? seen->witness : nullptr;
    for (int k = 0; witnesses != nullptr && k < plugCount; ++k) {
        char what[48];
        snprintf(what, sizeof what, "the witness of device %d", k + 1);
        checkWitnessKeptUp(witnesses[k], *il, plugs[k].gone < kNever ? plugs[k].gone : 0, what);
    }
    static int notYetUsed[kMaxLoggedPlugs];
    memset(notYetUsed, 0, sizeof notYetUsed);
    for (int i = 0; i < log->count && i < kMaxCalls; ++i) {
        CallRecord& r = log->records[i];
        if (r.outcome == Outcome::wrong) {
            int k = deviceAt(r, plugs, plugCount);
            r.excuse = witnesses != nullptr && k >= 0 &&
                               wrongWasTheStacks(r, witnesses[k], *il,
                                                 plugs[k].gone < kNever ? plugs[k].gone : 0)
                           ? Excuse::late
                           : Excuse::none;
            continue;
        }
        if (r.outcome != Outcome::notFound) {
            continue;
        }
        r.excuse = excuseFor(r, *il, plugs, plugCount, witnesses, notYetUsed);
        ++excused[int(r.excuse)];
        if (r.excuse == Excuse::none) {
            r.outcome = Outcome::wrong;
            if (++shown <= 4) {
                int k = deviceAt(r, plugs, plugCount);
                char why[200] = "no witness";
                if (witnesses != nullptr && k >= 0) {
                    judgeCall(witnesses[k], *il, r.startWall, r.endWall, why, sizeof why);
                }
                note("not found while the instrument was there and used by a call: thread %d, "
                     "%s from %.0f to %.0f ms into the run: %s",
                     r.thread, r.led ? "lightLED" : "readLuminance", r.startWall - runStart,
                     r.endWall - runStart, why);
            }
        }
    }
    char made[32], gone[32], used[32];
    for (int k = 0; k < plugCount; ++k) {
        note("device %d: made at %s, first used by a call begun at %s, gone at %s", k + 1,
             momentText(plugs[k].made, runStart, made, sizeof made),
             momentText(plugs[k].firstUsedBegan, runStart, used, sizeof used),
             momentText(plugs[k].gone, runStart, gone, sizeof gone));
    }
    Tally t = tally(*log);
    int calls = int(log->count);
    note("%d calls in %.1f s from two threads, then %d more until the last device was reached "
         "(%.1f s): %d readings, %d LED calls; %d unplugs, %d paths listed; %d reports reached the "
         "instrument",
         calls - extra, (callsEnd - runStart) / 1000.0, extra, (runEnd - callsEnd) / 1000.0,
         t.readings, t.leds, il->destroys, seen->count, il->count);
    note("replies: %d the value, %d LED success, %d not found (%d with the instrument away, %d "
         "with its device not yet used, %d with a request unanswered, %d with a read the stack let "
         "run out, %d with a stranded reply), %d "
         "wrong (%d of them not found)",
         t.readingsRight, t.ledsRight, t.notFound, excused[int(Excuse::away)],
         excused[int(Excuse::notYetUsed)], excused[int(Excuse::unanswered)],
         excused[int(Excuse::late)], excused[int(Excuse::stranded)], t.wrong,
         excused[int(Excuse::none)]);
    check(calls == s.calls + extra, "all %d calls were made, and %d more after them (%d)", s.calls,
          extra, calls);
    check(il->destroys >= 1, "the instrument was unplugged during the run (%d times)",
          il->destroys);
    check(reachedLast,
          "the run ended once the last device made had been reached by a call (%d calls after "
          "the run's, %.1f s, bound %.0f s)",
          extra, (runEnd - callsEnd) / 1000.0, kLastDeviceBoundMs / 1000.0);
    check(t.wrong == 0,
          "every reply is the value %s, the LED success text, or the not-found text from a call "
          "during which the instrument was away, its device then present not yet used by any "
          "call, a request it received went unanswered, or the stack let the DLL's read run out "
          "(a reply that reached this process later than the DLL's read timeout, a stall of "
          "half of it, or a stranded reply) (%d wrong)",
          value, t.wrong);
    noteWrongCalls(*log, [](const CallRecord& r) { return r.outcome == Outcome::wrong; });
    checkStranded(t);

    int reached = 0;
    for (int k = 0; k < plugCount; ++k) {
        reached += plugs[k].reached;
    }
    check(seen->count >= plugCount && reached == plugCount,
          "each device made during the run was listed on a path of its own and reached by a "
          "call (%d made, %d paths listed, %d reached)",
          plugCount, seen->count, reached);

    char trace[4096];
    int n = 0;
    for (int i = 0; i < seen->samples && n < int(sizeof trace) - 32; ++i) {
        n += snprintf(trace + n, sizeof trace - n, " %d:%lld/%lld", seen->sampleCalls[i],
                      seen->sampleBytes[i] / 1024, seen->sampleHeap[i] / 1024);
    }
    note("private KB / heap KB in use by calls made, once a second:%s", trace);
    note("after the first call and after the run: handle count %ld and %ld (GetProcessHandleCount "
         "%lu and %lu), private bytes %lld and %lld, heap bytes in use %lld and %lld",
         before.handles, after.handles, before.reportedHandles, after.reportedHandles,
         before.privateBytes, after.privateBytes, before.heapBytes, after.heapBytes);
    long handleChange = after.handles - before.handles;
    check(before.handles > 0 && after.handles > 0 && handleChange <= kHandleMargin,
          "the handle count after the run has grown by at most %ld since the first call (%+ld)",
          kHandleMargin, handleChange);
    long long byteChange = after.privateBytes - before.privateBytes;
    check(before.privateBytes > 0 && byteChange <= kPrivateBytesMargin,
          "private bytes after the run have grown by at most %lld KB since the first call (%+lld "
          "KB)",
          kPrivateBytesMargin / 1024, byteChange / 1024);
    long long heapChange = after.heapBytes - before.heapBytes;
    check(before.heapBytes > 0 && heapChange <= kHeapBytesMargin,
          "heap bytes in use after the run have grown by at most %lld KB since the first call "
          "(%+lld bytes)",
          kHeapBytesMargin / 1024, heapChange);
    delete il;
    delete seen;
    delete log;
}
