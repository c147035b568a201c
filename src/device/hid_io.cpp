#include "device/hid_io.h"

#include <cstdio>
#include <cstring>

TransferObserver transferObserver = nullptr;

namespace {

// Widens the record's one-byte path back to the system's text and opens it. Both handles are
// overlapped so that neither a read nor a write can hold the host longer than IO_TIMEOUT_MS.
HANDLE openPath(const char* path, DWORD access) {
    std::size_t length = std::strlen(path);
    auto* wide = static_cast<WCHAR*>(heapAlloc((length + 1) * sizeof(WCHAR)));
    if (wide == nullptr) {
        return INVALID_HANDLE_VALUE;
    }
    for (std::size_t i = 0; i <= length; ++i) {
        wide[i] = static_cast<WCHAR>(static_cast<unsigned char>(path[i]));
    }
    HANDLE handle = CreateFileW(wide, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    heapFree(wide);
    return handle;
}

enum class Direction { Write, Read };

// The reply rule's drain (hid_io.h): keeps `handle` open for `drainMs` more, waiting on it for
// the report that was on its way to a read, and drops it, so that no later read takes it as its
// own reply. A failure that comes instead may be another request's, so the wait goes on after
// one, for what is left of the span. The system gives a report that comes while no read is
// pending to the handle's own queue, which goes with the handle: where the wait cannot be made,
// sleeping out the rest with the handle open serves as well. Every scratch transfer has finished
// (done, failed or cancelled) before this returns.
//
// The first wait is the whole span (a timed wait never ends before its time). What is left after
// a failure is read from the tick count, which moves in steps (Windows' default timer: 15.625 ms)
// and so may count up to a step more than has passed: the rest is taken one TICK_STEP_MS longer,
// so that a coarse tick never shortens the drain.
void drainLateReport(HANDLE handle, HANDLE event, DWORD drainMs) {
    ULONGLONG began = GetTickCount64();
    DWORD left = drainMs;
    for (;;) {
        ReportBuffer scratch;
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        DWORD count = 0;
        if (ReadFile(handle, scratch.data(), REPORT_SIZE, &count, &overlapped)) {
            return; // It was here already.
        }
        DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            if (error != ERROR_DEVICE_NOT_CONNECTED) { // a device that is gone sends nothing more
                Sleep(left);
            }
            return;
        }
        DWORD wait = WaitForSingleObject(event, left);
        if (wait == WAIT_FAILED) {
            Sleep(left);
        }
        if (wait != WAIT_OBJECT_0) {
            CancelIo(handle);
        }
        if (GetOverlappedResult(handle, &overlapped, &count, TRUE) || wait != WAIT_OBJECT_0 ||
            GetLastError() == ERROR_DEVICE_NOT_CONNECTED) {
            return;
        }
        ULONGLONG spent = GetTickCount64() - began;
        if (spent >= drainMs + TICK_STEP_MS) {
            return;
        }
        left = static_cast<DWORD>(drainMs + TICK_STEP_MS - spent);
    }
}

// The reply rule's drain on a handle of the caller's, with an event of its own.
void drainFor(HANDLE handle, DWORD drainMs) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
        Sleep(drainMs); // the open handle's own queue takes the reply, and goes with it
        return;
    }
    drainLateReport(handle, event, drainMs);
    CloseHandle(event);
}

