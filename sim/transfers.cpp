// Report transfers: WriteFile, ReadFile, the waits on them, their outcome and their cancelling.
#include "world.h"

#include <cstring>

namespace sim::detail {

Transfer* findTransfer(int id) {
    for (Transfer& transfer : world().transfers) {
        if (transfer.id == id) {
            return &transfer;
        }
    }
    return nullptr;
}

Transfer* pendingTransferFor(const OVERLAPPED* overlapped) {
    for (Transfer& transfer : world().transfers) {
        if (!transfer.completed && transfer.overlapped == overlapped) {
            return &transfer;
        }
    }
    return nullptr;
}

void completeTransfer(Transfer& transfer, DWORD error, DWORD count) {
    transfer.completed = true;
    transfer.error = error;
    transfer.count = count;
    if (error == ERROR_OPERATION_ABORTED) {
        ++world().counters.transfersCancelled;
    }
    if (transfer.released) {
        // Windows would write the outcome into the OVERLAPPED and signal an event that may
        // already be someone else's; neither is touched here.
        recordProblem(ProblemKind::LateCompletion, "transfer " + std::to_string(transfer.id) +
                                                       " completed after its event was closed");
        return;
    }
    transfer.overlapped->Internal = error == 0                         ? STATUS_SUCCESS_VALUE
                                    : error == ERROR_OPERATION_ABORTED ? STATUS_CANCELLED_VALUE
                                                                       : STATUS_FAILED_VALUE;
    transfer.overlapped->InternalHigh = count;
    setEvent(transfer.event);
}

void finishCancellations(HANDLE event) {
    for (Transfer& transfer : world().transfers) {
        if (!transfer.completed && transfer.cancelRequested && !transfer.taken &&
            (event == nullptr || transfer.event == event)) {
            completeTransfer(transfer, ERROR_OPERATION_ABORTED, 0);
        }
    }
}

} // namespace sim::detail

