#include "witness.h"

#include "check.h"
#include "win32_api.h"

#include <initializer_list>

namespace {

// The DLL's read timeout.
constexpr double kReadTimeoutMs = 1000.0;
// How far apart the instrument's and this process's readings of the one clock can be.
constexpr double kClockSlackMs = 5.0;

} // namespace

namespace {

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
    // Gone or stopped: wait for the stop, then let go of the handle and wait to be ended.
    while (!w.stop) {
        WaitForSingleObject(w.assigned, 100);
    }
    if (w.handle != nullptr) {
        CloseHandle(w.handle);
        w.handle = nullptr;
    }
    SetEvent(w.parked);
    WaitForSingleObject(w.finish, INFINITE);
    return 0;
}

} // namespace

bool prepareWitness(Witness* w) {
    w->assigned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    w->io = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    w->parked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    w->finish = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool events =
        w->assigned != nullptr && w->io != nullptr && w->parked != nullptr && w->finish != nullptr;
    w->thread = events ? CreateThread(nullptr, 0, witnessMain, w, 0, nullptr) : nullptr;
    return w->thread != nullptr;
}

bool assignWitness(Witness* w, const wchar_t* path) {
    if (w->thread == nullptr || w->handle != nullptr) {
        return false;
    }
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        note("a witness's read handle does not open on the instrument (error %lu)", GetLastError());
        return false;
    }
    w->handle = h;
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
}

void endWitness(Witness* w) {
    if (w->thread == nullptr) {
        return;
    }
    stopWitness(w);
    SetEvent(w->finish);
    WaitForSingleObject(w->thread, INFINITE);
    for (HANDLE h : {w->thread, w->assigned, w->io, w->parked, w->finish}) {
        if (h != nullptr) {
            CloseHandle(h);
        }
    }
    w->thread = nullptr;
}

bool replyCameLate(const Witness& w, const InstrumentLog& log, double fromWall, double toWall) {
    if (w.openedWall == 0) {
        return false;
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
        bool late = k >= w.count || w.arrivalWall[k] - sent > kReadTimeoutMs;
        if (k < w.count) {
            ++k;
        }
        if (sent >= fromWall && late) {
            return true;
        }
    }
    return false;
}
