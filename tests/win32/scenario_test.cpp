// The shared device scenarios on the very Orvane.dll that ships: for each scenario the DLL is
// loaded as a host loads it, its Windows services are rebound to the simulated stack built for
// Windows, the scenario runs through the DLL's own function table, and the DLL is unloaded. The
// DLL's heap is counted through its rebound malloc and free: once it is unloaded, every block it
// allocated has been freed, by itself or by the host through the release routine, and its handle
// on the turn's mutex is closed. Then the status words through one address. Prints one line a
// scenario, each failure under it, and the closing "N passed, N failed" line.
//
//   orvane_scenario_test [--dll PATH] [TEXT]   runs the scenarios whose name contains TEXT
#include "check.h"
#include "counted_heap.h"
#include "rebound_dll.h"
#include "scenarios.h"
#include "sim.h"
#include "status_words.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace {

// A freshly loaded DLL, rebound and with its heap counted, as `host` reaches it.
bool loadCounted(const char* dllPath, ReboundDll& dll, scenarios::Host& host) {
    if (!loadRebound(dllPath, dll)) {
        return false;
    }
    Rebinding heapRebinding{};
    if (!CHECK(countHeapOf(dll.module, heapRebinding))) {
        std::printf("cannot count the heap of %s: %s\n", dllPath, heapRebinding.error);
        return false;
    }
    // Asked again now: the DLL hands out the free its import table holds, the counting one.
    ReleaseFunction release = releaseHandedOut(dll.module);
    CHECK(reinterpret_cast<void*>(release) == countingFreeAddress());
    host = scenarios::Host{dll.table, release};
    return true;
}

// Unloads the DLL (its DllMain frees its record and closes its mutex handle, on the simulated
// stack still rebound); its import table goes with it, so nothing is restored.
void unload(ReboundDll& dll) {
    CHECK(FreeLibrary(dll.module));
    dll = ReboundDll{};
    CHECK(sim::openMutexes() == 0);
}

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
    int ran = 0;
    for (const scenarios::Scenario& scenario : scenarios::allScenarios()) {
        if (only != nullptr && scenario.name.find(only) == std::string::npos) {
            continue;
        }
        ++ran;
        long heldBefore = heapBlocksHeld();
        ReboundDll dll;
        scenarios::Host host{};
        if (!loadCounted(dllPath, dll, host)) {
            return finish();
        }
        scenarios::Failures failures = scenarios::runScenario(scenario, host);
        unload(dll);
        long held = heapBlocksHeld() - heldBefore;
        if (held != 0) {
            failures.push_back("the DLL's heap: " + std::to_string(held) +
                               " blocks allocated and not freed once every reply was released "
                               "and the DLL unloaded");
        }
        if (checkThat(failures.empty(), scenario.name.c_str(), __FILE__, __LINE__)) {
            std::printf("ok %s\n", scenario.name.c_str());
        }
        for (const std::string& failure : failures) {
            std::printf("    %s\n", failure.c_str());
        }
    }
    CHECK(ran > 0);
    if (only == nullptr) {
        ReboundDll dll;
        scenarios::Host host{};
        if (!loadCounted(dllPath, dll, host)) {
            return finish();
        }
        scenarios::Failures failures = scenarios::checkOneAddressForBothWords(host);
        unload(dll);
        if (checkThat(failures.empty(), "status words through one address", __FILE__, __LINE__)) {
            std::printf("ok status words through one address\n");
        }
        for (const std::string& failure : failures) {
            std::printf("    %s\n", failure.c_str());
        }
        std::printf("the DLL's heap: %ld blocks allocated, %ld freed\n", heapCount().allocated,
                    heapCount().freed);
    }
    CHECK(heapBlocksHeld() == 0);
    sim::reset();
    return finish();
}
