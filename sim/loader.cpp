// The loader, as far as the cross build's product uses it: hid.dll taken from the system folder
// and its functions by name. The simulated system holds that one library; its functions are the
// stack's own HID services.
#include "world.h"

#include <cstring>

namespace {

using namespace sim;
using namespace sim::detail;

// The simulated hid.dll's module handle: an address no real module has.
const char simulatedHidImage = 0;
HMODULE simulatedHid() {
    return reinterpret_cast<HMODULE>(const_cast<char*>(&simulatedHidImage));
}

WCHAR lowered(WCHAR c) {
    return c >= 'A' && c <= 'Z' ? static_cast<WCHAR>(c - 'A' + 'a') : c;
}

// Whether `text` starts with `prefix`, ignoring case as file names do; `rest` is what follows.
bool startsWith(const WCHAR* text, const WCHAR* prefix, const WCHAR*& rest) {
    for (; *prefix != 0; ++prefix, ++text) {
        if (lowered(*text) != lowered(*prefix)) {
            return false;
        }
    }
    rest = text;
    return true;
}

bool namesFile(const WCHAR* text, const WCHAR* name) {
    const WCHAR* rest = nullptr;
    return startsWith(text, name, rest) && *rest == 0;
}

const WCHAR* systemFolder() {
    return world().systemFolder.empty() ? SIMULATED_SYSTEM_FOLDER : world().systemFolder.c_str();
}

// hid.dll named by its full path in the system folder.
bool isSystemFolderPath(const WCHAR* name) {
    const WCHAR* rest = nullptr;
    return startsWith(name, systemFolder(), rest) && namesFile(rest, L"\\hid.dll");
}

// Any name whose last part is hid.dll.
bool namesHid(const WCHAR* name) {
    const WCHAR* last = name;
    for (const WCHAR* at = name; *at != 0; ++at) {
        if (*at == '\\' || *at == '/') {
            last = at + 1;
        }
    }
    return namesFile(last, L"hid.dll");
}

} // namespace

HMODULE SIM_SERVICE(LoadLibraryExW)(LPCWSTR name, HANDLE file, DWORD flags) {
    WorldLock locked;
    CallFrame frame = beginCall(Service::LoadLibraryExW);
    callAt(frame).flags = flags;
    if (frame.fail) {
        failWith(frame, frame.error);
        return nullptr;
    }
    if (name == nullptr || file != nullptr) {
        failWith(frame, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool systemFolderFlag = (flags & LOAD_LIBRARY_SEARCH_SYSTEM32) != 0;
    if (systemFolderFlag && world().systemFolderFlagRefused) {
        failWith(frame, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The system folder alone: the flag that says so with the bare name, or the full path with
    // no flag that would search anywhere else first.
    bool fromSystemFolder = (systemFolderFlag && namesFile(name, L"hid.dll")) ||
                            (isSystemFolderPath(name) &&
                             (flags & ~static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH |
                                                          LOAD_LIBRARY_SEARCH_SYSTEM32)) == 0);
    if (!fromSystemFolder) {
        if (namesHid(name)) {
            recordProblem(ProblemKind::UnsafeLoad,
                          "LoadLibraryExW: hid.dll asked for so that the search path may find it "
                          "(flags " +
                              std::to_string(flags) + ")");
        }
        failWith(frame, ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    ++world().libraryHolds;
    callAt(frame).handle = simulatedHid();
    callAt(frame).result = reinterpret_cast<std::uintptr_t>(simulatedHid());
    return simulatedHid();
}

FARPROC SIM_SERVICE(GetProcAddress)(HMODULE module, LPCSTR name) {
    WorldLock locked;
    CallFrame frame = beginCall(Service::GetProcAddress);
    callAt(frame).handle = module;
    if (frame.fail) {
        failWith(frame, frame.error);
        return nullptr;
    }
    if (module != simulatedHid() || world().libraryHolds == 0) {
        recordProblem(ProblemKind::BadHandle, "GetProcAddress: a module it does not hold");
        failWith(frame, ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // A name, not an ordinal (whose high bits are zero), of one of the HID services.
    if (reinterpret_cast<std::uintptr_t>(name) > 0xFFFF &&
        (std::strncmp(name, "HidD_", 5) == 0 || std::strncmp(name, "HidP_", 5) == 0)) {
        for (const ServiceAddress& service : serviceTable()) {
            if (std::strcmp(service.name, name) == 0) {
                callAt(frame).result = reinterpret_cast<std::uintptr_t>(service.address);
                return reinterpret_cast<FARPROC>(service.address);
            }
        }
    }
    failWith(frame, ERROR_PROC_NOT_FOUND);
    return nullptr;
}

BOOL SIM_SERVICE(FreeLibrary)(HMODULE module) {
    WorldLock locked;
    CallFrame frame = beginCall(Service::FreeLibrary);
    callAt(frame).handle = module;
    if (module != simulatedHid() || world().libraryHolds == 0) {
        recordProblem(ProblemKind::UnsafeLoad, "FreeLibrary: a module it does not hold");
        failWith(frame, ERROR_INVALID_HANDLE);
        return FALSE;
    }
    --world().libraryHolds;
    callAt(frame).result = TRUE;
    return TRUE;
}

UINT SIM_SERVICE(GetSystemDirectoryW)(LPWSTR buffer, UINT size) {
    WorldLock locked;
    CallFrame frame = beginCall(Service::GetSystemDirectoryW);
    const WCHAR* folder = systemFolder();
    UINT length = static_cast<UINT>(std::char_traits<WCHAR>::length(folder));
    callAt(frame).size = size;
    // As Windows does: the length without the NUL when it fits, else the room it needs.
    if (buffer == nullptr || size <= length) {
        callAt(frame).result = length + 1;
        return length + 1;
    }
    for (UINT i = 0; i <= length; ++i) {
        buffer[i] = folder[i];
    }
    // Windows writes nothing past the NUL: the rest of the buffer keeps what the caller's stack
    // held, which need not be zero. Filled here, so a caller that appends to the folder and
    // leaves its own text unterminated is seen on every run.
    for (UINT i = length + 1; i < size; ++i) {
        buffer[i] = L'~';
    }
    callAt(frame).result = length;
    return length;
}

namespace sim {

int librariesHeld() {
    return detail::world().libraryHolds;
}

void refuseSystemFolderFlag() {
    detail::world().systemFolderFlagRefused = true;
}

void setSystemFolder(const Path& folder) {
    detail::world().systemFolder = folder;
}

} // namespace sim
