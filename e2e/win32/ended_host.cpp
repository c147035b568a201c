#include "ended_host.h"

#include "check.h"
#include "conversations.h"
#include "expected.h"
#include "hid_direct.h"
#include "instrument_log.h"
#include "witness.h"

#include "win32_api.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <initializer_list>

namespace {

// How late the instrument sends each reply from the request the host is to be ended at on (in the
// case "waiting" from the one before, so that this host's call, begun at the ended host's first
// request, is waiting for the turn by then) until this host's call has ended: the reply the ended
// host waited for comes once it has gone, and this host's replies, as late, come after it in
// order, so a read of this host's that is waiting then meets it first. The replies before come at
// once.
constexpr int kHeldMs = 300;
// ... but no longer than this after the end: long enough for a call that converses at once to be
// done (four replies), short of the 2000 ms a DLL waits before it converses after a turn's holder
// ended holding it. Either way the replies come in order; this only spares the time.
constexpr DWORD kLateAfterEndMs = 1000;
// A bound on each event a round waits for; each comes within a second or two on an idle machine.
constexpr DWORD kEventBoundMs = 30000;
// How long the host to be ended waits for its go, and then to be ended, before it ends itself.
constexpr DWORD kEndedHostBoundMs = 120000;

enum class Case { waiting, after };

const char* caseName(Case c) {
    return c == Case::waiting ? "waiting" : "after";
}

// One round, as this host saw it, on the wall clock.
struct Round {
    Case kind;
    int at;           // the ended host's request (1 to 4 of its reading) it was ended at
    bool ended;       // the round got as far as the end of the host
    int request;      // that request's index among the reports in the instrument's log
    double killWall;  // TerminateProcess was called
    double endedWall; // the process was seen ended
    double began;     // this host's call
    double finished;
    HostCall call;
};

// The instrument's log followed as it grows, cheaply enough to look at every millisecond: how
// many reports it has received so far.
struct LogTail {
    HANDLE file;
    char line[512];
    int length;
    int received;
};

bool openTail(LogTail* t, const char* path) {
    *t = LogTail{};
    t->file =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    return t->file != INVALID_HANDLE_VALUE;
}

void followTail(LogTail* t) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(t->file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        for (DWORD i = 0; i < got; ++i) {
            if (buffer[i] != '\n') {
                if (t->length < int(sizeof t->line) - 1) {
                    t->line[t->length++] = buffer[i];
                }
                continue;
            }
            t->line[t->length] = '\0';
            t->length = 0;
            double ms = 0;
            char event[16] = {};
            if (sscanf(t->line, "%lf %15s", &ms, event) == 2 && strcmp(event, "out") == 0) {
                ++t->received;
            }
        }
    }
}

// Waits, looking every millisecond, until the instrument has received `count` reports.
bool waitForReceived(LogTail* t, int count) {
    double end = clockMs() + kEventBoundMs;
    followTail(t);
    while (t->received < count) {
        if (clockMs() >= end) {
            return false;
        }
        Sleep(1);
        followTail(t);
    }
    return true;
}

// Waits until the log shows every request that wants a reply answered, from `from` on; `log`
// holds the log read last.
bool waitForAnswers(const char* logPath, int from, InstrumentLog* log) {
    double end = clockMs() + kEventBoundMs;
    for (;;) {
        readInstrumentLog(logPath, log);
        bool owed = false;
        for (int i = from; i < log->count && i < kMaxLoggedReports && !owed; ++i) {
            owed = log->reports[i].wantsReply && !log->reports[i].answered;
        }
        if (!owed) {
            return true;
        }
        if (clockMs() >= end) {
            return false;
        }
        Sleep(10);
    }
}

void eventName(wchar_t* name, size_t size, const char* tag, const char* which) {
    swprintf(name, size, L"Local\\orvane-e2e-ended-%hs-%hs", tag, which);
}

// A host process started to be ended, waiting for its go.
struct EndedHost {
    char tag[16];
    HANDLE process;
    HANDLE ready;
    HANDLE go;
};

