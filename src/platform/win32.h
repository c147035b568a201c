// The one header that brings in the Windows services the library uses.
//
// The cross build takes them from the MinGW-w64 headers and links against the system DLLs. The
// native build takes them from the simulated Windows HID stack, which declares the same names,
// types and constants with the values of the Windows ABI. No other file of the product asks which
// build it is in.
#pragma once

#include <cstddef>
#include <cstdlib>

#if defined(_WIN32)
// windows.h first: the other two build on its types.
#include <windows.h>

#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
}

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
#else
#include "win32_sim.h"

inline auto runtimeFree() {
    return &std::free;
}
#endif
