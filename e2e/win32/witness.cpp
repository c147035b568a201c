#include "witness.h"

#include "check.h"
#include "win32_api.h"

#include <cstdio>
#include <initializer_list>

namespace {

// How far apart the instrument's and this process's readings of the one clock can be.
constexpr double kClockSlackMs = 5.0;
// A query the stack took this long to answer shows it stalled: a read that meets such a stall
// can run out although its reply came at once.
constexpr double kStallMs = kReadTimeoutMs / 2;
// The pause between two of the pulse's queries.
constexpr DWORD kPulsePauseMs = 20;

} // namespace

namespace {

// A thread's end once its device has gone or it was stopped: waits for the stop, lets go of
// `*handle`, says so with `parked`, and waits to be ended.
DWORD park(Witness& w, HANDLE* handle, HANDLE parked) {
    while (!w.stop) {
        WaitForSingleObject(w.assigned, 100);
    }
    if (*handle != nullptr) {
        CloseHandle(*handle);
        *handle = nullptr;
    }
    SetEvent(parked);
    WaitForSingleObject(w.finish, INFINITE);
    return 0;
}

DWORD WINAPI witnessMain(void* p) {
    Witness& w = *static_cast<Witness*>(p);
    WaitForSingleObject(w.assigned, INFINITE);
    unsigned char buffer[65];
    bool posted = false;
    OVERLAPPED ov{};
    while (!w.stop && w.handle != nullptr) {
        if (!posted) {
            ov = OVERLAPPED{};
            ov.hEvent = w.io;
            ResetEvent(w.io);
            DWORD got = 0;
            if (!ReadFile(w.handle, buffer, sizeof buffer, &got, &ov) &&
                GetLastError() != ERROR_IO_PENDING) {
                break; // the device has gone
            }
            posted = true;
            if (w.openedWall == 0) {
                w.openedWall = wallMs();
            }
        }
        if (WaitForSingleObject(w.io, 100) == WAIT_OBJECT_0) {
            DWORD got = 0;
            bool ok = GetOverlappedResult(w.handle, &ov, &got, FALSE) != 0;
            posted = false;
            if (!ok) {
                break;
            }
            LONG i = w.count;
            if (i < kMaxWitnessed) {
                w.arrivalWall[i] = wallMs();
                InterlockedIncrement(&w.count);
            }
        }
    }
    if (posted) {
        CancelIo(w.handle);
        DWORD got = 0;
        GetOverlappedResult(w.handle, &ov, &got, TRUE);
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
        w.pulseBegan = began;
        bool answered = HidD_GetAttributes(w.pulse, &attributes) != 0;
        double ended = wallMs();
        w.pulseBegan = 0;
        if (answered) {
            InterlockedIncrement(&w.pulses);
            if (ended - began > w.longestPulseMs) {
                w.longestPulseMs = ended - began;
            }
        }
        if (ended - began >= kStallMs) {
            LONG i = w.stalls;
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

bool prepareWitness(Witness* w) {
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

bool assignWitness(Witness* w, const wchar_t* path) {
    if (w->thread == nullptr || w->pulseThread == nullptr || w->handle != nullptr) {
        return false;
    }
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
    w->handle = h;
    w->pulse = q;
    SetEvent(w->assigned);
    // Replies matter from the first read posted on.
    while (w->openedWall == 0 && WaitForSingleObject(w->thread, 10) == WAIT_TIMEOUT) {
    }
    return true;
}

bool startWitness(Witness* w, const wchar_t* path) {
    return prepareWitness(w) && assignWitness(w, path);
}

void stopWitness(Witness* w) {
    if (w->thread == nullptr) {
        return;
    }
    InterlockedExchange(&w->stop, 1);
    SetEvent(w->assigned);
    WaitForSingleObject(w->parked, INFINITE);
    if (w->pulseThread != nullptr) {
        WaitForSingleObject(w->pulseParked, INFINITE);
    }
}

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
    for (HANDLE h :
         {w->thread, w->pulseThread, w->assigned, w->io, w->parked, w->pulseParked, w->finish}) {
        if (h != nullptr) {
            CloseHandle(h);
        }
    }
    w->thread = nullptr;
    w->pulseThread = nullptr;
}

bool stackWasLate(const Witness& w, const InstrumentLog& log, double fromWall, double toWall,
                  char* why, size_t whySize) {
    if (w.openedWall == 0) {
        return false;
    }
    auto say = [&](const char* format, double ms) {
        if (why != nullptr && whySize > 0) {
            snprintf(why, whySize, format, ms);
        }
        return true;
    };
    for (LONG i = 0; i < w.stalls && i < kMaxStalls; ++i) {
        if (w.stall[i].began <= toWall && w.stall[i].ended >= fromWall) {
            return say("the stack took %.0f ms to answer an attribute query",
                       w.stall[i].ended - w.stall[i].began);
        }
    }
    double inFlight = w.pulseBegan;
    if (inFlight != 0 && inFlight <= toWall && wallMs() - inFlight >= kStallMs) {
        return say("the stack had not answered an attribute query after %.0f ms",
                   wallMs() - inFlight);
    }
    // Each reply, in the order sent, is matched to the first report the witness had after it was
    // sent and that no earlier reply took: the instrument's and this process's clocks are one
    // (Wine's system time is the guest kernel's), and a report in flight when the witness began
    // is passed over. Calls take turns, so after a reply that never came nothing more is sent
    // until the DLL's read has run out, and the next report comes later than that.
    int k = 0;
    for (int i = 0; i < log.replies && i < kMaxLoggedReports; ++i) {
        double sent = log.wallAtZero + log.replyMs[i];
        if (sent < w.openedWall) {
            continue; // sent before the witness began
        }
        if (sent > toWall) {
            break;
        }
        while (k < w.count && w.arrivalWall[k] < sent - kClockSlackMs) {
            ++k;
        }
        bool never = k >= w.count;
        double delay = never ? 0 : w.arrivalWall[k] - sent;
        if (k < w.count) {
            ++k;
        }
        if (sent >= fromWall && (never || delay > kReadTimeoutMs)) {
            if (never) {
                return say("a reply sent %.0f ms into the call never reached this process",
                           sent - fromWall);
            }
            return say("a reply reached this process %.0f ms after it left", delay);
        }
    }
    return false;
}

double witnessedArrival(const Witness& w, const InstrumentLog& log, int reply) {
    if (w.openedWall == 0 || reply < 0 || reply >= log.replies || reply >= kMaxLoggedReports) {
        return -1;
    }
    int k = 0;
    for (int i = 0; i <= reply; ++i) {
        double sent = log.wallAtZero + log.replyMs[i];
        if (sent < w.openedWall) {
            if (i == reply) {
                return -1;
            }
            continue;
        }
        while (k < w.count && w.arrivalWall[k] < sent - kClockSlackMs) {
            ++k;
        }
        if (k >= w.count) {
            return 0;
        }
        if (i == reply) {
            return w.arrivalWall[k];
        }
        ++k;
    }
    return -1;
}

bool replyStranded(const InstrumentLog& log, double fromWall, double toWall) {
    const LoggedReport* last = nullptr;
    for (int i = 0; i < log.count && i < kMaxLoggedReports; ++i) {
        double at = log.wallAtZero + log.reports[i].ms;
        if (at >= fromWall && at <= toWall) {
            last = &log.reports[i];
        }
    }
    return last != nullptr && last->wantsReply && last->answered &&
           toWall - (log.wallAtZero + last->answeredMs) >= kReadTimeoutMs - kPostedBeforeAnswerMs;
}

int strandedAllowed(int calls) {
    constexpr int kStrandedPerCalls = 50;
    return calls / kStrandedPerCalls > 1 ? calls / kStrandedPerCalls : 1;
}