bool startEndedHost(const wchar_t* program, int number, EndedHost* h) {
    *h = EndedHost{};
    snprintf(h->tag, sizeof h->tag, "%lu.%d", GetCurrentProcessId(), number);
    wchar_t name[96];
    eventName(name, 96, h->tag, "ready");
    h->ready = CreateEventW(nullptr, TRUE, FALSE, name);
    eventName(name, 96, h->tag, "go");
    h->go = CreateEventW(nullptr, TRUE, FALSE, name);
    wchar_t commandLine[kMaxPath + 64];
    swprintf(commandLine, kMaxPath + 64, L"\"%ls\" --ended-host %hs", program, h->tag);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (h->ready == nullptr || h->go == nullptr ||
        !CreateProcessW(program, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        note("the host to be ended does not start: error %lu", GetLastError());
        return false;
    }
    CloseHandle(process.hThread);
    h->process = process.hProcess;
    return true;
}

void closeEndedHost(EndedHost* h) {
    if (h->process != nullptr) {
        TerminateProcess(h->process, 1);
        WaitForSingleObject(h->process, kEventBoundMs);
        CloseHandle(h->process);
    }
    for (HANDLE e : {h->ready, h->go}) {
        if (e != nullptr) {
            CloseHandle(e);
        }
    }
    *h = EndedHost{};
}

// This host's calls, made on a thread of their own so that one can wait for the turn while the
// main thread ends the other host.
struct Caller {
    const OrvaneDll* dll;
    HANDLE go;   // auto-reset: one call each time
    HANDLE done; // auto-reset: set after each call
    volatile LONG quit;
    double began;
    double finished;
    HostCall call;
};

DWORD WINAPI callerMain(void* p) {
    Caller& c = *static_cast<Caller*>(p);
    for (;;) {
        WaitForSingleObject(c.go, INFINITE);
        if (c.quit) {
            return 0;
        }
        c.began = wallMs();
        c.call = callOrvane(*c.dll, "readLuminance");
        c.finished = wallMs();
        SetEvent(c.done);
    }
}

// The program the hosts to be ended run: this one, or, with mixed-builds, the other build's in its
// folder beside this one's (win32\ and win64\).
bool endedHostProgram(bool otherBuild, wchar_t* path) {
    DWORD n = GetModuleFileNameW(nullptr, path, kMaxPath);
    if (n == 0 || n >= kMaxPath) {
        return false;
    }
    if (!otherBuild) {
        return true;
    }
    wchar_t* file = wcsrchr(path, L'\\');
    if (file == nullptr) {
        return false;
    }
    *file = L'\0';
    wchar_t* folder = wcsrchr(path, L'\\');
    if (folder == nullptr) {
        return false;
    }
    swprintf(folder + 1, size_t(kMaxPath - (folder + 1 - path)), L"%ls\\orvane-e2e.exe",
             sizeof(void*) == 8 ? L"win32" : L"win64");
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// Says that the event `what` of a round did not come, as a failed check; returns false.
bool missed(const char* what) {
    return check(false, "%s, within %.0f s", what, kEventBoundMs / 1000.0);
}

// Plays one round on `host`: see endedMidCall. Returns false, with a failed check, when an event
// it waits for does not come.
bool playRound(const ScenarioRun& run, Caller* caller, EndedHost* host, LogTail* tail,
               InstrumentLog* log, Round* r) {
    if (WaitForSingleObject(host->ready, kEventBoundMs) != WAIT_OBJECT_0) {
        return missed("the host to be ended has loaded its DLL");
    }
    // The replies are counted from here: the ended host's first, then this host's.
    char word[48];
    snprintf(word, sizeof word, "%s %d %d", kRequestHoldFrom,
             r->kind == Case::waiting ? r->at - 1 : r->at, kHeldMs);
    if (!askInstrument(run.logPath, word)) {
        return false;
    }
    followTail(tail);
    int mark = tail->received;
    SetEvent(host->go);
    if (!waitForReceived(tail, mark + 1)) {
        return missed("the host to be ended sends its first request");
    }
    if (r->kind == Case::waiting) {
        SetEvent(caller->go);
    }
    if (!waitForReceived(tail, mark + r->at)) {
        return missed("the host to be ended sends the request it is to be ended at");
    }
    r->request = mark + r->at - 1;
    r->killWall = wallMs();
    TerminateProcess(host->process, 1);
    bool gone = WaitForSingleObject(host->process, kEventBoundMs) == WAIT_OBJECT_0;
    r->endedWall = wallMs();
    if (!gone) {
        return missed("the host is ended");
    }
    r->ended = true;
    if (r->kind == Case::after) {
        SetEvent(caller->go);
    }
    // The replies stay late until this host's call has ended, or for kLateAfterEndMs after the
    // end, whichever comes first: a DLL that converses at once is done by then, and one that
    // waits out the turn's end first then converses at the instrument's usual pace.
    bool called = WaitForSingleObject(caller->done, kLateAfterEndMs) == WAIT_OBJECT_0;
    if (!askInstrument(run.logPath, kRequestHoldOff)) {
        return false;
    }
    if (!called && WaitForSingleObject(caller->done, 2 * kEventBoundMs) != WAIT_OBJECT_0) {
        return missed("this host's call ends");
    }
    r->began = caller->began;
    r->finished = caller->finished;
    r->call = caller->call;
    // The next round begins with no reply on its way.
    return waitForAnswers(run.logPath, r->request, log) ||
           missed("every request of the round is answered");
}

// The index among the log's reports of this host's first request in `r`: the first received
// after the ended host's last, once it was being ended; or -1.
int firstRequestOf(const Round& r, const InstrumentLog& il) {
    for (int i = r.request + 1; i < il.count && i < kMaxLoggedReports; ++i) {
        double at = il.wallAtZero + il.reports[i].ms;
        if (at >= r.killWall && at <= r.finished) {
            return i;
        }
    }
    return -1;
}

struct Tally {
    int rounds, right, notFound, wrong, midCall, late, stranded, unexplained;
};

// Judges one round by the instrument's log and notes what happened; adds it to `t`.
void judge(const Round& r, int number, const InstrumentLog& il, const Witness& witness,
           const char* value, Tally* t) {
    ++t->rounds;
    const LoggedReport& q = il.reports[r.request];
    double replyWall = q.answered ? il.wallAtZero + q.answeredMs : 0;
    bool midCall = q.answered && replyWall >= r.endedWall;
    // Waiting: this host's call was under way when the other host was ended.
    t->midCall += midCall && (r.kind == Case::after || r.began < r.killWall);
    int first = firstRequestOf(r, il);
    double firstWall = first >= 0 ? il.wallAtZero + il.reports[first].ms : 0;
    char replyText[64], firstText[64];
    if (q.answered) {
        snprintf(replyText, sizeof replyText, "went out %.0f ms %s", fabs(replyWall - r.endedWall),
                 midCall ? "after it was seen ended" : "before it was seen ended");
    } else {
        snprintf(replyText, sizeof replyText, "never went out");
    }
    if (first >= 0) {
        snprintf(firstText, sizeof firstText, "its first request %.0f ms after the end",
                 firstWall - r.endedWall);
    } else {
        snprintf(firstText, sizeof firstText, "no request of it after the end");
    }
    note("round %d (%s), ended at its request %d (%s): that reply %s; this host's call, begun "
         "%.0f ms %s the end: \"%s\" in %.0f ms, %s",
         number, caseName(r.kind), r.at, requestName(q), replyText, fabs(r.began - r.endedWall),
         r.began < r.endedWall ? "before" : "after", r.call.replyNull ? "(null)" : r.call.reply,
         r.finished - r.began, firstText);
    if (replied(r.call, value)) {
        ++t->right;
        return;
    }
    if (replied(r.call, kNotFound)) {
        ++t->notFound;
        char why[200];
        NotFoundJudgement j = judgeCall(witness, il, r.began, r.finished, why, sizeof why);
        note("  round %d: %s", number, why);
        if (j.why == NotFoundWhy::stranded) {
            ++t->stranded;
        } else if (excused(j)) {
            ++t->late;
        } else {
            ++t->unexplained;
        }
        return;
    }
    ++t->wrong;
    char who[32];
    snprintf(who, sizeof who, "round %d", number);
    noteWrongReading(witness, il, 0, r.began, r.finished,
                     r.call.replyNull ? "(null)" : r.call.reply, who);
    // The culprit: a reply to the ended host's requests that went out while this host's reads
    // could wait, from its first request on.
    int shown = 0;
    for (int i = r.request - r.at + 1; first >= 0 && i < first; ++i) {
        const LoggedReport& v = il.reports[i];
        double out = il.wallAtZero + v.answeredMs;
        if (v.answered && out >= firstWall && out <= r.finished) {
            note("  round %d: WRONG \"%s\": the ended host's request %d (%s) was answered %.0f ms "
                 "after it had ended, %.0f ms after this host's first request (%s) reached the "
                 "instrument, while this host's read waited",
                 number, r.call.reply, i - (r.request - r.at), requestName(v), out - r.endedWall,
                 out - firstWall, requestName(il.reports[first]));
            ++shown;
        }
    }
    if (shown == 0) {
        note("  round %d: WRONG \"%s\", and no reply to the ended host came during this host's "
             "conversation",
             number, r.call.reply);
    }
}

} // namespace

void endedMidCall(const ScenarioRun& run) {
    const Scenario& s = *run.scenario;
    const char* value = s.readings[0].reply;
    wchar_t program[kMaxPath];
    if (!check(endedHostProgram(s.mixedBuilds, program), "the program of the hosts to be ended is "
                                                         "there")) {
        return;
    }
    note("the hosts to be ended run %ls; in the %d rounds \"waiting\" this host's call begins at "
         "the other's first request and waits for the turn, in the %d rounds \"after\" it begins "
         "once the other host has been ended",
         program, s.calls, s.calls);
    // A device call first, so this host's DLL has had the turn before.
    HostCall first = callOrvane(*run.dll, "readLuminance");
    if (!check(replied(first, value), "this host's first call replies %s", value)) {
        return;
    }
    InstrumentPaths present = findInstruments();
    Witness* witness = new Witness{};
    if (present.count == 1) {
        startWitness(witness, present.path[0]);
    }
    InstrumentLog* log = new InstrumentLog;
    LogTail tail;
    Caller caller{run.dll,
                  CreateEventW(nullptr, FALSE, FALSE, nullptr),
                  CreateEventW(nullptr, FALSE, FALSE, nullptr),
                  0,
                  0,
                  0,
                  {}};
    HANDLE thread = CreateThread(nullptr, 0, callerMain, &caller, 0, nullptr);
    int rounds = 2 * s.calls;
    Round* played = new Round[rounds]{};
    int count = 0;
    if (check(openTail(&tail, run.logPath) && thread != nullptr,
              "the instrument's log and this host's calling thread are there")) {
        // Each round's host is started during the round before, so that its start costs no time.
        EndedHost host, next;
        bool ok = startEndedHost(program, 0, &next);
        double start = clockMs();
        for (int i = 0; ok && i < rounds; ++i) {
            host = next;
            next = EndedHost{};
            ok = i + 1 == rounds || startEndedHost(program, i + 1, &next);
            Round& r = played[count++];
            r.kind = i < s.calls ? Case::waiting : Case::after;
            int k = i % s.calls;
            // Waiting: this host's call begins at the ended host's first request, so that host is
            // ended at a later one; after: at any of the four.
            r.at = r.kind == Case::waiting ? 2 + k % 3 : 1 + k % 4;
            ok = playRound(run, &caller, &host, &tail, log, &r) && ok;
            closeEndedHost(&host);
        }
        closeEndedHost(&next);
        note("%d rounds in %.1f s", count, (clockMs() - start) / 1000.0);
        CloseHandle(tail.file);
    }
    InterlockedExchange(&caller.quit, 1);
    SetEvent(caller.go);
    if (thread != nullptr) {
        WaitForSingleObject(thread, kEventBoundMs);
        CloseHandle(thread);
    }
    CloseHandle(caller.go);
    CloseHandle(caller.done);
    endWitness(witness);

    readInstrumentLog(run.logPath, log);
    checkWitnessKeptUp(*witness, *log, 0, "the witness");
    Tally tally[2] = {};
    for (int i = 0; i < count; ++i) {
        if (played[i].ended) {
            judge(played[i], i + 1, *log, *witness, value, &tally[int(played[i].kind)]);
        }
    }
    note("the stack answered %ld attribute queries of the witness, the slowest in %.0f ms",
         witness->pulses, witness->longestPulseMs);
    for (Case c : {Case::waiting, Case::after}) {
        const Tally& t = tally[int(c)];
        check(t.rounds == s.calls && t.wrong == 0,
              "%s: every reply of this host is the instrument's value %s or the not-found text: "
              "%d right, %d not found, %d wrong, of %d rounds",
              caseName(c), value, t.right, t.notFound, t.wrong, s.calls);
        check(t.unexplained == 0 && excusesWithinCaps(t.stranded, t.late, nullptr, 0),
              "%s: each not-found reply came from a call whose own reply the stack brought late "
              "or never, or stranded (%d late, %d stranded, at most %d and %d): %d from neither",
              caseName(c), t.late, t.stranded, kMaxLatePerRun, kMaxStrandedPerRun, t.unexplained);
        check(t.midCall > 0,
              "%s: the other host was ended in the middle of its call, the reply it waited for "
              "going out once it had gone%s, in %d of %d rounds (at least one)",
              caseName(c), c == Case::waiting ? ", while this host's call waited for the turn" : "",
              t.midCall, t.rounds);
    }
    delete[] played;
    delete log;
    delete witness;
}

int endedHost(const OrvaneDll& dll, const char* tag) {
    wchar_t name[96];
    eventName(name, 96, tag, "ready");
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
    eventName(name, 96, tag, "go");
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, name);
    if (ready == nullptr || go == nullptr) {
        return 2;
    }
    // The system's device list once, so that the call's own search, in the round, costs less.
    findInstruments();
    SetEvent(ready);
    if (WaitForSingleObject(go, kEndedHostBoundMs) == WAIT_OBJECT_0) {
        callOrvane(dll, "readLuminance");
        // Ended here, had the end come too late for the call.
        Sleep(kEndedHostBoundMs);
    }
    CloseHandle(ready);
    CloseHandle(go);
    return 0;
}
