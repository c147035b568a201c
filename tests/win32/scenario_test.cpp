// The shared device scenarios on the very Orvane.dll that ships: the DLL is loaded as a host
// loads it, its Windows services are rebound to the simulated stack built for Windows, and every
// scenario runs through the DLL's own function table. Prints one line a scenario, each failure
// under it, and the closing "N passed, N failed" line.
//
//   orvane_scenario_test [--dll PATH] [TEXT]   runs the scenarios whose name contains TEXT
#include "check.h"
#include "rebound_dll.h"
#include "scenarios.h"
#include "sim.h"

#include <windows.h>

#include <cstring>
#include <vector>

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
    ReboundDll dll;
    if (!loadRebound(dllPath, dll)) {
        return finish();
    }
    int ran = 0;
    for (const scenarios::Scenario& scenario : scenarios::allScenarios()) {
        if (only != nullptr && scenario.name.find(only) == std::string::npos) {
            continue;
        }
        ++ran;
        scenarios::Failures failures = scenarios::runScenario(scenario, {dll.table, dll.release});
        if (checkThat(failures.empty(), scenario.name.c_str(), __FILE__, __LINE__)) {
            std::printf("ok %s\n", scenario.name.c_str());
        }
        for (const std::string& failure : failures) {
            std::printf("    %s\n", failure.c_str());
        }
    }
    CHECK(ran > 0);
    sim::reset();
    CHECK(restoreImports(dll.rebinding));
    return finish();
}
