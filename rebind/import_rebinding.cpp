#include "rebind/import_rebinding.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

const char* const ORVANE_SERVICES[] = {
    // Device-setup services
    "SetupDiGetClassDevsW",
    "SetupDiEnumDeviceInterfaces",
    "SetupDiGetDeviceInterfaceDetailW",
    "SetupDiDestroyDeviceInfoList",
    // Files, events, waits, cancel and close
    "CreateFileW",
    "WriteFile",
    "ReadFile",
    "CreateEventW",
    "WaitForSingleObject",
    "GetOverlappedResult",
    "CancelIo",
    "CloseHandle",
    // Last error, sleep and the clock the retries are bounded by
    "GetLastError",
    "Sleep",
    "GetTickCount64",
    // The in-process lock and the machine's mutex that serialise the device conversations
    "AcquireSRWLockExclusive",
    "ReleaseSRWLockExclusive",
    "CreateMutexExW",
    "ReleaseMutex",
    // The loader that hid.dll and its HID class services are taken through, from the system
    // folder: rebinding these hands the DLL the replacements' HID services.
    "LoadLibraryExW",
    "GetProcAddress",
    "FreeLibrary",
    "GetSystemDirectoryW",
};
const std::size_t ORVANE_SERVICE_COUNT = sizeof(ORVANE_SERVICES) / sizeof(ORVANE_SERVICES[0]);

std::span<const char* const> orvaneServices() {
    return {ORVANE_SERVICES, ORVANE_SERVICE_COUNT};
}

namespace {

void setError(Rebinding& rebinding, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(rebinding.error, sizeof(rebinding.error), format, arguments);
    va_end(arguments);
}

// The module's file name without its folder, for messages.
const char* moduleName(HMODULE module, char* buffer, DWORD size) {
    if (module == nullptr) {
        return "(no module)"; // GetModuleFileNameA would name the program instead
    }
    DWORD length = GetModuleFileNameA(module, buffer, size);
    if (length == 0 || length >= size) {
        std::snprintf(buffer, size, "module at %p", static_cast<void*>(module));
        return buffer;
    }
    const char* name = buffer;
    for (const char* at = buffer; *at != '\0'; ++at) {
        if (*at == '\\' || *at == '/') {
            name = at + 1;
        }
    }
    return name;
}

// The module's import descriptors, or null when its headers do not describe a PE image with an
// import table. A loaded image's relative addresses are offsets from its base.
const IMAGE_IMPORT_DESCRIPTOR* importDescriptors(HMODULE module) {
    auto* base = reinterpret_cast<const BYTE*>(module);
    if (base == nullptr) {
        return nullptr;
    }
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) {
        return nullptr;
    }
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE ||
        nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC ||
        nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT) {
        return nullptr;
    }
    const IMAGE_DATA_DIRECTORY& directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0 || directory.Size == 0) {
        return nullptr;
    }
    return reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
}

// Calls `visit` with each IAT entry that imports a function by name, that name and the name of
// the DLL it comes from. Entries
// imported by ordinal carry no name and are passed over; so is a descriptor without a lookup
// table, whose IAT, once bound, no longer says what it imports.
template <typename Visit>
bool forEachNamedImport(HMODULE module, Visit visit) {
    const IMAGE_IMPORT_DESCRIPTOR* descriptor = importDescriptors(module);
    if (descriptor == nullptr) {
        return false;
    }
    auto* base = reinterpret_cast<BYTE*>(module);
    for (; descriptor->Name != 0; ++descriptor) {
        if (descriptor->OriginalFirstThunk == 0 || descriptor->FirstThunk == 0) {
            continue;
        }
        auto* lookup =
            reinterpret_cast<const IMAGE_THUNK_DATA*>(base + descriptor->OriginalFirstThunk);
        auto* iat = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
        for (; lookup->u1.AddressOfData != 0; ++lookup, ++iat) {
            if (IMAGE_SNAP_BY_ORDINAL(lookup->u1.Ordinal)) {
                continue;
            }
            auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + lookup->u1.AddressOfData);
            visit(reinterpret_cast<void**>(&iat->u1.Function),
                  reinterpret_cast<const char*>(byName->Name),
                  reinterpret_cast<const char*>(base + descriptor->Name));
        }
    }
    return true;
}

