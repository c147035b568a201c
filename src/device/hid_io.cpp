#include "device/hid_io.h"

#include <cstdio>
#include <cstring>

TransferObserver transferObserver = nullptr;
DWORD pendingReadWaitMs = IO_TIMEOUT_MS;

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

// After a read gave up: waits on `handle`, for up to IO_TIMEOUT_MS, for the report that was on
// its way to it, and drops it, so that no later read takes it as its own reply. The scratch
// transfer has finished (done, failed or cancelled) before this returns.
void drainLateReport(HANDLE handle, HANDLE event) {
    ReportBuffer scratch;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD count = 0;
    if (ReadFile(handle, scratch.data(), REPORT_SIZE, &count, &overlapped) ||
        GetLastError() != ERROR_IO_PENDING) {
        return; // It was here already, or the handle takes no reads now (the device is gone).
    }
    if (WaitForSingleObject(event, IO_TIMEOUT_MS) != WAIT_OBJECT_0) {
        CancelIo(handle);
    }
    GetOverlappedResult(handle, &overlapped, &count, TRUE);
}

// One overlapped transfer of exactly REPORT_SIZE bytes, bounded by IO_TIMEOUT_MS.
std::int32_t transfer(Direction direction, HANDLE handle, void* buffer, std::uint32_t* bytesOut) {
    if (bytesOut != nullptr) {
        *bytesOut = 0;
    }
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
        return TRANSFER_FAILED; // Without an event there is no way to bound the transfer.
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD count = 0;
    BOOL started = direction == Direction::Read
                       ? ReadFile(handle, buffer, REPORT_SIZE, &count, &overlapped)
                       : WriteFile(handle, buffer, REPORT_SIZE, &count, &overlapped);
    std::int32_t result = TRANSFER_FAILED;
    if (started) {
        result = TRANSFER_DONE;
    } else {
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            DWORD wait = WaitForSingleObject(event, direction == Direction::Read ? pendingReadWaitMs
                                                                                 : IO_TIMEOUT_MS);
            if (wait == WAIT_OBJECT_0) {
                if (GetOverlappedResult(handle, &overlapped, &count, FALSE)) {
                    result = TRANSFER_DONE;
                } else {
                    runtimePrintf()("Error: %d", static_cast<int>(GetLastError()));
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
                } else if (direction == Direction::Read) {
                    if (wait == WAIT_TIMEOUT) {
                        result = READ_TIMED_OUT;
                    }
                    // The reply this read gave up on may still come: see readReport.
                    drainLateReport(handle, event);
                }
            }
        } else if (error != ERROR_HANDLE_EOF) {
            CancelIo(handle);
        }
    }
    if (result == TRANSFER_DONE && bytesOut != nullptr) {
        *bytesOut = count;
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

HANDLE openDeviceForWrite(const char* path) {
    return openPath(path, GENERIC_WRITE);
}

HANDLE openDeviceForRead(const char* path) {
    return openPath(path, GENERIC_READ);
}

std::int32_t writeReport(HANDLE handle, const ReportBuffer& buffer, std::uint32_t* bytesOut) {
    noteTransfer(false, false, buffer, TRANSFER_FAILED);
    // WriteFile only reads the buffer; the cast is for the shared transfer routine.
    std::int32_t result =
        transfer(Direction::Write, handle, const_cast<std::uint8_t*>(buffer.data()), bytesOut);
    noteTransfer(false, true, buffer, result);
    return result;
}

std::int32_t readReport(HANDLE handle, ReportBuffer& buffer, std::uint32_t* bytesOut) {
    noteTransfer(true, false, buffer, TRANSFER_FAILED);
    std::int32_t result = transfer(Direction::Read, handle, buffer.data(), bytesOut);
    noteTransfer(true, true, buffer, result);
    return result;
}

void closeDevice(HANDLE handle) {
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
}
