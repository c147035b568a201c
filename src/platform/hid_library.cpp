#include "platform/hid_library.h"

HidServices hidServices = {};

namespace {

HMODULE hidModule = nullptr;
unsigned holds = 0;

constexpr WCHAR HID_FILE_NAME[] = L"\\hid.dll";
constexpr UINT HID_FILE_NAME_LENGTH = sizeof(HID_FILE_NAME) / sizeof(WCHAR) - 1;

// hid.dll from the system folder, never through the search path. LOAD_LIBRARY_SEARCH_SYSTEM32
// says so directly; a Windows 7 without the update that brought it refuses the flag with
// ERROR_INVALID_PARAMETER, and there the file is named by its full path instead. The host's own
// search path (SetDefaultDllDirectories, SetDllDirectory) is neither read nor changed.
HMODULE loadFromSystemFolder() {
    HMODULE module = LoadLibraryExW(L"hid.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module != nullptr || GetLastError() != ERROR_INVALID_PARAMETER) {
        return module;
    }
    WCHAR path[MAX_PATH];
    UINT length = GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length + HID_FILE_NAME_LENGTH >= MAX_PATH) {
        return nullptr;
    }
    for (UINT i = 0; i <= HID_FILE_NAME_LENGTH; ++i) {
        path[length + i] = HID_FILE_NAME[i];
    }
    // With a full path, the altered search order looks for hid.dll's own imports beside it.
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

template <typename Function>
bool take(Function& function, const char* name) {
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(hidModule, name)));
    return function != nullptr;
}

} // namespace

bool holdHidLibrary() {
    if (holds > 0) {
        ++holds;
        return true;
    }
    hidModule = loadFromSystemFolder();
    if (hidModule == nullptr) {
        return false;
    }
    bool complete = take(hidServices.getHidGuid, "HidD_GetHidGuid") &&
                    take(hidServices.getAttributes, "HidD_GetAttributes") &&
                    take(hidServices.getPreparsedData, "HidD_GetPreparsedData") &&
                    take(hidServices.getCaps, "HidP_GetCaps") &&
                    take(hidServices.freePreparsedData, "HidD_FreePreparsedData");
    if (!complete) {
        FreeLibrary(hidModule);
        hidModule = nullptr;
        hidServices = {};
        return false;
    }
    holds = 1;
    return true;
}

void releaseHidLibrary() {
    if (holds == 0 || --holds > 0) {
        return;
    }
    FreeLibrary(hidModule);
    hidModule = nullptr;
    hidServices = {};
}
