// The shipped Orvane.dll loaded as a host loads it, with its Windows services rebound to the
// simulated stack built for Windows, for the test programs that drive it through its own table.
#pragma once

#include "check.h"
#include "external/external.h"
#include "observed_call.h"
#include "rebind/simulated_services.h"

#include <windows.h>

#include <span>
#include <vector>

struct ReboundDll {
    HMODULE module = nullptr;
    XtableRow* table = nullptr;
    ReleaseFunction release = nullptr;
    Rebinding rebinding{};
};

// Loads `path`, takes its table and rebinds it to `services` (the simulated stack when none are
// given); false, with the reason printed, when any of it fails.
inline bool loadRebound(const char* path, ReboundDll& dll,
                        std::span<const ImportReplacement> services = {}) {
    using GetXtable =
        void (*)(std::int32_t, std::int32_t, const char**, XtableRow**, ReleaseFunction*);
    dll.module = LoadLibraryA(path);
    if (!CHECK(dll.module != nullptr)) {
        std::printf("cannot load %s (error %lu)\n", path, GetLastError());
        return false;
    }
    auto getXtable = reinterpret_cast<GetXtable>(
        reinterpret_cast<void*>(GetProcAddress(dll.module, "getXtable")));
    if (!CHECK(getXtable != nullptr)) {
        return false;
    }
    const char* name = nullptr;
    getXtable(0, 0, &name, &dll.table, &dll.release);
    std::vector<ImportReplacement> simulated;
    if (services.empty()) {
        simulated = simulatedServices();
        services = simulated;
    }
    if (!CHECK(rebindImports(dll.module, orvaneServices(), services, dll.rebinding))) {
        std::printf("cannot rebind %s: %s\n", path, dll.rebinding.error);
        return false;
    }
    return true;
}

// A row's function by name, or null.
inline XFunction tableFunction(const ReboundDll& dll, const char* name) {
    return scenarios::functionNamed(dll.table, name);
}