namespace {

using namespace sim;
using namespace sim::detail;

// The checks ReadFile and WriteFile share. Returns the file, or null with the call failed.
FileState* transferTarget(const CallFrame& frame, HANDLE file, DWORD access, const void* buffer,
                          LPDWORD count, LPOVERLAPPED overlapped) {
    const char* name = serviceName(callAt(frame).service);
    HandleState* state = lookup(file, HandleKind::File);
    if (state == nullptr) {
        recordProblem(ProblemKind::BadHandle,
                      std::string(name) + "(" + handleText(file) + "): not an open device handle");
        failWith(frame, ERROR_INVALID_HANDLE);
        return nullptr;
    }
    callAt(frame).device = state->file.device;
    if (!(state->file.access & access)) {
        failWith(frame, ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (!connected(state->file)) {
        failWith(frame, ERROR_DEVICE_NOT_CONNECTED);
        return nullptr;
    }
    if (buffer == nullptr) {
        failWith(frame, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (state->file.overlapped) {
        // Windows accepts an OVERLAPPED without an event; the stack does not, because a caller
        // that bounds its wait has to wait on one.
        if (overlapped == nullptr || lookup(overlapped->hEvent, HandleKind::Event) == nullptr) {
            failWith(frame, ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        if (pendingTransferFor(overlapped) != nullptr) {
            recordProblem(ProblemKind::OverlappedReused,
                          std::string(name) + " with an OVERLAPPED whose transfer is pending");
        }
    } else if (count == nullptr && overlapped == nullptr) {
        failWith(frame, ERROR_INVALID_PARAMETER); // Windows would fault writing the count
        return nullptr;
    }
    return &state->file;
}

// A transfer that completed within the call: Windows fills the OVERLAPPED and signals its event
// on synchronous completion too.
BOOL doneAtOnce(const CallFrame& frame, LPDWORD count, LPOVERLAPPED overlapped, DWORD moved) {
    if (count != nullptr) {
        *count = moved;
    }
    if (overlapped != nullptr) {
        overlapped->Internal = STATUS_SUCCESS_VALUE;
        overlapped->InternalHigh = moved;
        setEvent(overlapped->hEvent);
    }
    callAt(frame).result = TRUE;
    return TRUE;
}

void resetEvent(HANDLE event) {
    if (HandleState* state = lookup(event, HandleKind::Event)) {
        state->event.signalled = false;
    }
}

int startTransfer(HANDLE file, InterfaceId device, bool isRead, LPOVERLAPPED overlapped,
                  void* buffer, DWORD size) {
    World& w = world();
    Transfer transfer{};
    transfer.id = w.nextTransfer++;
    transfer.file = file;
    transfer.device = device;
    transfer.isRead = isRead;
    transfer.overlapped = overlapped;
    transfer.event = overlapped->hEvent;
    transfer.buffer = static_cast<std::uint8_t*>(buffer);
    transfer.size = size;
    // Starting a transfer resets its event, as Windows does.
    resetEvent(overlapped->hEvent);
    overlapped->Internal = STATUS_PENDING_VALUE;
    overlapped->InternalHigh = 0;
    w.transfers.push_back(transfer);
    ++w.counters.transfersPended;
    return transfer.id;
}

BOOL pending(const CallFrame& frame) {
    failWith(frame, ERROR_IO_PENDING);
    callAt(frame).result = FALSE;
    return FALSE;
}

BOOL failed(const CallFrame& frame, DWORD error) {
    failWith(frame, error);
    callAt(frame).result = FALSE;
    return FALSE;
}

} // namespace

BOOL SIM_SERVICE(WriteFile)(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written,
                            LPOVERLAPPED overlapped) {
    sim::detail::WorldLock locked;
    CallFrame frame = beginCall(Service::WriteFile);
    callAt(frame).handle = file;
    callAt(frame).size = size;
    if (frame.fail) {
        return failed(frame, frame.error);
    }
    FileState* target = transferTarget(frame, file, GENERIC_WRITE, buffer, written, overlapped);
    if (target == nullptr) {
        return FALSE;
    }
    checkInTurn("WriteFile");
    // A HID write is one whole output report, of the length the interface's collection has.
    if (size != REPORT_SIZE || size != interfaceOf(target->device)->spec.outputReportLength) {
        return failed(frame, ERROR_INVALID_PARAMETER);
    }
    InterfaceId device = target->device;
    bool isOverlapped = target->overlapped;
    Report report;
    std::memcpy(report.data(), buffer, REPORT_SIZE);
    Behaviour behaviour = requestArrives(device, report);
    if (behaviour.response == Response::RefuseWrite) {
        return failed(frame, behaviour.error != 0 ? behaviour.error : ERROR_GEN_FAILURE);
    }
    Millis latency = interfaceOf(device)->writeLatencyMs;
    if (behaviour.response == Response::FailWrite) {
        DWORD error = behaviour.error != 0 ? behaviour.error : ERROR_GEN_FAILURE;
        reportTaken(device, report, behaviour);
        if (!isOverlapped) {
            if (behaviour.delayMs != 0) {
                runUntil(world().now + behaviour.delayMs, [] { return false; });
            }
            return failed(frame, error);
        }
        int id = startTransfer(file, device, false, overlapped, const_cast<void*>(buffer), size);
        Transfer* transfer = findTransfer(id);
        transfer->report = report;
        transfer->behaviour = behaviour;
        transfer->taken = true; // the instrument has it: a cancel no longer stops it
        transfer->completesAt = world().now + behaviour.delayMs;
        if (behaviour.delayMs == 0) {
            completeTransfer(*transfer, error, 0);
        } else {
            Happening happening{};
            happening.at = world().now + behaviour.delayMs;
            happening.kind = HappeningKind::CompleteWrite;
            happening.device = device;
            happening.transfer = id;
            schedule(happening);
        }
        return pending(frame);
    }
    if (!isOverlapped) {
        if (behaviour.response == Response::StallWrite) {
            recordProblem(ProblemKind::Hang,
                          "a synchronous WriteFile to an instrument that takes no report never "
                          "returns");
            return failed(frame, HANG_ERROR);
        }
        // The caller is blocked while the write takes its time.
        if (latency != 0) {
            runUntil(world().now + latency, [] { return false; });
        }
        if (!connected(lookup(file)->file)) {
            return failed(frame, ERROR_DEVICE_NOT_CONNECTED);
        }
        reportTaken(device, report, behaviour);
        return doneAtOnce(frame, written, overlapped, REPORT_SIZE);
    }
    int id = startTransfer(file, device, false, overlapped, const_cast<void*>(buffer), size);
    Transfer* transfer = findTransfer(id);
    transfer->report = report;
    transfer->behaviour = behaviour;
    if (behaviour.response != Response::StallWrite) {
        transfer->completesAt = world().now + latency;
        if (latency == 0) {
            completeTransfer(*transfer, 0, REPORT_SIZE);
            reportTaken(device, report, behaviour);
        } else {
            Happening happening{};
            happening.at = world().now + latency;
            happening.kind = HappeningKind::CompleteWrite;
            happening.device = device;
            happening.transfer = id;
            schedule(happening);
        }
    }
    return pending(frame);
}

BOOL SIM_SERVICE(ReadFile)(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read,
                           LPOVERLAPPED overlapped) {
    sim::detail::WorldLock locked;
    CallFrame frame = beginCall(Service::ReadFile);
    callAt(frame).handle = file;
    callAt(frame).size = size;
    if (frame.fail) {
        return failed(frame, frame.error);
    }
    FileState* target = transferTarget(frame, file, GENERIC_READ, buffer, read, overlapped);
    if (target == nullptr) {
        return FALSE;
    }
    checkInTurn("ReadFile");
    // A HID read needs room for a whole input report, of the length the interface's collection
    // has.
    if (size < REPORT_SIZE || size < interfaceOf(target->device)->spec.inputReportLength) {
        return failed(frame, ERROR_INVALID_USER_BUFFER);
    }
    if (target->input.empty() && !target->overlapped) {
        // A synchronous read blocks until a report comes; the clock runs to it.
        bool arrived = runUntil(FOREVER, [file] {
            HandleState* state = lookup(file);
            return !connected(state->file) || !state->file.input.empty();
        });
        if (!arrived) {
            recordProblem(ProblemKind::Hang,
                          "a synchronous ReadFile waits for a report that never comes");
            return failed(frame, HANG_ERROR);
        }
        target = &lookup(file)->file;
        if (!connected(*target)) {
            return failed(frame, ERROR_DEVICE_NOT_CONNECTED);
        }
    }
    if (!target->input.empty()) {
        Delivery delivery = target->input.front();
        target->input.pop_front();
        if (delivery.isError) {
            return failed(frame, delivery.error);
        }
        std::memcpy(buffer, delivery.report.data(), REPORT_SIZE);
        return doneAtOnce(frame, read, overlapped, REPORT_SIZE);
    }
    startTransfer(file, target->device, true, overlapped, buffer, size);
    return pending(frame);
}

DWORD SIM_SERVICE(WaitForSingleObject)(HANDLE object, DWORD milliseconds) {
    sim::detail::WorldLock locked;
    CallFrame frame = beginCall(Service::WaitForSingleObject);
    callAt(frame).handle = object;
    callAt(frame).milliseconds = milliseconds;
    callAt(frame).result = WAIT_FAILED;
    if (frame.fail) {
        failWith(frame, frame.error);
        return WAIT_FAILED;
    }
    if (lookup(object, HandleKind::Mutex) != nullptr) {
        return waitForMutex(frame, object, milliseconds);
    }
    if (lookup(object, HandleKind::Event) == nullptr) {
        // Only events and mutexes are waited on here (a device handle would be a legal, but
        // unused, object).
        recordProblem(ProblemKind::BadHandle,
                      "WaitForSingleObject(" + handleText(object) + "): not an open event");
        failWith(frame, ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    Millis target = milliseconds == INFINITE ? FOREVER : timerExpiry(world().now + milliseconds);
    bool signalled =
        runUntil(target, [object] { return lookup(object, HandleKind::Event)->event.signalled; });
    if (!signalled) {
        if (milliseconds == INFINITE) {
            recordProblem(ProblemKind::Hang,
                          "WaitForSingleObject(INFINITE) on an event nothing will signal");
            failWith(frame, HANG_ERROR);
            return WAIT_FAILED;
        }
        callAt(frame).result = WAIT_TIMEOUT;
        return WAIT_TIMEOUT;
    }
    EventState& event = lookup(object)->event;
    if (!event.manualReset) {
        event.signalled = false;
    }
    callAt(frame).result = WAIT_OBJECT_0;
    return WAIT_OBJECT_0;
}

BOOL SIM_SERVICE(GetOverlappedResult)(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred,
                                      BOOL wait) {
    sim::detail::WorldLock locked;
    CallFrame frame = beginCall(Service::GetOverlappedResult);
    callAt(frame).handle = file;
    callAt(frame).wait = wait;
    if (lookup(file, HandleKind::File) == nullptr) {
        recordProblem(ProblemKind::BadHandle,
                      "GetOverlappedResult(" + handleText(file) + "): not an open device handle");
        return failed(frame, frame.fail ? frame.error : ERROR_INVALID_HANDLE);
    }
    if (overlapped == nullptr || transferred == nullptr) {
        return failed(frame, frame.fail ? frame.error : ERROR_INVALID_PARAMETER);
    }
    Transfer* transfer = nullptr;
    for (auto it = world().transfers.rbegin(); it != world().transfers.rend(); ++it) {
        if (it->overlapped == overlapped && it->file == file) {
            transfer = &*it;
            break;
        }
    }
    if (transfer != nullptr && !transfer->completed && wait) {
        int id = transfer->id;
        bool done = runUntil(FOREVER, [id] { return findTransfer(id)->completed; });
        transfer = findTransfer(id);
        if (!done) {
            recordProblem(ProblemKind::Hang, "GetOverlappedResult waits for transfer " +
                                                 std::to_string(id) + ", which never completes");
            return failed(frame, frame.fail ? frame.error : HANG_ERROR);
        }
        // The wait was on the transfer's event: an auto-reset one is consumed by it.
        if (HandleState* event = lookup(transfer->event, HandleKind::Event);
            event != nullptr && !event->event.manualReset) {
            event->event.signalled = false;
        }
    }
    if (frame.fail) {
        return failed(frame, frame.error);
    }
    if (transfer == nullptr) {
        // Not one of this handle's transfers: what the OVERLAPPED says is all there is.
        if (overlapped->Internal == STATUS_PENDING_VALUE) {
            return failed(frame, ERROR_IO_INCOMPLETE);
        }
        *transferred = static_cast<DWORD>(overlapped->InternalHigh);
        if (overlapped->Internal != STATUS_SUCCESS_VALUE) {
            return failed(frame, ERROR_GEN_FAILURE);
        }
        callAt(frame).result = TRUE;
        return TRUE;
    }
    if (!transfer->completed) {
        return failed(frame, ERROR_IO_INCOMPLETE);
    }
    *transferred = transfer->count;
    if (transfer->error != 0) {
        return failed(frame, transfer->error);
    }
    callAt(frame).result = TRUE;
    return TRUE;
}

BOOL SIM_SERVICE(CancelIo)(HANDLE file) {
    sim::detail::WorldLock locked;
    CallFrame frame = beginCall(Service::CancelIo);
    callAt(frame).handle = file;
    if (lookup(file, HandleKind::File) == nullptr) {
        recordProblem(ProblemKind::BadHandle,
                      "CancelIo(" + handleText(file) + "): not an open device handle");
        return failed(frame, ERROR_INVALID_HANDLE);
    }
    // The cancel is asked for here and completes when someone waits for the transfer (or time
    // passes); until then a report that arrives still lands in the transfer's buffer.
    for (Transfer& transfer : world().transfers) {
        if (!transfer.completed && transfer.file == file) {
            transfer.cancelRequested = true;
        }
    }
    if (frame.fail) {
        return failed(frame, frame.error);
    }
    callAt(frame).result = TRUE;
    return TRUE;
}
