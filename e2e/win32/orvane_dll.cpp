#include "orvane_dll.h"

#include "win32_api.h"

#include <cstdio>
#include <cstring>

using GetXtable = void(__cdecl*)(int a, int b, const char** nameOut, XtableRow** tableOut,
                                 ReleaseFunction* releaseOut);

double clockMs() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return double(now.QuadPart) * 1000.0 / double(frequency.QuadPart);
}

bool loadOrvane(const wchar_t* path, OrvaneDll* out) {
    *out = OrvaneDll{};
    HMODULE module = LoadLibraryW(path);
    if (module == nullptr) {
        printf("FAIL cannot load %ls: error %lu\n", path, GetLastError());
        return false;
    }
    auto getXtable =
        reinterpret_cast<GetXtable>(reinterpret_cast<void*>(GetProcAddress(module, "getXtable")));
    if (getXtable == nullptr) {
        printf("FAIL %ls has no export getXtable\n", path);
        return false;
    }
    out->module = module;
    getXtable(0, 0, &out->name, &out->table, &out->release);
    return true;
}

bool reloadOrvane(OrvaneDll* dll) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(static_cast<HMODULE>(dll->module), path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        printf("FAIL the DLL's file name cannot be read: error %lu\n", GetLastError());
        return false;
    }
    if (!FreeLibrary(static_cast<HMODULE>(dll->module))) {
        printf("FAIL FreeLibrary: error %lu\n", GetLastError());
        return false;
    }
    return loadOrvane(path, dll);
}

HostCall callOrvane(const OrvaneDll& dll, const char* name) {
    HostCall call{};
    call.word4 = -1;
    call.word5 = -1;
    for (const XtableRow* row = dll.table; row->name != nullptr && row->name[0] != '\0'; ++row) {
        if (strcmp(row->name, name) != 0) {
            continue;
        }
        call.found = true;
        char* reply = nullptr;
        double start = clockMs();
        row->function(0, 0, &reply, &call.word4, &call.word5);
        call.ms = clockMs() - start;
        call.replyNull = reply == nullptr;
        if (reply != nullptr) {
            snprintf(call.reply, sizeof call.reply, "%s", reply);
            dll.release(reply);
        }
        break;
    }
    return call;
}
