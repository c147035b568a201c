// Import rebinding: points the import address table (IAT) entries of one loaded module at
// replacement functions, so that a test or the host can run the very DLL that ships against a
// simulated Windows HID stack. Only the named module's own IAT is written; the system DLLs, the
// program and every other module keep calling the real services.
#pragma once

#include <windows.h>

#include <cstddef>
#include <span>

// One replacement: the imported function's name as the module imports it ("CreateFileW") and the
// address to call instead. The replacement must have the same signature and calling convention.
struct ImportReplacement {
    const char* name;
    void* address;
};

// The Windows services Orvane.dll reaches the instrument through: device setup, files, events,
// waits, cancel, close, last error, sleep, the tick count, the lock and mutex that serialise its
// device conversations, and the loader it takes hid.dll's HID class services through.
extern const char* const ORVANE_SERVICES[];
extern const std::size_t ORVANE_SERVICE_COUNT;
std::span<const char* const> orvaneServices();

inline constexpr std::size_t MAX_REBOUND_SLOTS = 64;
inline constexpr std::size_t REBIND_ERROR_SIZE = 256;

// One IAT entry that was written, and what it held before.
struct ReboundSlot {
    void** slot;
    void* original;
    const char* name;
};

// What rebindImports did, so that restoreImports can undo exactly that. `error` holds a
// one-line reason whenever a call returned false, and is empty otherwise.
struct Rebinding {
    HMODULE module;
    std::size_t count;
    ReboundSlot slots[MAX_REBOUND_SLOTS];
    char error[REBIND_ERROR_SIZE];
};

// Points every IAT entry of `module` that imports one of `expected` (by name, from whichever DLL)
// at that name's address in `replacements`. Names in `replacements` that are not expected are
// ignored. All or nothing: when the module does not import an expected name, when an expected
// name has no replacement, or when the module's headers cannot be read, nothing is written,
// `rebinding.count` is 0 and the reason is in `rebinding.error`. Each write is made writable
// with VirtualProtect and the page's protection put back afterwards. A module rebound twice
// records the first replacements as its originals: restore the rebindings in reverse order.
bool rebindImports(HMODULE module, std::span<const char* const> expected,
                   std::span<const ImportReplacement> replacements, Rebinding& rebinding);

// Writes back every entry `rebinding` changed, in reverse order, and empties it. Returns false,
// with the reason in `rebinding.error`, when an entry could not be made writable; the entries
// that could be restored are restored all the same.
bool restoreImports(Rebinding& rebinding);

// One function a module imports by name: the DLL it comes from, its name, and its IAT entry.
struct ImportEntry {
    const char* dll;
    const char* name;
    void** slot;
};

// Every function `module` imports by name, in import-table order, at most `entriesOut.size()` of
// them; returns how many there are (which may exceed the room given), 0 when the module's
// import table cannot be read. Reads only.
std::size_t listImports(HMODULE module, std::span<ImportEntry> entriesOut);

// The IAT entries of `module` that import `name`, at most `slotsOut.size()` of them; returns how
// many there are (which may exceed the room given). Reads only; for checks and diagnostics.
std::size_t findImportSlots(HMODULE module, const char* name, std::span<void**> slotsOut);
