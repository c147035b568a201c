/*
 * Watches a device's input reports and how quickly its stack answers, then uses what was seen to
 * tell whose doing a failed or wrong call was. Two threads share one `Witness`: one keeps an
 * overlapped read posted and stores each report's time and digest, the other repeats an attribute
 * query and records slow ones. The calls go prepare, assign, stop, end, and the threads follow
 * them through manual-reset events and the `stop` flag. The judging functions copy a view of the
 * arrays, match it against the instrument's log into a temporary `arrival` array, and free that
 * before they return.
 */
#include "witness.h"

#include "check.h"
#include "conversations.h"
#include "win32_api.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace {

// A query the stack took this long to answer shows it stalled (noted with the scenario's figures).
constexpr double kStallMs = kReadTimeoutMs / 2;
// The pause between two of the pulse's queries, and after a read that failed.
constexpr DWORD kPulsePauseMs = 20;

} // namespace

namespace {

// A thread's end once its device has gone or it was stopped: waits for the stop, lets go of
// `*handle`, says so with `parked`, and waits to be ended.
DWORD park(Witness& w, HANDLE* handle, HANDLE parked) {
    // A thread that leaves its loop early, because its device went away, stays here until the
    // stop, so `parked` is never set before a stop was asked for.
    while (!w.stop) {
        WaitForSingleObject(w.assigned, 100);
    }
    // Null here means the witness was stopped before it was given a device.
    if (*handle != nullptr) {
        CloseHandle(*handle);
        *handle = nullptr;
    }
    // Set only after the handle is closed, so that when stopWitness returns both device handles
    // are gone while both threads still exist.
    SetEvent(parked);
    WaitForSingleObject(w.finish, INFINITE);
    return 0;
}

// Notes one report that reached the witness; with no room left, says so for good.
void noteArrival(Witness& w, const unsigned char* buffer) {
    // Only the reading thread adds entries, so a plain read of the count is enough to pick the
    // slot.
    LONG i = w.count;
    if (i >= kMaxWitnessed) {
        InterlockedExchange(&w.overflowed, 1);
        return;
    }
    w.arrivalWall[i] = wallMs();
    // The first byte of a HID read is the report ID; the digest covers what follows it.
    w.digest[i] = reportDigest(buffer + 1);
    // The count goes up last, so whoever reads it from another thread finds every entry below it
    // filled in.
    InterlockedIncrement(&w.count);
}

// Reads until stopped. A read that fails (the device has gone, or the stack refused it) is
// counted and posted again after a pause: a witness that stopped reading would see every reply
// after that as never delivered.
DWORD WINAPI witnessMain(void* p) {
    Witness& w = *static_cast<Witness*>(p);
    // stopWitness sets this event too. A witness that was never assigned then wakes with a null
    // handle, skips the loop and parks.
    WaitForSingleObject(w.assigned, INFINITE);
    unsigned char buffer[65];
    bool posted = false;
    OVERLAPPED ov{};
    while (!w.stop && w.handle != nullptr) {
        // At most one read is in flight. While it is, `buffer` and `ov` belong to it and must not
        // be touched, so a wait that times out comes round again without posting.
        if (!posted) {
            ov = OVERLAPPED{};
            ov.hEvent = w.io;
            ResetEvent(w.io);
            DWORD got = 0;
            bool began = ReadFile(w.handle, buffer, sizeof buffer, &got, &ov) ||
                         GetLastError() == ERROR_IO_PENDING;
            // Set even if the read failed to start: assignWitness waits for this flag, and would
            // otherwise wait on through every failed attempt.
            InterlockedExchange(&w.posted, 1);
            if (!began) {
                InterlockedIncrement(&w.failedReads);
                // `finish` is set only after this thread has parked, so this wait is simply a
                // pause that keeps a failing device from being asked in a tight loop.
                WaitForSingleObject(w.finish, kPulsePauseMs);
                continue;
            }
            posted = true;
        }
        // The wait is cut into 100 ms pieces because the stop flag wakes nobody: a quiet device is
        // left within about that time.
        if (WaitForSingleObject(w.io, 100) == WAIT_OBJECT_0) {
            DWORD got = 0;
            bool ok = GetOverlappedResult(w.handle, &ov, &got, FALSE) != 0;
            posted = false;
            if (ok) {
                noteArrival(w, buffer);
            } else {
                InterlockedIncrement(&w.failedReads);
                WaitForSingleObject(w.finish, kPulsePauseMs);
            }
        }
    }
    if (posted) {
        // CancelIo reaches only requests made by the calling thread, so the cancelling has to be
        // done here and not in stopWitness.
        CancelIo(w.handle);
        DWORD got = 0;
        // Waits for the read to be truly over, since it writes into this function's stack. A
        // report that completed before the cancel took hold is still counted.
        if (GetOverlappedResult(w.handle, &ov, &got, TRUE)) {
            noteArrival(w, buffer);
        }
    }
    return park(w, &w.handle, w.parked);
}

// Asks for the device's attributes until stopped or the device has gone, noting each answer
// that took kStallMs or more; then parks like the witness's thread.
DWORD WINAPI pulseMain(void* p) {
    Witness& w = *static_cast<Witness*>(p);
    WaitForSingleObject(w.assigned, INFINITE);
    while (!w.stop && w.pulse != nullptr) {
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof attributes;
        double began = wallMs();
        // Stored before a call that may block for long, so that another thread can see a query in
        // flight and since when.
        w.pulseBegan = began;
        bool answered = HidD_GetAttributes(w.pulse, &attributes) != 0;
        double ended = wallMs();
        w.pulseBegan = 0;
        // A refused query does not count towards the longest answer, but if it was slow it is
        // still noted as a stall below.
        if (answered) {
            InterlockedIncrement(&w.pulses);
            if (ended - began > w.longestPulseMs) {
                w.longestPulseMs = ended - began;
            }
        }
        if (ended - began >= kStallMs) {
            LONG i = w.stalls;
            // Stalls beyond kMaxStalls are dropped without a mark, so a count of 256 means at
            // least that many.
            if (i < kMaxStalls) {
                w.stall[i] = Stall{began, ended};
                InterlockedIncrement(&w.stalls);
            }
        }
        if (!answered) {
            break; // the device has gone
        }
        WaitForSingleObject(w.finish, kPulsePauseMs);
    }
    return park(w, &w.pulse, w.pulseParked);
}

} // namespace

