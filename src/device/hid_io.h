// Moving single 65-byte reports between the library and the instrument.
#pragma once

#include "platform/win32.h"

#include <array>
#include <cstdint>

// Byte 0 is the HID report ID (0 in every request, not looked at in a reply), bytes 1 to 64 the
// payload. A request's buffer receives its reply.
inline constexpr DWORD REPORT_SIZE = 65;
using ReportBuffer = std::array<std::uint8_t, REPORT_SIZE>;

// The longest wait for a transfer the system reports as pending.
inline constexpr DWORD IO_TIMEOUT_MS = 1000;

// How long a pending read waits for its reply before it gives up: IO_TIMEOUT_MS, but less in an
// attempt that a retry began late in its window (attemptWithRetries sets it, and the device turn
// restores it when the conversation ends), so that a read that gives up there and its drain
// (readReport) still end within a call's bound on faults. Set and read only by the thread that
// has the device turn.
extern DWORD pendingReadWaitMs;

// Transfer results.
inline constexpr std::int32_t TRANSFER_FAILED = 0;
inline constexpr std::int32_t TRANSFER_DONE = 1;
inline constexpr std::int32_t READ_TIMED_OUT = 258; // the system's WAIT_TIMEOUT

// Opens the narrow record path (widened one character per byte) for writing, overlapped so that a
// write the instrument does not take can be abandoned. INVALID_HANDLE_VALUE when it fails.
HANDLE openDeviceForWrite(const char* path);
// The same for reading, overlapped so that a read can be abandoned after IO_TIMEOUT_MS.
HANDLE openDeviceForRead(const char* path);

// Sends the 65 bytes of `buffer`. Returns TRANSFER_DONE or TRANSFER_FAILED; a write not finished
// within IO_TIMEOUT_MS is cancelled and fails. `bytesOut` may be null; when given it holds 0
// unless the result is TRANSFER_DONE, then the count moved.
std::int32_t writeReport(HANDLE handle, const ReportBuffer& buffer, std::uint32_t* bytesOut);

// Whether the last write that did not succeed may have reached the device all the same: it went
// pending, and then its outcome could not be read, or it failed for another reason than its
// cancel or the device going away. Its reply may then be on its way: a caller that holds a read
// handle on the device drains it (drainStrayReply) before it closes that handle.
extern bool lastWriteMayHaveReachedDevice;

// Waits on `readHandle` for one report, and drops it: the reply to a request whose write failed
// but may have reached the device, for as long as a read of it would have waited and then
// drained (see readReport).
void drainStrayReply(HANDLE readHandle);

// Receives one report into `buffer`. Returns TRANSFER_DONE, TRANSFER_FAILED, or READ_TIMED_OUT
// when no report came within pendingReadWaitMs. `bytesOut` as for writeReport. A transfer that
// was cancelled has finished before this returns, so nothing lands in `buffer` afterwards; one
// that the system completed although the wait for it had run out counts as done (its report is
// the reply), for a read and a write alike.
//
// A read that gave up leaves its request's reply on its way, and the system hands an arriving
// report to every read handle open at that moment: the next read on any handle, in this call, a
// later one or another process's, would take it as its own reply. So a read that ends without
// its reply (timed out, its wait failed, the system would not start it or could not make its
// event, or it failed: replies are not matched with requests, so the failure may have been
// another request's) goes on waiting on `handle` for one report, and drops it; a failure that
// comes meanwhile does not end the wait. It waits for up to IO_TIMEOUT_MS after it timed out or
// failed, and, when it gave up at once, for as long as it would have waited and IO_TIMEOUT_MS
// more. It still counts as timed out (or failed). Only then may the handle be closed and the
// device turn released. A reply later than that (more than 2000 ms after its read began, or
// 1000 ms after the failure it met) can still reach a later read. A read whose failure says the
// device is no longer connected waits no longer: nothing more can come.
std::int32_t readReport(HANDLE handle, ReportBuffer& buffer, std::uint32_t* bytesOut);

// One transfer as it begins and as it ends. `buffer` holds the request being written, or what a
// read received once it ended; `result` is set once it ended.
struct TransferStep {
    bool isRead;
    bool ended;
    const ReportBuffer* buffer;
    std::int32_t result;
};

// Called as every transfer begins and as it ends: for a tool that shows and times the exchanges
// (orvane-host --probe). The DLL sets none, and the transfers then make exactly their own calls.
using TransferObserver = void (*)(const TransferStep& step);
extern TransferObserver transferObserver;

// Closes a handle an open returned, if it is valid.
void closeDevice(HANDLE handle);
