// The shared device scenarios on the very Orvane.dll that ships: the DLL is loaded as a host
// loads it, its Windows services are rebound to the simulated stack built for Windows, and every
// scenario runs through the DLL's own function table. Prints one line a scenario, each failure
// under it, and the closing "N passed, N failed" line.
//
//   orvane_scenario_test [--dll PATH] [TEXT]   runs the scenarios whose name contains TEXT
#include "check.h"
#include "external/external.h"
#include "rebind/simulated_services.h"
#include "scenarios.h"
#include "sim.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace {

using GetXtable = void (*)(std::int32_t, std::int32_t, const char**, XtableRow**, ReleaseFunction*);

} // namespace

int main(int argc, char** argv) {
    const char* dllPath = "Orvane.dll";
    const char* only = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dll") == 0 && i + 1 < argc) {
            dllPath = argv[++i];
        } else {
            only = argv[i];
        }
    }
    HMODULE dll = LoadLibraryA(dllPath);
    if (!CHECK(dll != nullptr)) {
        std::printf("cannot load %s (error %lu)\n", dllPath, GetLastError());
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

    Rebinding rebinding{};
    if (!CHECK(rebindImports(dll, orvaneServices(), simulatedServices(), rebinding))) {
        std::printf("cannot rebind %s: %s\n", dllPath, rebinding.error);
        return finish();
    }
    int ran = 0;
    for (const scenarios::Scenario& scenario : scenarios::allScenarios()) {
        if (only != nullptr && scenario.name.find(only) == std::string::npos) {
            continue;
        }
        ++ran;
        scenarios::Failures failures = scenarios::runScenario(scenario, {table, release});
        if (checkThat(failures.empty(), scenario.name.c_str(), __FILE__, __LINE__)) {
            std::printf("ok %s\n", scenario.name.c_str());
        }
        for (const std::string& failure : failures) {
            std::printf("    %s\n", failure.c_str());
        }
    }
    CHECK(ran > 0);
    sim::reset();
    CHECK(restoreImports(rebinding));
    return finish();
}
