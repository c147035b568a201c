// The shared device scenarios on the very Orvane.dll that ships: the DLL is loaded as a host
// loads it, its Windows services are rebound to the simulated stack built for Windows, and every
// scenario runs through the DLL's own function table. The DLL's heap is counted through its
// rebound malloc and free: after each scenario, and a call that makes the DLL give up the
// instrument it kept, every block it allocated has been freed, by itself or by the host through
// the release routine. Then the status words through one address. Prints one line a scenario,
// each failure under it, and the closing "N passed, N failed" line.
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

// A call into an empty world: the DLL gives up the instrument it kept, and frees its record.
void forgetInstrument(const scenarios::Host& host) {
    sim::reset();
    scenarios::callTable(scenarios::functionNamed(host.table, "readLuminance"), host.release);
    sim::reset();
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
    ReboundDll dll;
    if (!loadRebound(dllPath, dll)) {
        return finish();
    }
    Rebinding heapRebinding{};
    if (!CHECK(countHeapOf(dll.module, heapRebinding))) {
        std::printf("cannot count the heap of %s: %s\n", dllPath, heapRebinding.error);
        return finish();
    }
    // Asked again now: the DLL hands out the free its import table holds, the counting one.
    ReleaseFunction release = releaseHandedOut(dll.module);
    CHECK(reinterpret_cast<void*>(release) == countingFreeAddress());
    scenarios::Host host{dll.table, release};
    int ran = 0;
    for (const scenarios::Scenario& scenario : scenarios::allScenarios()) {
        if (only != nullptr && scenario.name.find(only) == std::string::npos) {
            continue;
        }
        ++ran;
        long heldBefore = heapBlocksHeld();
        scenarios::Failures failures = scenarios::runScenario(scenario, host);
        forgetInstrument(host);
        long held = heapBlocksHeld() - heldBefore;
        if (held != 0) {
            failures.push_back("the DLL's heap: " + std::to_string(held) +
                               " blocks allocated and not freed once every reply was released "
                               "and the instrument given up");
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
        scenarios::Failures failures = scenarios::checkOneAddressForBothWords(host);
        forgetInstrument(host);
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
    CHECK(restoreImports(heapRebinding));
    CHECK(restoreImports(dll.rebinding));
    return finish();
}