// Returns false as soon as something cannot be made. If only the pulse's thread is lacking, the
// reading thread already waits, and endWitness can still end it.
bool prepareWitness(Witness* w) {
    // Pages are taken as reports come; the rest is only reserved.
    w->arrivalWall = static_cast<double*>(VirtualAlloc(nullptr, kMaxWitnessed * sizeof(double),
                                                       MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    // For 262144 reports the times take 2 MiB and these digests 1 MiB.
    w->digest = static_cast<uint32_t*>(VirtualAlloc(nullptr, kMaxWitnessed * sizeof(uint32_t),
                                                    MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (w->arrivalWall == nullptr || w->digest == nullptr) {
        return false;
    }
    // Manual reset matters: one SetEvent releases both threads, and a thread that comes to the
    // wait later passes straight through.
    w->assigned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    w->io = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    w->parked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    w->pulseParked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    w->finish = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool events = w->assigned != nullptr && w->io != nullptr && w->parked != nullptr &&
                  w->pulseParked != nullptr && w->finish != nullptr;
    w->thread = events ? CreateThread(nullptr, 0, witnessMain, w, 0, nullptr) : nullptr;
    w->pulseThread =
        w->thread != nullptr ? CreateThread(nullptr, 0, pulseMain, w, 0, nullptr) : nullptr;
    return w->thread != nullptr && w->pulseThread != nullptr;
}

// Refuses a witness that is not prepared or already has a device. Nothing is written to `w` until
// both handles are open, so after a failed open it is as it was before.
bool assignWitness(Witness* w, const wchar_t* path) {
    if (w->thread == nullptr || w->pulseThread == nullptr || w->handle != nullptr) {
        return false;
    }
    // The handle queues every report that comes from its opening on, so the watch begins here.
    double opening = wallMs();
    // Overlapped, so that the thread can wait with a time limit and cancel the read; the query
    // handle below is synchronous, and its queries block until answered.
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        note("a witness's read handle does not open on the instrument (error %lu)", GetLastError());
        return false;
    }
    // Queries need no access, and a handle of its own keeps them off the read's.
    HANDLE q = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (q == INVALID_HANDLE_VALUE) {
        note("a witness's query handle does not open on the instrument (error %lu)",
             GetLastError());
        CloseHandle(h);
        return false;
    }
    // These fields must be in place before `assigned` is set, as both threads read their handles
    // as soon as they wake.
    w->openedWall = opening;
    w->handle = h;
    w->pulse = q;
    SetEvent(w->assigned);
    // Its first read posted, it is watching.
    while (w->posted == 0 && WaitForSingleObject(w->thread, 10) == WAIT_TIMEOUT) {
    }
    return true;
}

bool startWitness(Witness* w, const wchar_t* path) {
    return prepareWitness(w) && assignWitness(w, path);
}

// May be called again, as endWitness does: the first stop time is kept, and the events already set
// let the waits pass at once. It blocks until a query in flight has returned.
void stopWitness(Witness* w) {
    if (w->thread == nullptr) {
        return;
    }
    // Taken before the flag is raised, so the watch is not said to last longer than the thread was
    // reading.
    if (w->stoppedWall == 0) {
        w->stoppedWall = wallMs();
    }
    InterlockedExchange(&w->stop, 1);
    // Wakes threads still waiting for a device; the flag is already up, so they go straight to
    // parking.
    SetEvent(w->assigned);
    WaitForSingleObject(w->parked, INFINITE);
    if (w->pulseThread != nullptr) {
        WaitForSingleObject(w->pulseParked, INFINITE);
    }
}

// The order counts: parked threads wait on `finish`, and the events may be closed only once both
// threads have exited.
void endWitness(Witness* w) {
    if (w->thread == nullptr) {
        return;
    }
    stopWitness(w);
    SetEvent(w->finish);
    WaitForSingleObject(w->thread, INFINITE);
    if (w->pulseThread != nullptr) {
        WaitForSingleObject(w->pulseThread, INFINITE);
    }
    // The two device handles are not in this list because each thread closed its own while
    // parking.
    for (HANDLE h :
         {w->thread, w->pulseThread, w->assigned, w->io, w->parked, w->pulseParked, w->finish}) {
        if (h != nullptr) {
            CloseHandle(h);
        }
    }
    // With these null, a second stop or end does nothing and assignWitness refuses.
    w->thread = nullptr;
    w->pulseThread = nullptr;
    // What it saw stays readable: the arrays are let go with the process.
}

WitnessView witnessView(const Witness& w) {
    // The count is read once, before the view is built; reports that arrive later stay outside it
    // although the view points at the live arrays.
    LONG count = w.count;
    return WitnessView{w.openedWall, w.stoppedWall,    0, count, w.arrivalWall,
                       w.digest,     w.overflowed != 0};
}

// `out->arrival` must be null or come from an earlier call, whose array is reused. If the
// allocation fails it stays null with the view filled in, and callers must test for that.
void witnessAgainst(const Witness& w, const InstrumentLog& log, double goneWall, Witnessed* out) {
    if (out->arrival == nullptr) {
        out->arrival = static_cast<double*>(malloc(kMaxLoggedReports * sizeof(double)));
    }
    out->view = witnessView(w);
    out->view.goneWall = goneWall;
    if (out->arrival != nullptr) {
        matchArrivals(log, out->view, out->arrival);
    }
}

void freeWitnessed(Witnessed* out) {
    free(out->arrival);
    out->arrival = nullptr;
}

bool checkWitnessKeptUp(const Witness& w, const InstrumentLog& log, double goneWall,
                        const char* what) {
    Witnessed seen{};
    witnessAgainst(w, log, goneWall, &seen);
    char why[160] = "";
    bool kept = seen.arrival != nullptr && witnessKeptUp(log, seen.view, seen.arrival, why, 160);
    int had = 0, never = 0;
    for (int i = 0; seen.arrival != nullptr && i < log.replies && i < kMaxLoggedReports; ++i) {
        // A positive time is an arrival, 0 a reply that never came, and a negative one a reply
        // outside the watch, which neither sum takes. Times of 12.5, 0 and -1 print as 1 of the 2,
        // with 1 that never came.
        had += seen.arrival[i] > 0;
        never += seen.arrival[i] == 0;
    }
    freeWitnessed(&seen);
    return check(kept,
                 "%s kept up: it read for the whole scenario and had, in order, %d of the %d "
                 "reports the instrument sent while it read (%d never came, each followed by one "
                 "that did; %ld failed reads, read again)%s%s",
                 what, had, had + never, never, w.failedReads, kept ? "" : ": ", why);
}

NotFoundJudgement judgeCall(const Witness& w, const InstrumentLog& log, double fromWall,
                            double toWall, char* why, size_t whySize) {
    Witnessed seen{};
    witnessAgainst(w, log, 0, &seen);
    // Stands when the allocation failed: with `none` as the reason, the call is not excused for
    // want of evidence.
    NotFoundJudgement j{NotFoundWhy::none, -1, 0, 0, -1};
    if (seen.arrival != nullptr) {
        j = judgeNotFound(log, seen.view, seen.arrival, fromWall, toWall);
    }
    freeWitnessed(&seen);
    if (why == nullptr || whySize == 0) {
        return j;
    }
    // Without a request the index is negative, and the log must not be read with it.
    const char* asked = j.request >= 0 ? requestName(log.reports[j.request]) : "";
    double after = j.arrivedWall - j.askedWall;
    switch (j.why) {
    case NotFoundWhy::none:
        // The order of these tests matters: the times mean something only once there is a request,
        // and the last branch needs an arrival time above 0.
        if (j.request < 0) {
            snprintf(why, whySize, "no request of its own reached the instrument");
        } else if (toWall - j.askedWall < kReadTimeoutMs - kPostedBeforeAnswerMs) {
            snprintf(why, whySize,
                     "it ended %.0f ms after its own %s, before a read could run "
                     "out on it",
                     toWall - j.askedWall, asked);
        } else if (j.arrivedWall < 0) {
            snprintf(why, whySize, "no witness watched the reply to its own %s", asked);
        } else if (j.arrivedWall == 0) {
            snprintf(why, whySize,
                     "the witness never had the reply to its own %s, nor anything "
                     "after it",
                     asked);
        } else {
            // If the request came at 1000, the reply left at 1300 and arrived at 1350, and the
            // call ended at 3400, this says 350 ms and 2100 ms.
            snprintf(why, whySize,
                     "the reply to its own %s reached this process %.0f ms after "
                     "the request, and the call ended %.0f ms after it left",
                     asked, after, toWall - j.sentWall);
        }
        break;
    case NotFoundWhy::unanswered:
        snprintf(why, whySize, "the instrument never answered its own %s", asked);
        break;
    case NotFoundWhy::held:
        snprintf(why, whySize, "the instrument held back the reply to its own %s", asked);
        break;
    case NotFoundWhy::late:
        snprintf(why, whySize,
                 "the reply to its own %s, sent %.0f ms after the request, reached "
                 "this process %.0f ms after it",
                 asked, j.sentWall - j.askedWall, after);
        break;
    case NotFoundWhy::never:
        snprintf(why, whySize,
                 "the reply to its own %s never reached this process, which had "
                 "later reports",
                 asked);
        break;
    case NotFoundWhy::stranded:
        snprintf(why, whySize,
                 "the reply to its own %s reached this process %.0f ms after the "
                 "request, and the call waited its read out after it: a stranded "
                 "reply",
                 asked, after);
        break;
    }
    return j;
}

bool excused(const NotFoundJudgement& j) {
    return j.why != NotFoundWhy::none;
}

// Narrower than `excused`: unanswered, held and stranded replies are excused but give false here.
bool countsAsLate(const NotFoundJudgement& j) {
    return j.why == NotFoundWhy::late || j.why == NotFoundWhy::never;
}

WrongJudgement noteWrongReading(const Witness& w, const InstrumentLog& log, double goneWall,
                                double fromWall, double toWall, const char* reply,
                                const char* who) {
    Witnessed seen{};
    witnessAgainst(w, log, goneWall, &seen);
    WrongJudgement j{};
    if (seen.arrival != nullptr) {
        j = judgeWrong(log, seen.view, seen.arrival, fromWall, toWall);
    }
    freeWitnessed(&seen);
    // Must return here, since the note below uses `j.request` as an index into the log.
    if (!j.found) {
        note("WRONG reading \"%s\" (%s, a call of %.0f ms): no reply to a request of before its "
             "own reached this process during it: the DLL's doing",
             reply, who, toWall - fromWall);
        return j;
    }
    // For a request at 5000, a reply sent at 5900 and received at 7200, and a call begun at 6000,
    // the figures are 1000, 900, 2200 and 1200 ms.
    note("WRONG reading \"%s\" (%s, a call of %.0f ms): made from the reply to %s, which reached "
         "the instrument %.0f ms before the call began, left it %.0f ms after that request and "
         "reached this process %.0f ms after it, %.0f ms into the call: %s",
         reply, who, toWall - fromWall, requestName(log.reports[j.request]), fromWall - j.askedWall,
         j.sentWall - j.askedWall, j.arrivedWall - j.askedWall, j.arrivedWall - fromWall,
         j.stackLate ? "the stack delivered it more than 2000 ms after its request"
                     : "the DLL broke the reply rule (a reply within 2000 ms of its request taken "
                       "by another read)");
    return j;
}
