// Moving single 65-byte reports between the library and the instrument.
#pragma once

#include "platform/win32.h"

#include <array>
#include <cstdint>

// Byte 0 is the HID report ID (0 in every request, not looked at in a reply), bytes 1 to 64 the
// payload. A request's buffer receives its reply.
inline constexpr DWORD REPORT_SIZE = 65;
using ReportBuffer = std::array<std::uint8_t, REPORT_SIZE>;

// The longest wait for a transfer the system reports as pending. Fixed: no caller shortens it.
inline constexpr DWORD IO_TIMEOUT_MS = 1000;

// ---------------------------------------------------------------------------------------------
// The rule that keeps every reply with its own request, stated once here; the code that keeps
// it on each path refers to it as "the reply rule".
//
// A report that answers a request and arrives within REPLY_WINDOW_MS of that request's write is
// taken by that request's own read or dropped, never by another read: not in this call, a later
// call, or another process's call.
//
// Why it needs keeping: Windows' HID class driver gives every read handle open on the device, in
// every process, its own copy of each input report at the moment it arrives, and a reply is
// never matched with its request (bytes 0 to 4 of a reply are not read, and nothing may depend on
// the instrument echoing a request). So it is kept by time alone, on every path:
//  1. A read waits its full IO_TIMEOUT_MS. One that ends without its reply (timed out, failed,
//     could not start or could not make its event) keeps its handle open, taking and dropping
//     the report that comes, for IO_TIMEOUT_MS more after a timeout (REPLY_WINDOW_MS from its
//     start), and for REPLY_WINDOW_MS after any other end, whose moment within the wait is not
//     known (readReport).
//  2. A write whose outcome says it failed, though its request may have reached the device, is
//     reported to its caller in WriteOutcome; a caller with a read handle on the device then
//     drains it for REPLY_WINDOW_MS from the write's end before it closes it (drainStrayReply,
//     commands' exchange). LED writes have no reply to drain.
//  3. Handles are closed, and the device turn released, only after that (exchange, the device
//     operations, device_turn).
//  4. After a holder of the turn that ended mid-conversation, the next conversation first lets
//     REPLY_WINDOW_MS pass with none of its handles open (device_turn), and a process keeps its
//     handle on the turn's mutex from its first call so that such an end is seen.
//  5. No attempt, retry or caller shortens any of these waits.
// Only a write the system refused at once (or that never started: its event could not be made)
// and one whose device is gone count as not delivered.
// One its cancel ended (ERROR_OPERATION_ABORTED) may have reached the instrument all the same:
// the DLL cannot know the instrument's endpoints, and where it has no interrupt-OUT endpoint the
// report goes as a control transfer, which the instrument can have taken while it holds off the
// status stage; so it is drained like any other failed write (a stalling instrument's call then
// holds the host REPLY_WINDOW_MS longer, within FAULT_HOLD_BOUND_MS, functions/hold_bound.h).
// A drain lasts its span on the system's clock from its start however coarse the tick count
// (TICK_STEP_MS), and ends early only once the report it waits for has come and been dropped. A
// reply later than REPLY_WINDOW_MS can still reach a later read; so can the last reply of a host
// that ended while no process had the turn's mutex open, to a process's first call within
// REPLY_WINDOW_MS of it.
inline constexpr DWORD REPLY_WINDOW_MS = 2 * IO_TIMEOUT_MS;

// The coarsest step of the system's tick count (GetTickCount64), rounded up: Windows' default
// timer moves it, and ends every timed wait and Sleep, in steps of 15.625 ms. A span measured with
// the tick count can be off by up to a step, and a wait can end up to a step after its time.
inline constexpr DWORD TICK_STEP_MS = 16;

// Transfer results.
inline constexpr std::int32_t TRANSFER_FAILED = 0;
inline constexpr std::int32_t TRANSFER_DONE = 1;
inline constexpr std::int32_t READ_TIMED_OUT = 258; // the system's WAIT_TIMEOUT

// Opens the narrow record path (widened one character per byte) for writing, overlapped so that a
// write the instrument does not take can be abandoned. INVALID_HANDLE_VALUE when it fails.
HANDLE openDeviceForWrite(const char* path);
// The same for reading, overlapped so that a read can be abandoned after IO_TIMEOUT_MS.
HANDLE openDeviceForRead(const char* path);

// What a write that did not succeed leaves its caller to do.
struct WriteOutcome {
    // The write went pending and then failed, its cancel included, or its outcome could not be
    // read, for any reason but the device going away: its request may have reached the device,
    // and its reply may be on its way. False for a write refused at once, one never started
    // (its event could not be made) and one whose device is gone.
    bool mayHaveReachedDevice;
};

// Sends the 65 bytes of `buffer`. Returns TRANSFER_DONE or TRANSFER_FAILED; a write not finished
// within IO_TIMEOUT_MS is cancelled and fails. `bytesOut` may be null; when given it holds 0
// unless the result is TRANSFER_DONE, then the count moved. `outcome`, when given, is filled in.
std::int32_t writeReport(HANDLE handle, const ReportBuffer& buffer, std::uint32_t* bytesOut,
                         WriteOutcome* outcome = nullptr);

// Called at once after a write whose outcome says it may have reached the device: keeps
// `readHandle` open, waiting on it for the reply and dropping it, for REPLY_WINDOW_MS from now
// (the reply rule, 2).
void drainStrayReply(HANDLE readHandle);

// Receives one report into `buffer`. Returns TRANSFER_DONE, TRANSFER_FAILED, or READ_TIMED_OUT
// when no report came within IO_TIMEOUT_MS. `bytesOut` as for writeReport. A transfer that was
// cancelled has finished before this returns, so nothing lands in `buffer` afterwards; one that
// the system completed although the wait for it had run out counts as done (its report is the
// reply), for a read and a write alike. A read that ends without its reply drains its handle
// before it returns (the reply rule, 1), and still counts as timed out or failed. A read whose
// failure says the device is no longer connected does not drain: nothing more can come (on
// Windows such a handle's next read fails at once with the same error, so this only saves the
// drain's own call).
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
