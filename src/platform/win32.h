// The one header that brings in the Windows services the library uses.
//
// The cross build takes them from the MinGW-w64 headers and links against the system DLLs, except
// hid.dll, which platform/hid_library.h loads from the system folder itself. The native build
// takes them from the simulated Windows HID stack, which declares the same names, types and
// constants with the values of the Windows ABI. No other file of the product asks which build it is
// in.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
// windows.h first: the other two build on its types.
#include <windows.h>

#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
}

#include "platform/hid_library.h"

// The HID calls go to the functions taken from the system folder's hid.dll, which the caller holds
// (holdHidLibrary) around them. Only calls are mapped: the names themselves (as in a list of
// services) stay as they are.
#define HidD_GetHidGuid(...) hidServices.getHidGuid(__VA_ARGS__)
#define HidD_GetAttributes(...) hidServices.getAttributes(__VA_ARGS__)
#define HidD_GetPreparsedData(...) hidServices.getPreparsedData(__VA_ARGS__)
#define HidP_GetCaps(...) hidServices.getCaps(__VA_ARGS__)
#define HidD_FreePreparsedData(...) hidServices.freePreparsedData(__VA_ARGS__)

// Every reply goes back to the host's free(), so every block the library hands out comes from the
// run-time's malloc.
inline void* heapAlloc(std::size_t size) {
    return std::malloc(size);
}
inline void heapFree(void* block) {
    std::free(block);
}

// The run-time's free as msvcrt.dll exports it (read from this module's import table), rather than
// the import stub the linker makes inside the DLL: the host is given the very routine it would
// find in msvcrt itself. The import entry's symbol is spelled per architecture: i386 symbols carry
// a leading underscore, x86-64 ones do not.
#if defined(_WIN64)
#define ORVANE_FREE_IMPORT_SYMBOL "__imp_free"
#else
#define ORVANE_FREE_IMPORT_SYMBOL "__imp__free"
#endif
extern "C" void (*msvcrtFreeImport)(void*) __asm__(ORVANE_FREE_IMPORT_SYMBOL);
inline auto runtimeFree() {
    return msvcrtFreeImport;
}

// The run-time's printf as msvcrt.dll exports it, for the one diagnostic line. In C++ the MinGW
// headers turn std::printf into MinGW's own formatter, which would link its number conversion,
// locale queries and exit handlers into the DLL.
#if defined(_WIN64)
#define ORVANE_PRINTF_IMPORT_SYMBOL "__imp_printf"
#else
#define ORVANE_PRINTF_IMPORT_SYMBOL "__imp__printf"
#endif
extern "C" int (*msvcrtPrintfImport)(const char*, ...) __asm__(ORVANE_PRINTF_IMPORT_SYMBOL);
inline auto runtimePrintf() {
    return msvcrtPrintfImport;
}
#else
#include "win32_sim.h"

// The simulated stack's HID services are linked in: there is no library to hold.
inline bool holdHidLibrary() {
    return true;
}
inline void releaseHidLibrary() {}

inline auto runtimeFree() {
    return &std::free;
}
inline auto runtimePrintf() {
    return &std::printf;
}
#endif
