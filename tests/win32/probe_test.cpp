// orvane-host's probe in process, its imports rebound to the simulated stack as --simulate does.
//
// Its choice against the shipped DLL's: on the world of every shared device scenario, as it stands
// at the scenario's first call, the interface the probe names as taken (the product's search
// compiled into the probe) must be the one the very Orvane.dll that ships then talks to (its
// imports rebound to the same stack), or none for both. The probe must also leave nothing open and
// make the stack record no problem.
//
// Its account of replies no printf could show as they are: info blocks with NULs, control bytes,
// quotes and bytes above 0x7F, and the calibration's extremes in thousandths.
//
// Prints one line a scenario and the closing "N passed, N failed" line.
#include "check.h"
#include "functions/device_turn.h"
#include "observed_call.h"
#include "probe.h"
#include "rebound_dll.h"
#include "scenarios.h"
#include "sim.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr sim::InterfaceId NONE = -1;

// The DLL loaded beside the probe for the turn's lines.
struct {
    XFunction readLuminance = nullptr;
    ReleaseFunction release = nullptr;
} loadedDll;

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

// The probe's survey of the world as it is now, run as orvane-host --simulate --probe runs it.
bool surveyRebound(ProbeReport& report, std::string& trouble) {
    Rebinding self{};
    if (!rebindImports(GetModuleHandleW(nullptr), probeServices(), simulatedServices(), self)) {
        trouble = std::string("cannot rebind the test program: ") + self.error;
        return false;
    }
    survey(report);
    closeDeviceTurn(); // orvane-host's probe ends here, and its handle on the turn with it
    restoreImports(self);
    if (sim::openHandles() + sim::openPreparsedData() != 0 || !sim::problems().empty()) {
        trouble = "the probe left: " + sim::unsettled() +
                  " preparsed data: " + std::to_string(sim::openPreparsedData());
    }
    return true;
}

// What the probe takes.
sim::InterfaceId probeChoice(const scenarios::Scenario& scenario, std::string& trouble) {
    arrange(scenario);
    ProbeReport report;
    if (!surveyRebound(report, trouble)) {
        return NONE;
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
    arrange(scenario); // on a freshly loaded DLL, as the probe starts afresh

    readLuminance(0, 0, &reply, &word4, &word5);
    release(reply);
    for (const sim::Call& call : sim::callsOf(sim::Service::CreateFileW)) {
        if (call.flags & FILE_FLAG_OVERLAPPED) {
            return call.device;
        }
    }
    return NONE;
}

// What printReport writes, as text.
std::string printedReport(const ProbeReport& report, int& code) {
    FILE* file = std::tmpfile();
    code = printReport(report, file);
    std::rewind(file);
    std::string text;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        text.push_back(static_cast<char>(c));
    }
    std::fclose(file);
    return text;
}

void checkLine(const std::string& text, const char* line) {
    if (!CHECK(text.find(std::string("\n") + line + "\n") != std::string::npos)) {
        std::printf("  no line \"%s\" in:\n%s", line, text.c_str());
    }
}

void checkAccountOfOddReplies() {
    int failedBefore = check_detail::failed;
    sim::reset();
    sim::Instrument odd = sim::withCalibration(sim::plausibleInstrument(), INT32_MIN, -1);
    sim::InfoBlock name = sim::textBlock("quote \" back \\ end");
    name[20] = 0x00;
    name[21] = 0x1B;
    name[22] = 0x7F;
    name[23] = 0xE9;
    odd.name = name;
    odd.serialNumber = sim::textBlock("");
    sim::attachInstrument(sim::withSamples(odd, 0xFFFF));
    ProbeReport report;
    std::string trouble;
    CHECK(surveyRebound(report, trouble) && trouble.empty());
    int code = -1;
    std::string text = printedReport(report, code);
    CHECK(code == PROBE_FOUND);
    checkLine(text, "  serial number: \"                                \" [0.0 ms]");
    checkLine(text, "  name: \"quote \\\" back \\\\ end  \\x00\\x1B\\x7F\\xE9        \" [0.0 ms]");
    checkLine(text, "  calibration: slope -2147483648 (-2147483.648), offset -1 (-0.001) [0.0 ms]");
    checkLine(
        text,
        "  sample: 0xFFFF 0xFFFF 0xFFFF 0xFFFF 0xFFFF, sum 327675, volts 262.140015 [0.0 ms]");
    std::printf("%s the account of odd replies %s\n",
                check_detail::failed == failedBefore ? "ok" : "FAILED:", trouble.c_str());
}

bool hasLineStarting(const std::string& text, const char* start) {
    if (CHECK(text.find(std::string("\n") + start) != std::string::npos)) {
        return true;
    }
    std::printf("  no line starting \"%s\" in:\n%s", start, text.c_str());
    return false;
}

