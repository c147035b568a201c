// The probe's choice against the shipped DLL's. On the world of every shared device scenario, as
// it stands at the scenario's first call, the interface orvane-host's probe names as taken (the
// product's search compiled into the probe, this program's own imports rebound to the simulated
// stack) must be the one the very Orvane.dll that ships then talks to (its imports rebound to the
// same stack), or none for both. The probe must also leave nothing open and make the stack record
// no problem. Prints one line a scenario and the closing "N passed, N failed" line.
#include "check.h"
#include "external/external.h"
#include "observed_call.h"
#include "probe.h"
#include "rebind/simulated_services.h"
#include "scenarios.h"
#include "sim.h"

#include <windows.h>

#include <string>

namespace {

using GetXtable = void (*)(std::int32_t, std::int32_t, const char**, XtableRow**, ReleaseFunction*);

constexpr sim::InterfaceId NONE = -1;

// The world at the scenario's first call.
void arrange(const scenarios::Scenario& scenario) {
    sim::reset();
    scenarios::World world;
    if (scenario.arrange) {
        scenario.arrange(world);
    }
    if (!scenario.steps.empty() && scenario.steps[0].before) {
        scenario.steps[0].before(world);
    }
}

sim::InterfaceId interfaceAt(const std::wstring& path) {
    for (sim::InterfaceId id = 0; id < sim::interfaceCount(); ++id) {
        sim::Path candidate = sim::pathOf(id);
        if (std::wstring(candidate.begin(), candidate.end()) == path) {
            return id;
        }
    }
    return NONE;
}

// What the probe takes, run as orvane-host --simulate --probe runs it.
sim::InterfaceId probeChoice(const scenarios::Scenario& scenario, std::string& trouble) {
    arrange(scenario);
    Rebinding self{};
    if (!rebindImports(GetModuleHandleW(nullptr), probeServices(), simulatedServices(), self)) {
        trouble = std::string("cannot rebind the test program: ") + self.error;
        return NONE;
    }
    ProbeReport report;
    survey(report);
    restoreImports(self);
    if (sim::openHandles() + sim::openPreparsedData() != 0 || !sim::problems().empty()) {
        trouble = "the probe left: " + sim::unsettled() +
                  " preparsed data: " + std::to_string(sim::openPreparsedData());
    }
    if (report.taken < 0) {
        return NONE;
    }
    return interfaceAt(report.interfaces[static_cast<std::size_t>(report.taken)].path);
}

// What the DLL's first call talks to: the search opens without flags, every exchange after it
// opens overlapped, so the first overlapped open reaches the interface the search took.
sim::InterfaceId dllChoice(const scenarios::Scenario& scenario, XFunction readLuminance,
                           ReleaseFunction release) {
    char* reply = nullptr;
    std::int32_t word4 = 0;
    std::int32_t word5 = 0;
    // An empty world makes the DLL give up any instrument an earlier scenario left it.
    sim::reset();
    readLuminance(0, 0, &reply, &word4, &word5);
    release(reply);
    arrange(scenario);
    readLuminance(0, 0, &reply, &word4, &word5);
    release(reply);
    for (const sim::Call& call : sim::callsOf(sim::Service::CreateFileW)) {
        if (call.flags & FILE_FLAG_OVERLAPPED) {
            return call.device;
        }
    }
    return NONE;
}

} // namespace

int main() {
    HMODULE dll = LoadLibraryA("Orvane.dll");
    if (!CHECK(dll != nullptr)) {
        return finish();
    }
    auto getXtable =
        reinterpret_cast<GetXtable>(reinterpret_cast<void*>(GetProcAddress(dll, "getXtable")));
    const char* name = nullptr;
    XtableRow* table = nullptr;
    ReleaseFunction release = nullptr;
    getXtable(0, 0, &name, &table, &release);
    Rebinding rebinding{};
    if (!CHECK(rebindImports(dll, orvaneServices(), simulatedServices(), rebinding))) {
        std::printf("cannot rebind Orvane.dll: %s\n", rebinding.error);
        return finish();
    }
    XFunction readLuminance = scenarios::functionNamed(table, "readLuminance");
    for (const scenarios::Scenario& scenario : scenarios::allScenarios()) {
        std::string trouble;
        sim::InterfaceId probe = probeChoice(scenario, trouble);
        sim::InterfaceId shipped = dllChoice(scenario, readLuminance, release);
        bool same = CHECK(probe == shipped);
        bool clean = CHECK(trouble.empty());
        if (same && clean) {
            std::printf("ok interface %d: %s\n", probe, scenario.name.c_str());
        } else {
            std::printf("FAILED: %s: the probe takes %d, the DLL %d. %s\n", scenario.name.c_str(),
                        probe, shipped, trouble.c_str());
        }
    }
    restoreImports(rebinding);
    return finish();
}
