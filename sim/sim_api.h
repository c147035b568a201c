// How the simulated stack's services are named and typed in each build.
//
// Native build: they are the Windows services themselves (CreateFileW, ReadFile, ...), declared in
// win32_sim.h, so the product links straight against them.
// Cross build: they are sim_CreateFileW, sim_ReadFile, ... with WINAPI and the real Windows
// types, so that their addresses can be written into the shipped DLL's import address table and
// the DLL calls them exactly as it would call the system's.
//
// The sim's sources define every service once, as `RESULT SIM_SERVICE(Name)(arguments)`.
#pragma once

#if defined(_WIN32)
// windows.h first: the other two build on its types.
#include <windows.h>

#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
}

#define SIM_SERVICE(name) WINAPI sim_##name

// The cross build's services, each with the very signature of the Windows service it stands for
// (services_table.cpp checks that against the system headers).
void SIM_SERVICE(HidD_GetHidGuid)(LPGUID hidGuid);
BOOLEAN SIM_SERVICE(HidD_GetAttributes)(HANDLE device, PHIDD_ATTRIBUTES attributes);
HDEVINFO SIM_SERVICE(SetupDiGetClassDevsW)(const GUID* classGuid, PCWSTR enumerator, HWND parent,
                                           DWORD flags);
BOOL SIM_SERVICE(SetupDiEnumDeviceInterfaces)(HDEVINFO set, PSP_DEVINFO_DATA device,
                                              const GUID* interfaceClass, DWORD memberIndex,
                                              PSP_DEVICE_INTERFACE_DATA interfaceData);
BOOL SIM_SERVICE(SetupDiGetDeviceInterfaceDetailW)(HDEVINFO set,
                                                   PSP_DEVICE_INTERFACE_DATA interfaceData,
                                                   PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                                   DWORD detailSize, PDWORD requiredSize,
                                                   PSP_DEVINFO_DATA device);
BOOL SIM_SERVICE(SetupDiDestroyDeviceInfoList)(HDEVINFO set);
HANDLE SIM_SERVICE(CreateFileW)(LPCWSTR path, DWORD access, DWORD shareMode,
                                LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                HANDLE templateFile);
BOOL SIM_SERVICE(WriteFile)(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written,
                            LPOVERLAPPED overlapped);
BOOL SIM_SERVICE(ReadFile)(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read,
                           LPOVERLAPPED overlapped);
HANDLE SIM_SERVICE(CreateEventW)(LPSECURITY_ATTRIBUTES security, BOOL manualReset,
                                 BOOL initialState, LPCWSTR name);
DWORD SIM_SERVICE(WaitForSingleObject)(HANDLE object, DWORD milliseconds);
BOOL SIM_SERVICE(GetOverlappedResult)(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred,
                                      BOOL wait);
BOOL SIM_SERVICE(CancelIo)(HANDLE file);
BOOL SIM_SERVICE(CloseHandle)(HANDLE object);
DWORD SIM_SERVICE(GetLastError)();
void SIM_SERVICE(SetLastError)(DWORD error);
void SIM_SERVICE(Sleep)(DWORD milliseconds);
ULONGLONG SIM_SERVICE(GetTickCount64)();
void SIM_SERVICE(AcquireSRWLockExclusive)(PSRWLOCK lock);
void SIM_SERVICE(ReleaseSRWLockExclusive)(PSRWLOCK lock);
HANDLE SIM_SERVICE(CreateMutexW)(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCWSTR name);
HANDLE SIM_SERVICE(CreateMutexExW)(LPSECURITY_ATTRIBUTES security, LPCWSTR name, DWORD flags,
                                   DWORD access);
BOOL SIM_SERVICE(ReleaseMutex)(HANDLE mutex);
// The capabilities, and the performance counter only orvane-host's --probe calls.
BOOLEAN SIM_SERVICE(HidD_GetPreparsedData)(HANDLE device, PHIDP_PREPARSED_DATA* data);
NTSTATUS SIM_SERVICE(HidP_GetCaps)(PHIDP_PREPARSED_DATA data, PHIDP_CAPS capabilities);
BOOLEAN SIM_SERVICE(HidD_FreePreparsedData)(PHIDP_PREPARSED_DATA data);
BOOL SIM_SERVICE(QueryPerformanceCounter)(LARGE_INTEGER* count);
BOOL SIM_SERVICE(QueryPerformanceFrequency)(LARGE_INTEGER* frequency);
// The loader, through which the cross build takes hid.dll's functions.
HMODULE SIM_SERVICE(LoadLibraryExW)(LPCWSTR name, HANDLE file, DWORD flags);
FARPROC SIM_SERVICE(GetProcAddress)(HMODULE module, LPCSTR name);
BOOL SIM_SERVICE(FreeLibrary)(HMODULE module);
UINT SIM_SERVICE(GetSystemDirectoryW)(LPWSTR buffer, UINT size);
#else
#include "win32_sim.h"

#define SIM_SERVICE(name) name
#endif