void* replacementFor(std::span<const ImportReplacement> replacements, const char* name) {
    for (const ImportReplacement& replacement : replacements) {
        if (replacement.name != nullptr && std::strcmp(replacement.name, name) == 0) {
            return replacement.address;
        }
    }
    return nullptr;
}

// Writes one pointer-sized IAT entry, making its page writable for the write only.
bool writeSlot(void** slot, void* value) {
    DWORD oldProtection = 0;
    if (!VirtualProtect(slot, sizeof(*slot), PAGE_READWRITE, &oldProtection)) {
        return false;
    }
    *slot = value;
    DWORD ignored = 0;
    VirtualProtect(slot, sizeof(*slot), oldProtection, &ignored);
    FlushInstructionCache(GetCurrentProcess(), slot, sizeof(*slot));
    return true;
}

} // namespace

std::size_t findImportSlots(HMODULE module, const char* name, std::span<void**> slotsOut) {
    std::size_t found = 0;
    forEachNamedImport(module, [&](void** slot, const char* imported, const char*) {
        if (std::strcmp(imported, name) == 0) {
            if (found < slotsOut.size()) {
                slotsOut[found] = slot;
            }
            ++found;
        }
    });
    return found;
}

std::size_t listImports(HMODULE module, std::span<ImportEntry> entriesOut) {
    std::size_t found = 0;
    forEachNamedImport(module, [&](void** slot, const char* imported, const char* dll) {
        if (found < entriesOut.size()) {
            entriesOut[found] = {dll, imported, slot};
        }
        ++found;
    });
    return found;
}

bool rebindImports(HMODULE module, std::span<const char* const> expected,
                   std::span<const ImportReplacement> replacements, Rebinding& rebinding) {
    rebinding.module = module;
    rebinding.count = 0;
    rebinding.error[0] = '\0';
    char nameBuffer[MAX_PATH];
    const char* name = moduleName(module, nameBuffer, sizeof(nameBuffer));

    for (const char* service : expected) {
        if (replacementFor(replacements, service) == nullptr) {
            setError(rebinding, "no replacement for %s is given; %s left as it was", service, name);
            return false;
        }
    }

    // Find every entry first, so that a refusal leaves the module exactly as it was.
    std::size_t found = 0;
    bool overflow = false;
    bool readable = forEachNamedImport(module, [&](void** slot, const char* imported, const char*) {
        for (const char* service : expected) {
            if (std::strcmp(imported, service) != 0) {
                continue;
            }
            if (found == MAX_REBOUND_SLOTS) {
                overflow = true;
                return;
            }
            rebinding.slots[found++] = {slot, *slot, service};
            return;
        }
    });
    if (!readable) {
        setError(rebinding, "%s has no import table that can be read; nothing rebound", name);
        return false;
    }
    if (overflow) {
        setError(rebinding, "%s has more than %u entries to rebind; nothing rebound", name,
                 static_cast<unsigned>(MAX_REBOUND_SLOTS));
        return false;
    }
    for (const char* service : expected) {
        bool imported = false;
        for (std::size_t i = 0; i < found && !imported; ++i) {
            imported = std::strcmp(rebinding.slots[i].name, service) == 0;
        }
        if (!imported) {
            setError(rebinding, "%s does not import %s; refusing to rebind it", name, service);
            return false;
        }
    }

    for (std::size_t i = 0; i < found; ++i) {
        ReboundSlot& entry = rebinding.slots[i];
        if (!writeSlot(entry.slot, replacementFor(replacements, entry.name))) {
            DWORD error = GetLastError();
            rebinding.count = i;
            restoreImports(rebinding);
            setError(rebinding, "cannot make the import entry of %s in %s writable (error %lu)",
                     entry.name, name, error);
            return false;
        }
        rebinding.count = i + 1;
    }
    return true;
}

bool restoreImports(Rebinding& rebinding) {
    bool restored = true;
    rebinding.error[0] = '\0';
    for (std::size_t i = rebinding.count; i > 0; --i) {
        const ReboundSlot& entry = rebinding.slots[i - 1];
        if (!writeSlot(entry.slot, entry.original)) {
            restored = false;
            setError(rebinding, "cannot restore the import entry of %s", entry.name);
        }
    }
    rebinding.count = 0;
    return restored;
}
