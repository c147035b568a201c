// The e2e test program: loads the Orvane.dll that lies beside it, as it ships, and runs one
// scenario through its function table against the e2e instrument.
//
// Usage: orvane-e2e.exe SCENARIO_FILE INSTRUMENT_LOG [PROCESS]
//        orvane-e2e.exe --ended-host TAG
// PROCESS (from 0) says which of the scenario's processes this one is, when there are several.
// The second form is a host that the ended-mid-call scenario starts, and ends in a call.
// Prints one line per check and a closing line; exits 0 when every check passed, 1 otherwise.
#include "../common/scenario.h"
#include "check.h"
#include "ended_host.h"
#include "hid_direct.h"
#include "instrument_log.h"
#include "orvane_dll.h"
#include "scenarios.h"

#include "win32_api.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

// Long enough for Wine's HID bus to take in a device that the guest's kernel just made or removed.
constexpr int kSettleMs = 30000;

// The path of Orvane.dll in this program's own folder.
bool dllBesideProgram(wchar_t* path, DWORD size) {
    DWORD n = GetModuleFileNameW(nullptr, path, size);
    if (n == 0 || n >= size) {
        return false;
    }
    wchar_t* slash = wcsrchr(path, L'\\');
    if (slash == nullptr || size_t(slash - path) + 12 >= size) {
        return false;
    }
    wcscpy(slash + 1, L"Orvane.dll");
    return true;
}

} // namespace

int main(int argc, char** argv) {
    wchar_t path[MAX_PATH];
    OrvaneDll dll;
    if (argc == 3 && strcmp(argv[1], "--ended-host") == 0) {
        return dllBesideProgram(path, MAX_PATH) && loadOrvane(path, &dll) ? endedHost(dll, argv[2])
                                                                          : 1;
    }
    int process = 0;
    if ((argc != 3 && argc != 4) || (argc == 4 && sscanf(argv[3], "%d", &process) != 1)) {
        fprintf(stderr, "usage: orvane-e2e SCENARIO_FILE INSTRUMENT_LOG [PROCESS]\n");
        return 2;
    }
    static Scenario scenario;
    char error[256];
    if (!loadScenario(argv[1], &scenario, error, sizeof error)) {
        printf("FAIL %s\n", error);
        return 1;
    }
    ScenarioProcedure procedure = findScenarioProcedure(scenario.check);
    if (procedure == nullptr) {
        printf("FAIL no procedure for check %s\n", scenario.check);
        return 1;
    }
    if (!dllBesideProgram(path, MAX_PATH) || !loadOrvane(path, &dll)) {
        return 1;
    }
    printf("e2e %s: %ls\n", scenario.check, path);
    // One Wine session serves every scenario of a boot: wait until it lists this scenario's
    // instrument alone, or none, before the scenario begins.
    double start = clockMs();
    bool present = scenario.instrument && !scenario.unpluggedAtStart;
    const char* twin = scenario.twinUniq[0] != '\0' ? scenario.twinUniq : nullptr;
    // Before the scenario begins, the DLL has not been called: a bus that does not list what
    // the instrument made, or brings none of its reports, is Wine's alone (kBusStuckBeforeExit).
    if (!waitForOnly(kSettleMs, present ? scenario.uniq : nullptr, twin)) {
        HidPaths listed = listHidPaths();
        busStuck("Wine's HID bus does not list %s%s after %.0f ms, before the DLL was called; it "
                 "lists %d HID interfaces:",
                 present ? "this scenario's instrument alone" : "no instrument",
                 twin != nullptr ? ", but for its twin" : "", clockMs() - start, listed.count);
        for (int i = 0; i < listed.count; ++i) {
            note("  %ls", listed.path[i]);
        }
        return kBusStuckBeforeExit;
    }
    note("listed as expected after %.0f ms", clockMs() - start);
    // Wine lists a new device a while before its reports get through: the scenario begins once
    // one has reached this process.
    wchar_t instrumentPath[kMaxPath];
    if (present && waitForUniq(0, scenario.uniq, instrumentPath) &&
        !waitUntilReportsArrive(argv[2], instrumentPath, kSettleMs)) {
        // A witness that read nothing while the instrument said hello: the bus, not the DLL.
        InstrumentLog* log = new InstrumentLog;
        readInstrumentLog(argv[2], log);
        int hellos = log->replies;
        delete log;
        if (hellos > 0) {
            busStuck("Wine's HID bus lists the instrument but brought none of the %d hellos it "
                     "sent to this process's read handle, before the DLL was called",
                     hellos);
            return kBusStuckBeforeExit;
        }
        check(false, "reports from the instrument reach this process (it sent none)");
        return 1;
    }
    procedure(ScenarioRun{&scenario, &dll, argv[2], process});
    bool failed = anyCheckFailed();
    printf("e2e %s: %s\n", scenario.check,
           failed          ? "FAILED"
           : busWasStuck() ? "passed, and Wine's bus found stuck"
                           : "passed");
    return failed ? 1 : busWasStuck() ? kBusStuckAfterExit : 0;
}
