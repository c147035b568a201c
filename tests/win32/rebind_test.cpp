// The import rebinding on its own: on the shipped Orvane.dll it reaches every service the product
// uses, refuses cleanly, restores exactly, and never touches another module. Uses a small fake
// stack of its own (an empty device list) rather than the simulated instrument.
#include "check.h"
#include "external/external.h"
#include "rebind/import_rebinding.h"

#include <windows.h>

#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
}

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using GetXtable = void (*)(std::int32_t, std::int32_t, const char**, XtableRow**, ReleaseFunction*);
using ProbeOpenError = DWORD (*)(const wchar_t*);

constexpr const char* NOT_FOUND =
    "Error: Unable to find attached USB device. Please reattach the device and try again.";
const HDEVINFO FAKE_SET = reinterpret_cast<HDEVINFO>(0x5E7);

// The fake stack: no HID interface is present. Every call is counted.
struct FakeCalls {
    int hidGuid;
    int classDevs;
    int enumInterfaces;
    int destroy;
};
FakeCalls calls{};
DWORD fakeLastError = 0;

void WINAPI fakeHidGuid(LPGUID guid) {
    ++calls.hidGuid;
    *guid = GUID{0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
}
HDEVINFO WINAPI fakeClassDevs(const GUID*, PCWSTR, HWND, DWORD) {
    ++calls.classDevs;
    return FAKE_SET;
}
BOOL WINAPI fakeEnumInterfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD,
                               PSP_DEVICE_INTERFACE_DATA) {
    ++calls.enumInterfaces;
    fakeLastError = ERROR_NO_MORE_ITEMS;
    return FALSE;
}
BOOL WINAPI fakeDestroy(HDEVINFO set) {
    ++calls.destroy;
    return set == FAKE_SET;
}
DWORD WINAPI fakeGetLastError() {
    return fakeLastError;
}
// hid.dll itself is the system's; only the HID class identifier the DLL takes from it is faked.
FARPROC WINAPI fakeGetProcAddress(HMODULE module, LPCSTR name) {
    if (std::strcmp(name, "HidD_GetHidGuid") == 0) {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&fakeHidGuid));
    }
    return GetProcAddress(module, name);
}

// The fakes above, and the real service for every other name, so that the replacement table is
// complete but only the enumeration is faked.
std::vector<ImportReplacement> fakeStack() {
    std::vector<ImportReplacement> table = {
        {"GetProcAddress", reinterpret_cast<void*>(&fakeGetProcAddress)},
        {"SetupDiGetClassDevsW", reinterpret_cast<void*>(&fakeClassDevs)},
        {"SetupDiEnumDeviceInterfaces", reinterpret_cast<void*>(&fakeEnumInterfaces)},
        {"SetupDiDestroyDeviceInfoList", reinterpret_cast<void*>(&fakeDestroy)},
        {"GetLastError", reinterpret_cast<void*>(&fakeGetLastError)},
    };
    const char* const systemDlls[] = {"kernel32.dll", "setupapi.dll"};
    for (const char* service : orvaneServices()) {
        bool faked = false;
        for (const ImportReplacement& entry : table) {
            faked = faked || std::strcmp(entry.name, service) == 0;
        }
        for (const char* dll : systemDlls) {
            if (faked) {
                break;
            }
            FARPROC real = GetProcAddress(GetModuleHandleA(dll), service);
            if (real != nullptr) {
                table.push_back({service, reinterpret_cast<void*>(real)});
                faked = true;
            }
        }
        CHECK(faked);
    }
    return table;
}

void* replacementNamed(const std::vector<ImportReplacement>& table, const char* name) {
    for (const ImportReplacement& entry : table) {
        if (std::strcmp(entry.name, name) == 0) {
            return entry.address;
        }
    }
    return nullptr;
}

// What every import entry of the product's services holds now, in one list.
std::vector<void*> serviceEntries(HMODULE module) {
    std::vector<void*> values;
    for (const char* service : orvaneServices()) {
        void** slots[4] = {};
        std::size_t count = findImportSlots(module, service, slots);
        for (std::size_t i = 0; i < count && i < 4; ++i) {
            values.push_back(*slots[i]);
        }
    }
    return values;
}

void* entryOf(HMODULE module, const char* name) {
    void** slots[1] = {};
    return findImportSlots(module, name, slots) >= 1 ? *slots[0] : nullptr;
}

DWORD protectionOf(const void* address) {
    MEMORY_BASIC_INFORMATION region{};
    VirtualQuery(address, &region, sizeof(region));
    return region.Protect;
}

// Sets the protection of the page of every service entry.
void protectServiceEntries(HMODULE module, DWORD protection) {
    for (const char* service : orvaneServices()) {
        void** slots[1] = {};
        findImportSlots(module, service, slots);
        DWORD old = 0;
        CHECK(VirtualProtect(slots[0], sizeof(void*), protection, &old));
    }
}

