// planting_test DLL_PATH [plain]: a host that loads Orvane.dll by its full path with
// LOAD_WITH_ALTERED_SEARCH_PATH, as plug-in hosts commonly do (or, with "plain", with the standard
// search order, whose first folder is the host's), with a planted hid.dll beside itself and, when
// there is one, beside the DLL (planting.sh sets that up), and calls every function on Wine's own
// HID stack. The planted copies must never be loaded: neither leaves its mark. And the hid.dll
// the DLL takes its functions from is the system folder's: a watcher put in place of the DLL's
// GetProcAddress import (passing every call on) names the module each function comes from.
#include "check.h"
#include "external/external.h"
#include "rebind/import_rebinding.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

using GetXtable = void (*)(std::int32_t, std::int32_t, const char**, XtableRow**, ReleaseFunction*);

std::vector<std::wstring> modulesAsked;

FARPROC WINAPI watchedGetProcAddress(HMODULE module, LPCSTR name) {
    WCHAR path[MAX_PATH] = {};
    GetModuleFileNameW(module, path, MAX_PATH);
    modulesAsked.push_back(path);
    return GetProcAddress(module, name);
}

std::wstring folderOf(const std::wstring& path) {
    return path.substr(0, path.find_last_of(L"\\/"));
}

bool marked(const std::wstring& folder) {
    return GetFileAttributesW((folder + L"\\hid.dll.loaded").c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

void callEvery(const XtableRow* table, ReleaseFunction release) {
    for (const XtableRow* row = table; row->name[0] != '\0'; ++row) {
        char* reply = nullptr;
        std::int32_t word4 = 0;
        std::int32_t word5 = 0;
        row->function(0, 0, &reply, &word4, &word5);
        std::printf("%s: \"%s\"\n", row->name, reply != nullptr ? reply : "(null)");
        CHECK(reply != nullptr && word4 == 1 && word5 == 0);
        release(reply);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (!CHECK(argc == 2 || (argc == 3 && std::strcmp(argv[2], "plain") == 0))) {
        return finish();
    }
    DWORD loadFlags = argc == 3 ? 0 : LOAD_WITH_ALTERED_SEARCH_PATH;
    std::string given = argv[1];
    std::wstring dllPath(given.begin(), given.end());
    WCHAR program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring hostFolder = folderOf(program);
    std::wstring dllFolder = folderOf(dllPath);
    WCHAR system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    std::wstring systemHid = std::wstring(system) + L"\\hid.dll";
    CHECK(GetFileAttributesW((hostFolder + L"\\hid.dll").c_str()) != INVALID_FILE_ATTRIBUTES);
    bool plantedBesideDll =
        GetFileAttributesW((dllFolder + L"\\hid.dll").c_str()) != INVALID_FILE_ATTRIBUTES;

    HMODULE dll = LoadLibraryExW(dllPath.c_str(), nullptr, loadFlags);
    if (!CHECK(dll != nullptr)) {
        std::printf("cannot load %s (error %lu)\n", given.c_str(), GetLastError());
        return finish();
    }
    auto getXtable =
        reinterpret_cast<GetXtable>(reinterpret_cast<void*>(GetProcAddress(dll, "getXtable")));
    if (!CHECK(getXtable != nullptr)) {
        return finish();
    }
    const char* name = nullptr;
    XtableRow* table = nullptr;
    ReleaseFunction release = nullptr;
    getXtable(0, 0, &name, &table, &release);
    callEvery(table, release);

    // Again with the watcher in the DLL's GetProcAddress entry.
    const char* const watched[] = {"GetProcAddress"};
    const ImportReplacement watcher[] = {
        {"GetProcAddress", reinterpret_cast<void*>(&watchedGetProcAddress)}};
    Rebinding rebinding{};
    if (CHECK(rebindImports(dll, watched, watcher, rebinding))) {
        callEvery(table, release);
        restoreImports(rebinding);
    } else {
        std::printf("cannot watch the DLL's GetProcAddress: %s\n", rebinding.error);
    }
    CHECK(!modulesAsked.empty());
    for (const std::wstring& module : modulesAsked) {
        bool fromSystem = _wcsicmp(module.c_str(), systemHid.c_str()) == 0;
        if (!CHECK(fromSystem)) {
            std::printf("  a HID function taken from \"%s\"\n", narrow(module).c_str());
        }
    }
    if (!modulesAsked.empty()) {
        std::printf("HID functions taken from %s (%u times)\n", narrow(modulesAsked[0]).c_str(),
                    static_cast<unsigned>(modulesAsked.size()));
    }
    // Whatever hid.dll is in the process now is the system's.
    HMODULE loaded = GetModuleHandleW(L"hid.dll");
    if (loaded != nullptr) {
        WCHAR path[MAX_PATH] = {};
        GetModuleFileNameW(loaded, path, MAX_PATH);
        CHECK(_wcsicmp(path, systemHid.c_str()) == 0);
    }
    FreeLibrary(dll);

    bool besideHost = marked(hostFolder);
    bool besideDll = marked(dllFolder);
    const char* how = loadFlags == 0 ? "standard search order" : "LOAD_WITH_ALTERED_SEARCH_PATH";
    std::printf("planted hid.dll beside the host (%s): %s\n", how,
                besideHost ? "LOADED" : "never loaded");
    if (plantedBesideDll) {
        std::printf("planted hid.dll beside Orvane.dll (%s): %s\n", how,
                    besideDll ? "LOADED" : "never loaded");
    }
    CHECK(!besideHost);
    CHECK(!besideDll);
    return finish();
}