// The probe names the turn it waited for and how the wait ended. Had (from a holder that ended
// holding it too), the search and the exchanges run; refused, it says why and sends nothing.
void checkTurnLines() {
    struct TurnCase {
        const char* what;
        void (*arrange)();
        const char* turn;
        // For a refusal: the lines that say why, and the advice; null where the turn was had.
        const char* taken;
        const char* result;
        const char* advice;
    };
    const TurnCase cases[] = {
        {"had: free", [] {}, "turn: Global\\Orvane-30E9-002B, had\n", nullptr, nullptr, nullptr},
        // The DLL loaded in this program has called and keeps its handle on the mutex, so the
        // end is seen.
        {"had: abandoned",
         [] {
             scenarios::callTable(loadedDll.readLuminance, loadedDll.release);
             sim::holdMutexElsewhere(sim::widen(scenarios::INSTRUMENT_MUTEX), sim::now(), true);
         },
         "turn: Global\\Orvane-30E9-002B, had (a program that held it ended holding it; its last "
         "reply was given 2000 ms to pass first)\n",
         nullptr, nullptr, nullptr},
        {"refused: another program keeps the turn",
         [] { sim::holdMutexElsewhere(sim::widen(scenarios::INSTRUMENT_MUTEX), sim::NEVER); },
         "turn: Global\\Orvane-30E9-002B, kept by another program for 10000 ms\n",
         "taken: none: the instrument's turn was kept by another program for 10000 ms; the "
         "search did not run\n",
         "result: another program holds the instrument's turn, so the DLL cannot use it now "
         "(exit 11)",
         "advice: another program is using the instrument through Orvane.dll"},
        {"refused: an event holds the name",
         [] {
             sim::takeMutexNameElsewhere(sim::widen(scenarios::INSTRUMENT_MUTEX),
                                         ERROR_INVALID_HANDLE);
         },
         "turn: Global\\Orvane-30E9-002B, cannot be made or opened, error 6: ",
         "taken: none: the instrument's turn cannot be had: another program holds its name, "
         "Global\\Orvane-30E9-002B, for an object that is not a mutex; the search did not run\n",
         "result: the instrument's turn cannot be had, so the DLL cannot use it now (exit 11)",
         "advice: close the program that holds the name"},
        {"refused: the mutex shuts this program out",
         [] {
             sim::takeMutexNameElsewhere(sim::widen(scenarios::INSTRUMENT_MUTEX),
                                         ERROR_ACCESS_DENIED);
         },
         "turn: Global\\Orvane-30E9-002B, cannot be made or opened, error 5: ",
         "taken: none: the instrument's turn cannot be had: its mutex, Global\\Orvane-30E9-002B, "
         "was made under security that shuts this program out; the search did not run\n",
         "result: the instrument's turn cannot be had, so the DLL cannot use it now (exit 11)",
         "advice: a program with other rights"},
        // The mutex opened, so the error is the wait's.
        {"refused: the wait fails",
         [] { sim::failCall(sim::Service::WaitForSingleObject, 1, ERROR_INVALID_HANDLE); },
         "turn: Global\\Orvane-30E9-002B, the wait for it failed, error 6: ",
         "taken: none: the instrument's turn cannot be had: the wait for its mutex failed, error "
         "6: ",
         "result: the instrument's turn cannot be had, so the DLL cannot use it now (exit 11)",
         "advice: close the other programs that use the instrument"},
    };
    for (const TurnCase& item : cases) {
        int failedBefore = check_detail::failed;
        bool had = item.taken == nullptr;
        sim::reset();
        sim::InterfaceId instrument = sim::attachInstrument();
        item.arrange();
        std::size_t before = sim::reportsReceived(instrument).size();
        ProbeReport report;
        std::string trouble;
        CHECK(surveyRebound(report, trouble) && trouble.empty());
        int code = -1;
        std::string text = printedReport(report, code);
        CHECK(code == (had ? PROBE_FOUND : PROBE_NOT_USABLE));
        hasLineStarting(text, item.turn);
        if (had) {
            CHECK(sim::reportsReceived(instrument).size() - before == 4);
        } else {
            hasLineStarting(text, item.taken);
            checkLine(text, item.result);
            CHECK(text.find(std::string("\n") + item.advice) != std::string::npos);
            CHECK(sim::reportsReceived(instrument).empty());
        }
        std::printf("%s the turn %s %s\n",
                    check_detail::failed == failedBefore ? "ok" : "FAILED:", item.what,
                    trouble.c_str());
    }
}

} // namespace

int main() {
    for (const scenarios::Scenario& scenario : scenarios::allScenarios()) {
        std::string trouble;
        sim::InterfaceId probe = probeChoice(scenario, trouble);
        // A freshly loaded DLL for each scenario, as the probe's program starts afresh.
        ReboundDll dll;
        if (!loadRebound("Orvane.dll", dll)) {
            return finish();
        }
        XFunction readLuminance = scenarios::functionNamed(dll.table, "readLuminance");
        sim::InterfaceId shipped = dllChoice(scenario, readLuminance, dll.release);
        CHECK(FreeLibrary(dll.module)); // its import table goes with it
        bool same = CHECK(probe == shipped);
        bool clean = CHECK(trouble.empty());
        if (same && clean) {
            std::printf("ok interface %d: %s\n", probe, scenario.name.c_str());
        } else {
            std::printf("FAILED: %s: the probe takes %d, the DLL %d. %s\n", scenario.name.c_str(),
                        probe, shipped, trouble.c_str());
        }
    }
    checkAccountOfOddReplies();
    ReboundDll dll;
    if (!loadRebound("Orvane.dll", dll)) {
        return finish();
    }
    loadedDll.readLuminance = scenarios::functionNamed(dll.table, "readLuminance");
    loadedDll.release = dll.release;
    checkTurnLines();
    CHECK(FreeLibrary(dll.module));
    return finish();
}