bool allEntriesHave(HMODULE module, DWORD protection) {
    bool all = true;
    for (const char* service : orvaneServices()) {
        void** slots[1] = {};
        findImportSlots(module, service, slots);
        all = all && protectionOf(slots[0]) == protection;
    }
    return all;
}

bool contains(const char* text, const char* part) {
    return std::strstr(text, part) != nullptr;
}

XFunction functionNamed(XtableRow* table, const char* name) {
    for (XtableRow* row = table; row->name[0] != '\0'; ++row) {
        if (std::strcmp(row->name, name) == 0) {
            return row->function;
        }
    }
    return nullptr;
}

// Calls a device function and checks that it replies the not-found text.
void callNotFound(XtableRow* table, ReleaseFunction release, const char* name) {
    char* reply = nullptr;
    std::int32_t word4 = -1;
    std::int32_t word5 = -1;
    XFunction function = functionNamed(table, name);
    if (!CHECK(function != nullptr)) {
        return;
    }
    function(0, 0, &reply, &word4, &word5);
    CHECK_TEXT(reply, NOT_FOUND);
    CHECK(word4 == 1 && word5 == 0);
    release(reply);
}

// What Orvane.dll may import from KERNEL32 besides the rebound services: the run-time's own
// bookkeeping (start-up, critical sections, module and TLS lookups, code-page conversions). Any
// other import would escape the simulated stack (a second clock, a new file service), so a new
// one must be put on this list or rebound, on purpose.
const char* const RUNTIME_SERVICES[] = {
    "DeleteCriticalSection",
    "EnterCriticalSection",
    "FreeLibrary",
    "GetModuleHandleA",
    "GetModuleHandleW",
    "GetProcAddress",
    "InitializeCriticalSection",
    "IsDBCSLeadByteEx",
    "LeaveCriticalSection",
    "LoadLibraryA",
    "MultiByteToWideChar",
    "TlsGetValue",
    "VirtualProtect",
    "VirtualQuery",
    "WideCharToMultiByte",
};

bool listed(std::span<const char* const> names, const char* name) {
    for (const char* listedName : names) {
        if (std::strcmp(listedName, name) == 0) {
            return true;
        }
    }
    return false;
}

// Every HID and device-setup import is rebound, every KERNEL32 one is rebound or the run-time's,
// and the C run-time (msvcrt) is the DLL's own business.
void checkCoverage(HMODULE orvane) {
    ImportEntry entries[128];
    std::size_t count = listImports(orvane, entries);
    CHECK(count > ORVANE_SERVICE_COUNT && count <= std::size(entries));
    for (std::size_t i = 0; i < count && i < std::size(entries); ++i) {
        const ImportEntry& entry = entries[i];
        bool rebound = listed(orvaneServices(), entry.name);
        bool covered =
            rebound || _stricmp(entry.dll, "msvcrt.dll") == 0 ||
            (_stricmp(entry.dll, "KERNEL32.dll") == 0 && listed(RUNTIME_SERVICES, entry.name));
        if (!CHECK(covered)) {
            std::printf("  %s!%s is neither rebound nor the run-time's\n", entry.dll, entry.name);
        }
    }
}

void checkRefusals(HMODULE orvane, HMODULE probe, const std::vector<ImportReplacement>& stack) {
    std::vector<void*> before = serviceEntries(orvane);
    void* probeBefore = entryOf(probe, "CreateFileW");

    std::vector<ImportReplacement> withoutCancel;
    for (const ImportReplacement& entry : stack) {
        if (std::strcmp(entry.name, "CancelIo") != 0) {
            withoutCancel.push_back(entry);
        }
    }
    std::vector<const char*> withUnknown(orvaneServices().begin(), orvaneServices().end());
    withUnknown.push_back("NoSuchService");
    std::vector<ImportReplacement> stackWithUnknown = stack;
    stackWithUnknown.push_back({"NoSuchService", reinterpret_cast<void*>(&fakeGetLastError)});

    struct Refusal {
        const char* what;
        HMODULE module;
        std::span<const char* const> expected;
        std::span<const ImportReplacement> replacements;
        const char* reason;
    };
    const Refusal refusals[] = {
        {"no module", nullptr, orvaneServices(), stack, "(no module) has no import table"},
        {"a module that is not the product", probe, orvaneServices(), stack,
         "rebind_probe.dll does not import SetupDiGetClassDevsW"},
        {"a replacement missing", orvane, orvaneServices(), withoutCancel,
         "no replacement for CancelIo"},
        {"an expected import missing", orvane, withUnknown, stackWithUnknown,
         "Orvane.dll does not import NoSuchService"},
    };
    for (const Refusal& refusal : refusals) {
        Rebinding rebinding{};
        bool rebound =
            rebindImports(refusal.module, refusal.expected, refusal.replacements, rebinding);
        if (!CHECK(!rebound)) {
            std::printf("  (%s)\n", refusal.what);
            restoreImports(rebinding);
        }
        CHECK(rebinding.count == 0);
        if (!CHECK(contains(rebinding.error, refusal.reason))) {
            std::printf("  (%s) error \"%s\"\n", refusal.what, rebinding.error);
        }
        CHECK(serviceEntries(orvane) == before);
        CHECK(entryOf(probe, "CreateFileW") == probeBefore);
    }
}

} // namespace

