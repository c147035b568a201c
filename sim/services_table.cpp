// The cross build's services by import name, for rebinding the shipped DLL's import address
// table. Each entry's type is checked against the system's declaration, so a service whose
// signature or calling convention drifted from the one the DLL calls does not build.
#include "sim.h"

#include <type_traits>

// The fixed part of the detail record: its size field and the path's first character, packed on
// i386 (6 bytes), aligned to the size field on x86-64 (8 bytes). The detail call insists on it as
// the size field.
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == (sizeof(void*) == 8 ? 8 : 6));

#define SIM_SAME_AS_SYSTEM(name)                                                                   \
    static_assert(std::is_same_v<decltype(&sim_##name), decltype(&::name)>,                        \
                  "sim_" #name " must have the signature of " #name)

SIM_SAME_AS_SYSTEM(HidD_GetHidGuid);
SIM_SAME_AS_SYSTEM(HidD_GetAttributes);
SIM_SAME_AS_SYSTEM(HidD_GetPreparsedData);
SIM_SAME_AS_SYSTEM(HidP_GetCaps);
SIM_SAME_AS_SYSTEM(HidD_FreePreparsedData);
SIM_SAME_AS_SYSTEM(QueryPerformanceCounter);
SIM_SAME_AS_SYSTEM(QueryPerformanceFrequency);
SIM_SAME_AS_SYSTEM(SetupDiGetClassDevsW);
SIM_SAME_AS_SYSTEM(SetupDiEnumDeviceInterfaces);
SIM_SAME_AS_SYSTEM(SetupDiGetDeviceInterfaceDetailW);
SIM_SAME_AS_SYSTEM(SetupDiDestroyDeviceInfoList);
SIM_SAME_AS_SYSTEM(CreateFileW);
SIM_SAME_AS_SYSTEM(WriteFile);
SIM_SAME_AS_SYSTEM(ReadFile);
SIM_SAME_AS_SYSTEM(CreateEventW);
SIM_SAME_AS_SYSTEM(WaitForSingleObject);
SIM_SAME_AS_SYSTEM(GetOverlappedResult);
SIM_SAME_AS_SYSTEM(CancelIo);
SIM_SAME_AS_SYSTEM(CloseHandle);
SIM_SAME_AS_SYSTEM(GetLastError);
SIM_SAME_AS_SYSTEM(SetLastError);
SIM_SAME_AS_SYSTEM(Sleep);
SIM_SAME_AS_SYSTEM(GetTickCount64);
SIM_SAME_AS_SYSTEM(AcquireSRWLockExclusive);
SIM_SAME_AS_SYSTEM(ReleaseSRWLockExclusive);
SIM_SAME_AS_SYSTEM(CreateMutexW);
SIM_SAME_AS_SYSTEM(CreateMutexExW);
SIM_SAME_AS_SYSTEM(ReleaseMutex);
SIM_SAME_AS_SYSTEM(LoadLibraryExW);
SIM_SAME_AS_SYSTEM(GetProcAddress);
SIM_SAME_AS_SYSTEM(FreeLibrary);
SIM_SAME_AS_SYSTEM(GetSystemDirectoryW);

// clang-format off
#define SIM_ENTRY(name) ServiceAddress{#name, reinterpret_cast<void*>(&sim_##name)}
// clang-format on

namespace sim {

std::span<const ServiceAddress> serviceTable() {
    static const ServiceAddress table[] = {
        SIM_ENTRY(HidD_GetHidGuid),
        SIM_ENTRY(HidD_GetAttributes),
        SIM_ENTRY(HidD_GetPreparsedData),
        SIM_ENTRY(HidP_GetCaps),
        SIM_ENTRY(HidD_FreePreparsedData),
        SIM_ENTRY(QueryPerformanceCounter),
        SIM_ENTRY(QueryPerformanceFrequency),
        SIM_ENTRY(SetupDiGetClassDevsW),
        SIM_ENTRY(SetupDiEnumDeviceInterfaces),
        SIM_ENTRY(SetupDiGetDeviceInterfaceDetailW),
        SIM_ENTRY(SetupDiDestroyDeviceInfoList),
        SIM_ENTRY(CreateFileW),
        SIM_ENTRY(WriteFile),
        SIM_ENTRY(ReadFile),
        SIM_ENTRY(CreateEventW),
        SIM_ENTRY(WaitForSingleObject),
        SIM_ENTRY(GetOverlappedResult),
        SIM_ENTRY(CancelIo),
        SIM_ENTRY(CloseHandle),
        SIM_ENTRY(GetLastError),
        SIM_ENTRY(SetLastError),
        SIM_ENTRY(Sleep),
        SIM_ENTRY(GetTickCount64),
        SIM_ENTRY(AcquireSRWLockExclusive),
        SIM_ENTRY(ReleaseSRWLockExclusive),
        SIM_ENTRY(CreateMutexW),
        SIM_ENTRY(CreateMutexExW),
        SIM_ENTRY(ReleaseMutex),
        SIM_ENTRY(LoadLibraryExW),
        SIM_ENTRY(GetProcAddress),
        SIM_ENTRY(FreeLibrary),
        SIM_ENTRY(GetSystemDirectoryW),
    };
    return table;
}

} // namespace sim