// One overlapped transfer of exactly REPORT_SIZE bytes, bounded by IO_TIMEOUT_MS; for a read
// that ends without its reply, the drain of the reply rule (hid_io.h, 1), and for a write that
// fails, whether its request may have reached the device all the same (2).
std::int32_t transfer(Direction direction, HANDLE handle, void* buffer, std::uint32_t* bytesOut,
                      WriteOutcome* outcome) {
    bool isRead = direction == Direction::Read;
    if (bytesOut != nullptr) {
        *bytesOut = 0;
    }
    bool mayHaveReached = false; // a write's, which failed
    // How long a read that ends without its reply drains: REPLY_WINDOW_MS, since when it ended
    // within its wait is not known; IO_TIMEOUT_MS once it is known to have waited the whole wait.
    DWORD drainMs = REPLY_WINDOW_MS;
    bool gaveUp = false; // a read that ended without its reply, the device still there
    std::int32_t result = TRANSFER_FAILED;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
        // Without an event there is no way to bound the transfer. A read's request was written:
        // keeping the handle open for the drain's span lets its own queue take the reply.
        if (isRead) {
            Sleep(drainMs);
        }
        if (outcome != nullptr) {
            outcome->mayHaveReachedDevice = false; // nothing was sent
        }
        return TRANSFER_FAILED;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD count = 0;
    BOOL started = isRead ? ReadFile(handle, buffer, REPORT_SIZE, &count, &overlapped)
                          : WriteFile(handle, buffer, REPORT_SIZE, &count, &overlapped);
    if (started) {
        result = TRANSFER_DONE;
    } else {
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            DWORD wait = WaitForSingleObject(event, IO_TIMEOUT_MS);
            if (wait == WAIT_OBJECT_0) {
                if (GetOverlappedResult(handle, &overlapped, &count, FALSE)) {
                    result = TRANSFER_DONE;
                } else {
                    DWORD failure = GetLastError();
                    runtimePrintf()("Error: %d", static_cast<int>(failure));
                    // Unless the device went away: a write that completed, but whose outcome
                    // says it failed, may have reached the device all the same; and replies are
                    // not matched with requests, so a read's failure may be another request's,
                    // its own reply still on its way.
                    bool deviceGone = failure == ERROR_DEVICE_NOT_CONNECTED;
                    mayHaveReached = !isRead && !deviceGone;
                    gaveUp = isRead && !deviceGone;
                }
                CancelIo(handle);
            } else {
                CancelIo(handle);
                // The cancelled transfer still owns the event, the OVERLAPPED and the caller's
                // buffer until it has finished: wait for that before any of them goes away. One
                // that the system finished instead of cancelling has done its work, and a read's
                // report is then in the buffer and gone from the device's queue: it is the reply.
                // A caller that ran late (descheduled on a loaded machine, or handed the
                // completion late) would otherwise throw away a reply that came in time.
                if (GetOverlappedResult(handle, &overlapped, &count, TRUE)) {
                    result = TRANSFER_DONE;
                } else {
                    // Only the device going away says a write was not sent: one its cancel
                    // ended may have reached the device all the same (sent as a control
                    // transfer whose status stage the instrument holds off, the report is the
                    // instrument's although the cancel says aborted).
                    DWORD failure = GetLastError();
                    bool deviceGone = failure == ERROR_DEVICE_NOT_CONNECTED;
                    mayHaveReached = !isRead && !deviceGone;
                    gaveUp = isRead && !deviceGone;
                    if (isRead && wait == WAIT_TIMEOUT) {
                        result = READ_TIMED_OUT;
                        drainMs = IO_TIMEOUT_MS; // it waited its whole IO_TIMEOUT_MS
                    }
                }
            }
        } else {
            if (error != ERROR_HANDLE_EOF) {
                CancelIo(handle);
            }
            // The system would not start the read; the reply to its request may still come. A
            // write it would not start was not sent.
            gaveUp = isRead && error != ERROR_DEVICE_NOT_CONNECTED;
        }
    }
    if (gaveUp) {
        drainLateReport(handle, event, drainMs);
    }
    if (result == TRANSFER_DONE && bytesOut != nullptr) {
        *bytesOut = count;
    }
    if (outcome != nullptr) {
        outcome->mayHaveReachedDevice = mayHaveReached;
    }
    CloseHandle(event);
    return result;
}

void noteTransfer(bool isRead, bool ended, const ReportBuffer& buffer, std::int32_t result) {
    if (transferObserver != nullptr) {
        transferObserver(TransferStep{isRead, ended, &buffer, result});
    }
}

} // namespace

void drainStrayReply(HANDLE readHandle) {
    // From the failed write's end, as a read made at once would have waited and then drained.
    drainFor(readHandle, REPLY_WINDOW_MS);
}

HANDLE openDeviceForWrite(const char* path) {
    return openPath(path, GENERIC_WRITE);
}

HANDLE openDeviceForRead(const char* path) {
    return openPath(path, GENERIC_READ);
}

std::int32_t writeReport(HANDLE handle, const ReportBuffer& buffer, std::uint32_t* bytesOut,
                         WriteOutcome* outcome) {
    noteTransfer(false, false, buffer, TRANSFER_FAILED);
    // WriteFile only reads the buffer; the cast is for the shared transfer routine.
    std::int32_t result = transfer(Direction::Write, handle,
                                   const_cast<std::uint8_t*>(buffer.data()), bytesOut, outcome);
    noteTransfer(false, true, buffer, result);
    return result;
}

std::int32_t readReport(HANDLE handle, ReportBuffer& buffer, std::uint32_t* bytesOut) {
    noteTransfer(true, false, buffer, TRANSFER_FAILED);
    std::int32_t result = transfer(Direction::Read, handle, buffer.data(), bytesOut, nullptr);
    noteTransfer(true, true, buffer, result);
    return result;
}

void closeDevice(HANDLE handle) {
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
}
