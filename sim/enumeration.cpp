// Device enumeration: the HID class identifier, the set of present HID interfaces, and each
// interface's path.
#include "world.h"

#include <cstddef>
#include <cstring>

namespace {

using namespace sim;
using namespace sim::detail;

// {4D1E55B2-F16F-11CF-88CB-001111000030}, the HID device interface class.
constexpr GUID HID_GUID = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// {745A17A0-74D3-11D0-B6FE-00A0C90F57DA}, the HIDClass setup class of the devices.
constexpr GUID HIDCLASS_GUID = {
    0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};

constexpr DWORD SPINT_ACTIVE_FLAG = 0x1;
constexpr DWORD DIGCF_ALLCLASSES_FLAG = 0x4;

bool isHidGuid(const GUID* guid) {
    return guid != nullptr && std::memcmp(guid, &HID_GUID, sizeof(GUID)) == 0;
}

DeviceSetState* setOf(const CallFrame& frame, HDEVINFO set) {
    HandleState* state = lookup(set, HandleKind::DeviceSet);
    if (state == nullptr) {
        recordProblem(ProblemKind::BadHandle, std::string(serviceName(callAt(frame).service)) +
                                                  ": not an open device-information set");
        failWith(frame, ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &state->set;
}

BOOL failed(const CallFrame& frame, DWORD error) {
    failWith(frame, error);
    callAt(frame).result = FALSE;
    return FALSE;
}

} // namespace

void SIM_SERVICE(HidD_GetHidGuid)(LPGUID hidGuid) {
    sim::detail::WorldLock locked;
    beginCall(Service::HidD_GetHidGuid);
    *hidGuid = HID_GUID;
}

HDEVINFO SIM_SERVICE(SetupDiGetClassDevsW)(const GUID* classGuid, PCWSTR enumerator, HWND parent,
                                           DWORD flags) {
    sim::detail::WorldLock locked;
    (void)parent;
    CallFrame frame = beginCall(Service::SetupDiGetClassDevsW);
    callAt(frame).flags = flags;
    callAt(frame).handle = INVALID_HANDLE_VALUE;
    callAt(frame).result = reinterpret_cast<std::uintptr_t>(INVALID_HANDLE_VALUE);
    if (frame.fail) {
        failWith(frame, frame.error);
        return INVALID_HANDLE_VALUE;
    }
    if (classGuid == nullptr && !(flags & DIGCF_ALLCLASSES_FLAG)) {
        failWith(frame, ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    HDEVINFO set = newHandle(HandleKind::DeviceSet);
    DeviceSetState& members = lookup(set)->set;
    // Only a query for interfaces of the HID class finds them: without DIGCF_DEVICEINTERFACE the
    // identifier would name a setup class, and there is no such class. Without DIGCF_PRESENT
    // the set also holds interfaces that are not plugged in.
    if ((flags & DIGCF_DEVICEINTERFACE) && isHidGuid(classGuid) && enumerator == nullptr) {
        for (InterfaceId id : world().order) {
            const InterfaceState& device = world().interfaces[static_cast<std::size_t>(id)];
            if (device.plugged || !(flags & DIGCF_PRESENT)) {
                members.members.push_back(id);
                members.paths.push_back(device.spec.path);
            }
        }
    }
    callAt(frame).handle = set;
    callAt(frame).result = reinterpret_cast<std::uintptr_t>(set);
    return set;
}

BOOL SIM_SERVICE(SetupDiEnumDeviceInterfaces)(HDEVINFO set, PSP_DEVINFO_DATA device,
                                              const GUID* interfaceClass, DWORD memberIndex,
                                              PSP_DEVICE_INTERFACE_DATA interfaceData) {
    sim::detail::WorldLock locked;
    (void)device; // a device filter is not used by the product; the whole set is enumerated
    CallFrame frame = beginCall(Service::SetupDiEnumDeviceInterfaces);
    callAt(frame).handle = set;
    callAt(frame).index = memberIndex;
    if (frame.fail) {
        return failed(frame, frame.error);
    }
    DeviceSetState* members = setOf(frame, set);
    if (members == nullptr) {
        return FALSE;
    }
    if (interfaceData == nullptr || interfaceClass == nullptr) {
        return failed(frame, ERROR_INVALID_PARAMETER);
    }
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return failed(frame, ERROR_INVALID_USER_BUFFER);
    }
    if (!isHidGuid(interfaceClass) || memberIndex >= members->members.size()) {
        return failed(frame, ERROR_NO_MORE_ITEMS);
    }
    InterfaceId id = members->members[memberIndex];
    callAt(frame).device = id;
    interfaceData->InterfaceClassGuid = HID_GUID;
    interfaceData->Flags = interfaceOf(id)->plugged ? SPINT_ACTIVE_FLAG : 0;
    // Which member of which set: the detail call checks both.
    interfaceData->Reserved = memberIndex + 1;
    callAt(frame).result = TRUE;
    return TRUE;
}

BOOL SIM_SERVICE(SetupDiGetDeviceInterfaceDetailW)(HDEVINFO set,
                                                   PSP_DEVICE_INTERFACE_DATA interfaceData,
                                                   PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                                   DWORD detailSize, PDWORD requiredSize,
                                                   PSP_DEVINFO_DATA device) {
    sim::detail::WorldLock locked;
    CallFrame frame = beginCall(Service::SetupDiGetDeviceInterfaceDetailW);
    callAt(frame).handle = set;
    callAt(frame).size = detailSize;
    if (frame.fail) {
        return failed(frame, frame.error);
    }
    DeviceSetState* members = setOf(frame, set);
    if (members == nullptr) {
        return FALSE;
    }
    if (interfaceData == nullptr || interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return failed(frame, ERROR_INVALID_USER_BUFFER);
    }
    ULONG_PTR member = interfaceData->Reserved;
    if (member == 0 || member > members->members.size()) {
        return failed(frame, ERROR_INVALID_PARAMETER);
    }
    callAt(frame).device = members->members[member - 1];
    const Path& path = members->paths[member - 1];
    auto needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                     (path.size() + 1) * sizeof(WCHAR));
    if (detail == nullptr) {
        if (detailSize != 0) {
            return failed(frame, ERROR_INVALID_USER_BUFFER);
        }
        if (requiredSize != nullptr) {
            *requiredSize = needed;
        }
        return failed(frame, ERROR_INSUFFICIENT_BUFFER);
    }
    // The size field must be that of the record's fixed part: 6 in the 32-bit ABI (packed), 8 in
    // the 64-bit one. Code that sets it to the whole buffer's size is turned away, as on Windows.
    if (detailSize < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) ||
        detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        return failed(frame, ERROR_INVALID_USER_BUFFER);
    }
    if (requiredSize != nullptr) {
        *requiredSize = needed;
    }
    if (detailSize < needed) {
        return failed(frame, ERROR_INSUFFICIENT_BUFFER);
    }
    if (device != nullptr) {
        if (device->cbSize != sizeof(SP_DEVINFO_DATA)) {
            return failed(frame, ERROR_INVALID_USER_BUFFER);
        }
        device->ClassGuid = HIDCLASS_GUID;
        device->DevInst = static_cast<DWORD>(members->members[member - 1] + 1);
    }
    // The path runs past the declared one-character array, into the rest of the caller's buffer.
    std::memcpy(reinterpret_cast<unsigned char*>(detail) +
                    offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath),
                path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    callAt(frame).result = TRUE;
    return TRUE;
}

BOOL SIM_SERVICE(SetupDiDestroyDeviceInfoList)(HDEVINFO set) {
    sim::detail::WorldLock locked;
    CallFrame frame = beginCall(Service::SetupDiDestroyDeviceInfoList);
    callAt(frame).handle = set;
    HandleState* state = lookup(set, HandleKind::DeviceSet);
    if (state == nullptr) {
        recordProblem(ProblemKind::BadHandle,
                      "SetupDiDestroyDeviceInfoList: not an open device-information set");
        return failed(frame, ERROR_INVALID_HANDLE);
    }
    // Handle values are never reused, so forgetting a closed one keeps it recognised as stale
    // while every walk over the open handles stays short.
    world().handles.erase(reinterpret_cast<std::uintptr_t>(set));
    if (frame.fail) {
        return failed(frame, frame.error);
    }
    callAt(frame).result = TRUE;
    return TRUE;
}
