// The shipped Orvane.dll under Wine, its imports rebound to the simulated stack built for
// Windows, measured by the same code as the native build: wall time per call, one "percall
// <function> <median ns> <10th percentile ns> <calls> <platform calls> <calls per sample> <ok>"
// line per function, blocking time under faults on the virtual clock, one "fault <index>
// <readLuminance ms> <lightLED ms> <clean>" line per fault, and the search's scale, one "scale
// <call> <other interfaces> <platform calls> <median ns> <10th percentile ns> <calls> <ok>" line
// per case. orvane_bench prints them in its tables.
// Exits 1 when the DLL cannot be loaded or rebound.
#include "common/faults.h"
#include "common/per_call.h"
#include "common/scale.h"
#include "rebind/simulated_services.h"
#include "sim.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int CALLS = 20000;
constexpr int SCALE_CALLS_TIMED = 1000;
const char* const FUNCTIONS[] = {"readLuminance", "lightLED", "testExternal"};

using GetXtable = void (*)(std::int32_t, std::int32_t, const char**, XtableRow**, ReleaseFunction*);

} // namespace

int main(int argc, char** argv) {
    int calls = argc > 1 ? std::atoi(argv[1]) : CALLS;
    HMODULE dll = LoadLibraryA("Orvane.dll");
    if (dll == nullptr) {
        std::fprintf(stderr, "orvane_bench_win32: cannot load Orvane.dll (error %lu)\n",
                     GetLastError());
        return 1;
    }
    // Through void*: FARPROC and the export's real type are unrelated function types.
    auto getXtable =
        reinterpret_cast<GetXtable>(reinterpret_cast<void*>(GetProcAddress(dll, "getXtable")));
    if (getXtable == nullptr) {
        std::fprintf(stderr, "orvane_bench_win32: Orvane.dll exports no getXtable\n");
        return 1;
    }
    static Rebinding rebinding;
    if (!rebindImports(dll, orvaneServices(), simulatedServices(), rebinding)) {
        std::fprintf(stderr, "orvane_bench_win32: cannot rebind Orvane.dll: %s\n", rebinding.error);
        return 1;
    }
    const char* name = nullptr;
    XtableRow* table = nullptr;
    ReleaseFunction release = nullptr;
    getXtable(0, 0, &name, &table, &release);
    for (const char* function : FUNCTIONS) {
        PerCallTime figure = timePerCall(table, release, function, calls);
        std::printf("percall %s %.0f %.0f %d %d %d %d\n", function, figure.medianNs, figure.tenthNs,
                    figure.calls, figure.platformCallsPerCall, figure.callsPerSample,
                    figure.ok ? 1 : 0);
    }
    std::vector<FaultFigure> faults = measureFaults(table, release);
    for (std::size_t i = 0; i < faults.size(); ++i) {
        const FaultFigure& fault = faults[i];
        bool clean = fault.arranged && fault.clean[0] && fault.clean[1];
        std::printf("fault %u %llu %llu %d\n", static_cast<unsigned>(i),
                    static_cast<unsigned long long>(fault.heldMs[0]),
                    static_cast<unsigned long long>(fault.heldMs[1]), clean ? 1 : 0);
    }
    for (const ScaleFigure& figure : measureScale(table, release, SCALE_CALLS_TIMED)) {
        std::printf("scale %d %d %d %.0f %.0f %d %d\n", static_cast<int>(figure.call),
                    figure.others, figure.platformCalls, figure.medianNs, figure.tenthNs,
                    figure.calls, figure.ok ? 1 : 0);
    }
    restoreImports(rebinding);
    FreeLibrary(dll);
    return 0;
}
