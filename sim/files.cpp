// Opening device paths, events, closing handles, and a device's HID attributes.
#include "world.h"

namespace {

using namespace sim;
using namespace sim::detail;

bool sameText(const WCHAR* text, const Path& path) {
    std::size_t i = 0;
    for (; text[i] != 0; ++i) {
        if (i == path.size() || text[i] != path[i]) {
            return false;
        }
    }
    return i == path.size();
}

// Whether a new handle with `access` and `share` may be opened next to the handles open already,
// by the sharing rules of Windows: each side must share what the other asks for.
bool sharingAllows(InterfaceId id, int generation, DWORD access, DWORD share) {
    for (const auto& [value, handle] : world().handles) {
        if (handle.kind != HandleKind::File || handle.file.device != id ||
            handle.file.generation != generation) {
            continue;
        }
        const FileState& other = handle.file;
        if (((access & GENERIC_READ) && !(other.share & FILE_SHARE_READ)) ||
            ((access & GENERIC_WRITE) && !(other.share & FILE_SHARE_WRITE)) ||
            ((other.access & GENERIC_READ) && !(share & FILE_SHARE_READ)) ||
            ((other.access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE))) {
            return false;
        }
    }
    return true;
}

} // namespace

HANDLE SIM_SERVICE(CreateFileW)(LPCWSTR path, DWORD access, DWORD shareMode,
                                LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                HANDLE templateFile) {
    sim::detail::WorldLock locked;
    (void)security;
    CallFrame frame = beginCall(Service::CreateFileW);
    Call& call = callAt(frame);
    call.access = access;
    call.flags = flags;
    call.handle = INVALID_HANDLE_VALUE;
    call.result = reinterpret_cast<std::uintptr_t>(INVALID_HANDLE_VALUE);
    if (frame.fail) {
        failWith(frame, frame.error);
        return INVALID_HANDLE_VALUE;
    }
    if (path == nullptr || disposition != OPEN_EXISTING || templateFile != nullptr) {
        failWith(frame, ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    World& w = world();
    InterfaceId found = -1;
    for (InterfaceId id : w.order) {
        const InterfaceState& device = w.interfaces[static_cast<std::size_t>(id)];
        if (device.plugged && sameText(path, device.spec.path)) {
            found = id;
            break;
        }
    }
    if (found < 0) {
        failWith(frame, ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    callAt(frame).device = found;
    const InterfaceState& device = w.interfaces[static_cast<std::size_t>(found)];
    bool writeRefused = (access & GENERIC_WRITE) && !device.spec.opensForWrite;
    bool readRefused = (access & GENERIC_READ) && !device.spec.opensForRead;
    if (writeRefused || readRefused) {
        failWith(frame, !writeRefused && device.spec.readOpenError != 0 ? device.spec.readOpenError
                                                                        : device.spec.openError);
        return INVALID_HANDLE_VALUE;
    }
    if (!sharingAllows(found, device.generation, access, shareMode)) {
        failWith(frame, ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    int generation = device.generation;
    HANDLE handle = newHandle(HandleKind::File);
    FileState& file = lookup(handle)->file;
    file.device = found;
    file.generation = generation;
    file.access = access;
    file.share = shareMode;
    file.overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    callAt(frame).handle = handle;
    callAt(frame).result = reinterpret_cast<std::uintptr_t>(handle);
    return handle;
}

HANDLE SIM_SERVICE(CreateEventW)(LPSECURITY_ATTRIBUTES security, BOOL manualReset,
                                 BOOL initialState, LPCWSTR name) {
    sim::detail::WorldLock locked;
    (void)security;
    (void)name; // named events are not shared between processes here: there is one process
    CallFrame frame = beginCall(Service::CreateEventW);
    if (frame.fail) {
        failWith(frame, frame.error);
        return nullptr;
    }
    HANDLE event = newHandle(HandleKind::Event);
    EventState& state = lookup(event)->event;
    state.manualReset = manualReset != FALSE;
    state.signalled = initialState != FALSE;
    callAt(frame).handle = event;
    callAt(frame).result = reinterpret_cast<std::uintptr_t>(event);
    return event;
}

BOOL SIM_SERVICE(CloseHandle)(HANDLE object) {
    sim::detail::WorldLock locked;
    CallFrame frame = beginCall(Service::CloseHandle);
    callAt(frame).handle = object;
    HandleState* state = lookup(object);
    if (state == nullptr || state->kind == HandleKind::DeviceSet) {
        recordProblem(ProblemKind::BadHandle,
                      "CloseHandle(" + handleText(object) + "): not an open handle");
        failWith(frame, ERROR_INVALID_HANDLE);
        return FALSE;
    }
    for (Transfer& transfer : world().transfers) {
        if (transfer.completed) {
            continue;
        }
        if (state->kind == HandleKind::Event && transfer.event == object) {
            recordProblem(ProblemKind::EventClosedWhilePending,
                          "the event of pending transfer " + std::to_string(transfer.id) +
                              " was closed; its completion would land in released memory");
            transfer.released = true;
        }
        if (state->kind == HandleKind::File && transfer.file == object) {
            // Windows cancels it; its OVERLAPPED and buffer are most likely gone by now.
            recordProblem(ProblemKind::HandleClosedWhilePending,
                          "device handle closed with transfer " + std::to_string(transfer.id) +
                              " pending");
            transfer.released = true;
            transfer.completed = true;
            transfer.error = ERROR_OPERATION_ABORTED;
        }
    }
    if (state->kind == HandleKind::Mutex) {
        closeMutexHandle(*state);
    }
    // Handle values are never reused, so forgetting a closed one keeps it recognised as stale
    // while every walk over the open handles stays short.
    world().handles.erase(reinterpret_cast<std::uintptr_t>(object));
    if (frame.fail) {
        failWith(frame, frame.error);
        return FALSE;
    }
    callAt(frame).result = TRUE;
    return TRUE;
}

FileState* sim::detail::queriedDevice(const CallFrame& frame, HANDLE device) {
    callAt(frame).handle = device;
    if (frame.fail) {
        failWith(frame, frame.error);
        return nullptr;
    }
    HandleState* state = lookup(device, HandleKind::File);
    if (state == nullptr) {
        recordProblem(ProblemKind::BadHandle, std::string(serviceName(callAt(frame).service)) +
                                                  "(" + handleText(device) +
                                                  "): not an open device handle");
        failWith(frame, ERROR_INVALID_HANDLE);
        return nullptr;
    }
    callAt(frame).device = state->file.device;
    if (!connected(state->file)) {
        failWith(frame, ERROR_DEVICE_NOT_CONNECTED);
        return nullptr;
    }
    return &state->file;
}

BOOLEAN SIM_SERVICE(HidD_GetAttributes)(HANDLE device, PHIDD_ATTRIBUTES attributes) {
    sim::detail::WorldLock locked;
    CallFrame frame = beginCall(Service::HidD_GetAttributes);
    FileState* file = queriedDevice(frame, device);
    if (file == nullptr) {
        return FALSE;
    }
    if (attributes == nullptr || attributes->Size != sizeof(HIDD_ATTRIBUTES)) {
        failWith(frame, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const InterfaceSpec& spec = interfaceOf(file->device)->spec;
    attributes->VendorID = spec.vendorId;
    attributes->ProductID = spec.productId;
    attributes->VersionNumber = spec.versionNumber;
    callAt(frame).result = TRUE;
    return TRUE;
}
