// The cross build's services by import name, for rebinding the shipped DLL's import address
// table. Each entry's type is checked against the system's declaration, so a service whose
// signature or calling convention drifted from the one the DLL calls does not build.
#include "sim.h"

#include <type_traits>

namespace sim {

namespace {

#define SIM_ENTRY(name)                                                                            \
    static_assert(std::is_same_v<decltype(&sim_##name), decltype(&::name)>,                        \
                  "sim_" #name " must have the signature of " #name);                              \
    constexpr ServiceAddress entry_##name() {                                                      \
        return ServiceAddress{#name, reinterpret_cast<void*>(&sim_##name)};                        \
    }

SIM_ENTRY(HidD_GetHidGuid)
SIM_ENTRY(HidD_GetAttributes)
SIM_ENTRY(SetupDiGetClassDevsW)
SIM_ENTRY(SetupDiEnumDeviceInterfaces)
SIM_ENTRY(SetupDiGetDeviceInterfaceDetailW)
SIM_ENTRY(SetupDiDestroyDeviceInfoList)
SIM_ENTRY(CreateFileW)
SIM_ENTRY(WriteFile)
SIM_ENTRY(ReadFile)
SIM_ENTRY(CreateEventW)
SIM_ENTRY(WaitForSingleObject)
SIM_ENTRY(GetOverlappedResult)
SIM_ENTRY(CancelIo)
SIM_ENTRY(CloseHandle)
SIM_ENTRY(GetLastError)
SIM_ENTRY(SetLastError)
SIM_ENTRY(Sleep)
SIM_ENTRY(GetTickCount64)

#undef SIM_ENTRY

} // namespace

std::span<const ServiceAddress> serviceTable() {
    static const ServiceAddress table[] = {
        entry_HidD_GetHidGuid(),
        entry_HidD_GetAttributes(),
        entry_SetupDiGetClassDevsW(),
        entry_SetupDiEnumDeviceInterfaces(),
        entry_SetupDiGetDeviceInterfaceDetailW(),
        entry_SetupDiDestroyDeviceInfoList(),
        entry_CreateFileW(),
        entry_WriteFile(),
        entry_ReadFile(),
        entry_CreateEventW(),
        entry_WaitForSingleObject(),
        entry_GetOverlappedResult(),
        entry_CancelIo(),
        entry_CloseHandle(),
        entry_GetLastError(),
        entry_SetLastError(),
        entry_Sleep(),
        entry_GetTickCount64(),
    };
    return table;
}

} // namespace sim
