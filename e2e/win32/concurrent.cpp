#include "concurrent.h"

#include "check.h"
#include "expected.h"
#include "hid_direct.h"
#include "instrument_log.h"

#include "win32_api.h"

#include <psapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

// How far the process's figures may move over the soak. Private bytes (on Wine: resident
// anonymous memory) have risen once in a run by about 190 KB outside the heaps; the heaps' bytes
// in use move by a few KB, so a leak of a reply per call shows there.
constexpr long kHandleMargin = 4;
constexpr long long kPrivateBytesMargin = 256 * 1024;
constexpr long long kHeapBytesMargin = 16 * 1024;

// After an unplug, not-found replies are right until Wine lists the device on its new path, and
// for this long after that: a call that began just before then may still be retrying.
constexpr double kListedMarginMs = 1000.0;

// The wall clock in milliseconds since 1970. The instrument's log is placed on the same clock,
// since Wine's system time is the guest kernel's.
double wallMs() {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    ULARGE_INTEGER t;
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    return double(t.QuadPart - 116444736000000000ULL) / 10000.0;
}

enum class Outcome { value, ledDone, notFound, wrong };

struct CallRecord {
    int thread;
    bool led; // lightLED, else readLuminance
    Outcome outcome;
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
};

void makeCalls(const Worker& w) {
    for (int k = 0; k < w.calls; ++k) {
        bool led = isLedCall(w.thread, k);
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
            r = CallRecord{w.thread, led, o, start, end, {}};
            snprintf(r.reply, sizeof r.reply, "%s", c.replyNull ? "(null)" : c.reply);
        }
        if (o == Outcome::notFound && w.pauseOnNotFound) {
            Sleep(200);
        }
    }
}

DWORD WINAPI workerMain(void* p) {
    const Worker& w = *static_cast<const Worker*>(p);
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
    int readings, readingsRight;
    int leds, ledsRight;
    int notFound, wrong;
};