int main() {
    HMODULE orvane = LoadLibraryA("Orvane.dll");
    HMODULE probe = LoadLibraryA("rebind_probe.dll");
    if (!CHECK(orvane != nullptr && probe != nullptr)) {
        return finish();
    }
    auto getXtable =
        reinterpret_cast<GetXtable>(reinterpret_cast<void*>(GetProcAddress(orvane, "getXtable")));
    auto probeOpenError = reinterpret_cast<ProbeOpenError>(
        reinterpret_cast<void*>(GetProcAddress(probe, "probeOpenError")));
    if (!CHECK(getXtable != nullptr && probeOpenError != nullptr)) {
        return finish();
    }
    const char* name = nullptr;
    XtableRow* table = nullptr;
    ReleaseFunction release = nullptr;
    getXtable(0, 0, &name, &table, &release);

    std::vector<ImportReplacement> stack = fakeStack();
    // Every service the product uses is imported once, by name, from a system DLL.
    for (const char* service : orvaneServices()) {
        void** slots[2] = {};
        if (!CHECK(findImportSlots(orvane, service, slots) == 1)) {
            std::printf("  (%s)\n", service);
        }
    }

    checkCoverage(orvane);
    checkRefusals(orvane, probe, stack);

    std::vector<void*> originals = serviceEntries(orvane);
    void* probeEntry = entryOf(probe, "CreateFileW");
    void* programEntry = entryOf(GetModuleHandleA(nullptr), "GetLastError");
    FARPROC exported = GetProcAddress(GetModuleHandleA("setupapi.dll"), "SetupDiGetClassDevsW");
    CHECK(probeEntry != nullptr && programEntry != nullptr && exported != nullptr);

    // The second round with the import table read-only, as other linkers lay it out: the
    // rebinding makes each entry writable for its write only and puts the protection back.
    void** firstSlot[1] = {};
    findImportSlots(orvane, "CreateFileW", firstSlot);
    DWORD loadedProtection = protectionOf(firstSlot[0]);
    CHECK(allEntriesHave(orvane, loadedProtection));
    for (int round = 0; round < 2; ++round) {
        bool readOnly = round == 1;
        if (readOnly) {
            protectServiceEntries(orvane, PAGE_READONLY);
        }
        Rebinding rebinding{};
        if (!CHECK(rebindImports(orvane, orvaneServices(), stack, rebinding))) {
            std::printf("  error \"%s\"\n", rebinding.error);
            return finish();
        }
        CHECK(rebinding.count == ORVANE_SERVICE_COUNT);
        CHECK(rebinding.error[0] == '\0');
        for (const char* service : orvaneServices()) {
            CHECK(entryOf(orvane, service) == replacementNamed(stack, service));
        }
        // Nothing outside Orvane.dll's own table changed.
        CHECK(entryOf(probe, "CreateFileW") == probeEntry);
        CHECK(entryOf(GetModuleHandleA(nullptr), "GetLastError") == programEntry);
        CHECK(GetProcAddress(GetModuleHandleA("setupapi.dll"), "SetupDiGetClassDevsW") == exported);
        CHECK(probeOpenError(L"C:\\windows\\orvane-no-such-file") == ERROR_FILE_NOT_FOUND);

        // The product now searches the fake stack: once per device call, and finds nothing.
        calls = {};
        callNotFound(table, release, "readLuminance");
        callNotFound(table, release, "lightLED");
        CHECK(calls.hidGuid == 2 && calls.classDevs == 2 && calls.enumInterfaces == 2 &&
              calls.destroy == 2);

        if (readOnly) {
            CHECK(allEntriesHave(orvane, PAGE_READONLY));
        }
        CHECK(restoreImports(rebinding));
        CHECK(rebinding.count == 0);
        CHECK(serviceEntries(orvane) == originals);
        if (readOnly) {
            CHECK(allEntriesHave(orvane, PAGE_READONLY));
            protectServiceEntries(orvane, loadedProtection);
        }

        // Restored: the product is back on Wine's own stack, and the fakes see nothing.
        calls = {};
        callNotFound(table, release, "readLuminance");
        CHECK(calls.hidGuid == 0 && calls.classDevs == 0 && calls.enumInterfaces == 0);
    }
    return finish();
}
