// A HID device's capabilities: its preparsed data, and the report lengths HidP_GetCaps reads from
// it, each interface's own (InterfaceSpec's report lengths).
#include "world.h"

#include <cstring>

namespace {

using namespace sim;
using namespace sim::detail;

// HidP_GetCaps' results (hidpi.h): success, and preparsed data it does not know.
constexpr NTSTATUS CAPS_SUCCESS = static_cast<NTSTATUS>(0x00110000);
constexpr NTSTATUS CAPS_INVALID_PREPARSED_DATA = static_cast<NTSTATUS>(0xC0110001);

std::uintptr_t valueOf(PHIDP_PREPARSED_DATA data) {
    return reinterpret_cast<std::uintptr_t>(data);
}

} // namespace

BOOLEAN SIM_SERVICE(HidD_GetPreparsedData)(HANDLE device, PHIDP_PREPARSED_DATA* data) {
    WorldLock locked;
    CallFrame frame = beginCall(Service::HidD_GetPreparsedData);
    FileState* file = queriedDevice(frame, device);
    if (file == nullptr) {
        return FALSE;
    }
    if (data == nullptr) {
        failWith(frame, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A value from the handle numbering, which never repeats, so it is never taken for a handle.
    std::uintptr_t block = world().nextHandle;
    world().nextHandle += 4;
    world().preparsedData[block] = file->device;
    *data = reinterpret_cast<PHIDP_PREPARSED_DATA>(block);
    callAt(frame).result = TRUE;
    return TRUE;
}

NTSTATUS SIM_SERVICE(HidP_GetCaps)(PHIDP_PREPARSED_DATA data, PHIDP_CAPS capabilities) {
    WorldLock locked;
    CallFrame frame = beginCall(Service::HidP_GetCaps);
    // It reports through its result alone, not the last error.
    callAt(frame).result = static_cast<ULONG>(CAPS_INVALID_PREPARSED_DATA);
    if (frame.fail) {
        return CAPS_INVALID_PREPARSED_DATA;
    }
    auto found = world().preparsedData.find(valueOf(data));
    if (found == world().preparsedData.end()) {
        recordProblem(ProblemKind::BadHandle, "HidP_GetCaps: not preparsed data it handed out");
        return CAPS_INVALID_PREPARSED_DATA;
    }
    if (capabilities == nullptr) {
        return CAPS_INVALID_PREPARSED_DATA;
    }
    callAt(frame).device = found->second;
    const InterfaceSpec& spec = interfaceOf(found->second)->spec;
    std::memset(capabilities, 0, sizeof(*capabilities));
    capabilities->InputReportByteLength = spec.inputReportLength;
    capabilities->OutputReportByteLength = spec.outputReportLength;
    callAt(frame).result = static_cast<ULONG>(CAPS_SUCCESS);
    return CAPS_SUCCESS;
}

BOOLEAN SIM_SERVICE(HidD_FreePreparsedData)(PHIDP_PREPARSED_DATA data) {
    WorldLock locked;
    CallFrame frame = beginCall(Service::HidD_FreePreparsedData);
    if (world().preparsedData.erase(valueOf(data)) == 0) {
        recordProblem(ProblemKind::BadHandle, "HidD_FreePreparsedData: not preparsed data it "
                                              "handed out");
        failWith(frame, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // As with CloseHandle, a failure on demand still releases.
    if (frame.fail) {
        failWith(frame, frame.error);
        return FALSE;
    }
    callAt(frame).result = TRUE;
    return TRUE;
}

namespace sim {

int openPreparsedData() {
    return static_cast<int>(detail::world().preparsedData.size());
}

} // namespace sim