Tally tally(const CallLog& log) {
    Tally t{};
    for (int i = 0; i < log.count && i < kMaxCalls; ++i) {
        const CallRecord& r = log.records[i];
        (r.led ? t.leds : t.readings) += 1;
        t.readingsRight += r.outcome == Outcome::value;
        t.ledsRight += r.outcome == Outcome::ledDone;
        t.notFound += r.outcome == Outcome::notFound;
        t.wrong += r.outcome == Outcome::wrong;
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

void checkReplies(const Tally& t, const CallLog& log, const char* value) {
    check(t.readingsRight == t.readings,
          "every reading is the instrument's value %s: %d right out of %d", value, t.readingsRight,
          t.readings);
    check(t.ledsRight == t.leds, "every lightLED call succeeds: %d right out of %d", t.ledsRight,
          t.leds);
    noteWrongCalls(log, [](const CallRecord& r) {
        return r.outcome != Outcome::value && r.outcome != Outcome::ledDone;
    });
}

// The instrument's received reports taken apart into whole conversations, in order: a
// reading's four requests, or the LED's two writes.
struct Conversations {
    int readings;
    int leds;
    int brokenAt; // the first report that neither begins nor continues one, or -1
};

Conversations conversations(const InstrumentLog& log) {
    Conversations c{0, 0, -1};
    const LoggedReport* r = log.reports;
    int i = 0;
    while (i < log.count) {
        if (i + 4 <= log.count && isRequest(r[i], kInfoSerial, 4) &&
            isRequest(r[i + 1], kInfoName, 4) && isRequest(r[i + 2], kInfoCalibration, 4) &&
            isRequest(r[i + 3], kSampleRead, 1)) {
            ++c.readings;
            i += 4;
        } else if (i + 2 <= log.count && isRequest(r[i], kLedOn, 2) &&
                   isRequest(r[i + 1], kLedOff, 2)) {
            ++c.leds;
            i += 2;
        } else {
            c.brokenAt = i;
            break;
        }
    }
    return c;
}

// Reads the instrument's log once it holds `reports` received reports, or after 3 s: the last
// write completes for the host a moment before the instrument has logged it.
void readLogOf(const char* path, int reports, InstrumentLog* log) {
    double end = clockMs() + 3000.0;
    readInstrumentLog(path, log);
    while (log->count < reports && clockMs() < end) {
        Sleep(50);
        readInstrumentLog(path, log);
    }
}

// The instrument received exactly these calls' conversations, none interleaved with another.
void checkConversations(const char* logPath, int readings, int leds) {
    InstrumentLog* log = new InstrumentLog;
    readLogOf(logPath, 4 * readings + 2 * leds, log);
    Conversations c = conversations(*log);
    check(c.brokenAt < 0 && c.readings == readings && c.leds == leds,
          "the instrument received whole conversations, one after another: %d readings and %d "
          "LED sequences (%d and %d expected, %d reports)",
          c.readings, c.leds, readings, leds, log->count);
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
    HANDLE idle; // set once the watcher has stopped looking
    HANDLE exit;
    int count;
    wchar_t path[kMaxLoggedPlugs][kMaxPath];
    double firstSeenWall[kMaxLoggedPlugs];
    const CallLog* calls;
    int samples;
    int sampleCalls[256];
    long long sampleBytes[256];
    long long sampleHeap[256];
};

DWORD WINAPI watcherMain(void* p) {
    PathsSeen& seen = *static_cast<PathsSeen*>(p);
    double nextSample = 0;
    while (!seen.stop) {
        if (wallMs() >= nextSample && seen.samples < 256) {
            seen.sampleCalls[seen.samples] = int(seen.calls->count);
            seen.sampleBytes[seen.samples] = privateBytes();
            seen.sampleHeap[seen.samples] = heapBytes();
            ++seen.samples;
            nextSample = wallMs() + 1000.0;
        }
        InstrumentPaths found = findInstruments();
        double now = wallMs();
        for (int i = 0; i < found.count; ++i) {
            bool known = false;
            for (int j = 0; j < seen.count && !known; ++j) {
                known = wcscmp(seen.path[j], found.path[i]) == 0;
            }
            if (!known && seen.count < kMaxLoggedPlugs) {
                wcscpy(seen.path[seen.count], found.path[i]);
                seen.firstSeenWall[seen.count] = now;
                ++seen.count;
            }
        }
        Sleep(50);
    }
    SetEvent(seen.idle);
    WaitForSingleObject(seen.exit, INFINITE);
    return 0;
}

// Where a not-found reply that no unplug explains fell, against the unplugs' windows.
void noteAwayFromUnplugs(const CallRecord& r, double runStart, const double* windowStart,
                         const double* windowEnd, int unplugs) {
    note("not found away from any unplug: thread %d, %s from %.0f to %.0f ms into the run",
         r.thread, r.led ? "lightLED" : "readLuminance", r.startWall - runStart,
         r.endWall - runStart);
    for (int k = 0; k < unplugs; ++k) {
        note("  unplug %d: window %.0f to %.0f ms", k + 1, windowStart[k] - runStart,
             windowEnd[k] - runStart);
    }
}

} // namespace

void concurrentThreads(const ScenarioRun& run) {
    const Scenario& s = *run.scenario;
    const char* value = s.readings[0].reply;
    // The first named object a process makes leaves it a handle for the session's object
    // directory, kept for good; the DLL's calls then make one, so make it before the count.
    CloseHandle(CreateEventW(nullptr, TRUE, FALSE, L"Local\\orvane-e2e-directory"));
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
    Tally t = tally(*log);
    note("%d calls from two threads at once in %.0f ms", int(log->count), ms);
    checkReplies(t, *log, value);
    checkConversations(run.logPath, t.readings, t.leds);
    Usage after = usage();
    check(before.handles > 0 && after.handles == before.handles,
          "nothing is left open: %ld handles before the threads, %ld after (GetProcessHandleCount "
          "%lu and %lu)",
          before.handles, after.handles, before.reportedHandles, after.reportedHandles);
    delete log;
}

void concurrentProcesses(const ScenarioRun& run) {
    const Scenario& s = *run.scenario;
    const char* value = s.readings[0].reply;
    CallLog* log = new CallLog{};
    Worker w{&run, run.process, s.calls, value, false, nullptr, nullptr, nullptr, log};
    note("process %d of %d", run.process + 1, s.processes);
    if (!check(meet("start", run.process, s.processes), "the %d processes start together",
               s.processes)) {
        delete log;
        return;
    }
    double start = clockMs();
    makeCalls(w);
    double ms = clockMs() - start;
    bool together = meet("end", run.process, s.processes);
    Tally t = tally(*log);
    note("%d calls in %.0f ms while the other process called too", int(log->count), ms);
    checkReplies(t, *log, value);
    if (check(together, "the %d processes have all made their calls", s.processes) &&
        run.process == 0) {
        int readings = 0, leds = 0;
        for (int p = 0; p < s.processes; ++p) {
            callMix(p, s.calls, &readings, &leds);
        }
        checkConversations(run.logPath, readings, leds);
    }
    delete log;
}

void soak(const ScenarioRun& run) {
    const Scenario& s = *run.scenario;
    const char* value = s.readings[0].reply;
    CallLog* log = new CallLog{};
    PathsSeen* seen = new PathsSeen{};
    seen->calls = log;
    seen->idle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE exit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    seen->exit = exit;
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Worker workers[2];
    HANDLE done[2], threads[3];
    for (int t = 0; t < 2; ++t) {
        done[t] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        workers[t] =
            Worker{&run, t, s.calls / 2 + (t < s.calls % 2), value, true, go, done[t], exit, log};
        threads[t] = CreateThread(nullptr, 0, workerMain, &workers[t], 0, nullptr);
    }
    threads[2] = CreateThread(nullptr, 0, watcherMain, seen, 0, nullptr);

    // Every thread of the run exists from here on, so the figures compare like with like.
    HostCall first = callOrvane(*run.dll, "readLuminance");
    check(replied(first, value), "the first call replies the instrument's value %s", value);
    Usage before = usage();
    double runStart = wallMs();
    SetEvent(go);
    WaitForMultipleObjects(2, done, TRUE, INFINITE);
    double runEnd = wallMs();
    InterlockedExchange(&seen->stop, 1);
    WaitForSingleObject(seen->idle, 10000);
    Usage after = usage();
    SetEvent(exit);
    WaitForMultipleObjects(3, threads, TRUE, INFINITE);
    for (HANDLE h : threads) {
        CloseHandle(h);
    }
    for (HANDLE h : done) {
        CloseHandle(h);
    }
    CloseHandle(go);
    CloseHandle(exit);
    CloseHandle(seen->idle);

    InstrumentLog* il = new InstrumentLog;
    readInstrumentLog(run.logPath, il);
    int unplugs = il->destroys < kMaxLoggedPlugs ? il->destroys : kMaxLoggedPlugs;
    // Each unplug's window: from the unplug until Wine lists the next new path, and a margin.
    double windowStart[kMaxLoggedPlugs], windowEnd[kMaxLoggedPlugs];
    for (int k = 0; k < unplugs; ++k) {
        windowStart[k] = il->wallAtZero + il->destroyMs[k];
        windowEnd[k] = 1e300; // never listed again before the run ended
        for (int j = 0; j < seen->count; ++j) {
            if (seen->firstSeenWall[j] > windowStart[k]) {
                windowEnd[k] = seen->firstSeenWall[j] + kListedMarginMs;
                break;
            }
        }
    }
    int misplaced = 0;
    for (int i = 0; i < log->count && i < kMaxCalls; ++i) {
        CallRecord& r = log->records[i];
        if (r.outcome != Outcome::notFound) {
            continue;
        }
        bool around = false;
        for (int k = 0; k < unplugs && !around; ++k) {
            around = r.startWall <= windowEnd[k] && r.endWall >= windowStart[k];
        }
        if (!around) {
            r.outcome = Outcome::wrong;
            ++misplaced;
            if (misplaced <= 4) {
                noteAwayFromUnplugs(r, runStart, windowStart, windowEnd, unplugs);
            }
        }
    }
    Tally t = tally(*log);
    int calls = int(log->count);
    note("%d calls in %.1f s from two threads: %d readings, %d LED calls; %d unplugs, %d paths "
         "listed; %d reports reached the instrument",
         calls, (runEnd - runStart) / 1000.0, t.readings, t.leds, il->destroys, seen->count,
         il->count);
    note("replies: %d the value, %d LED success, %d not found around an unplug, %d wrong (%d of "
         "them not found away from any unplug)",
         t.readingsRight, t.ledsRight, t.notFound, t.wrong, misplaced);
    check(calls == s.calls, "all %d calls were made (%d)", s.calls, calls);
    check(il->destroys >= 1, "the instrument was unplugged during the run (%d times)",
          il->destroys);
    check(t.wrong == 0,
          "every reply is the value %s, the LED success text, or the not-found text between an "
          "unplug and %.0f ms after the new path is listed (%d wrong)",
          value, kListedMarginMs, t.wrong);
    noteWrongCalls(*log, [](const CallRecord& r) { return r.outcome == Outcome::wrong; });

    // Every device the instrument made in time was listed on a path of its own and reached.
    int madeInTime = 0, reached = 0;
    int plugs = il->creates < kMaxLoggedPlugs ? il->creates : kMaxLoggedPlugs;
    for (int k = 0; k < plugs; ++k) {
        double made = il->createMs[k];
        if (il->wallAtZero + made > runEnd - 2000.0) {
            continue; // made too near the end for a call to reach it
        }
        ++madeInTime;
        double gone = k < unplugs ? il->destroyMs[k] : 1e300;
        for (int i = 0; i < il->count; ++i) {
            if (il->reports[i].ms > made && il->reports[i].ms < gone) {
                ++reached;
                break;
            }
        }
    }
    check(seen->count >= madeInTime && reached == madeInTime,
          "each device plugged in during the run was listed on a path of its own and reached by "
          "the DLL (%d made, %d paths listed, %d reached)",
          madeInTime, seen->count, reached);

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
    check(before.handles > 0 && handleChange >= -kHandleMargin && handleChange <= kHandleMargin,
          "the handle count after the run is that after the first call, within %ld (%+ld)",
          kHandleMargin, handleChange);
    long long byteChange = after.privateBytes - before.privateBytes;
    check(before.privateBytes > 0 && byteChange >= -kPrivateBytesMargin &&
              byteChange <= kPrivateBytesMargin,
          "private bytes after the run are those after the first call, within %lld KB (%+lld KB)",
          kPrivateBytesMargin / 1024, byteChange / 1024);
    long long heapChange = after.heapBytes - before.heapBytes;
    check(before.heapBytes > 0 && heapChange >= -kHeapBytesMargin && heapChange <= kHeapBytesMargin,
          "heap bytes in use after the run are those after the first call, within %lld KB (%+lld "
          "bytes)",
          kHeapBytesMargin / 1024, heapChange);
    delete il;
    delete seen;
    delete log;
}
