// The benchmarks' native program: Google Benchmark's cases for the happy path, then the summary
// tables: overhead against the floor, blocking time under faults on the virtual clock, wall time
// per call, and the search's cost as other HID interfaces come before the instrument, each beside
// the shipped DLLs' figures under Wine where there are some (read from --wine32 FILE and --wine64
// FILE, each written by that build's orvane_bench_win32). Exits 1 when a bound is exceeded or a
// figure could not be trusted.
#include "common/faults.h"
#include "common/per_call.h"
#include "common/scale.h"
#include "happy_path.h"
#include "scenarios.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int PER_CALL_CALLS = 20000;
constexpr int SCALE_CALLS_TIMED = 1000;
const char* const PER_CALL_FUNCTIONS[] = {"readLuminance", "lightLED", "testExternal"};

// The shipped DLLs whose figures are read, in the tables' column order.
constexpr int WINE_BUILDS = 2;
const char* const WINE_OPTIONS[WINE_BUILDS] = {"--wine32", "--wine64"};
const char* const WINE_LABELS[WINE_BUILDS] = {"32-bit", "64-bit"};

struct Options {
    const char* wineFigures[WINE_BUILDS] = {};
};

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; ++i) {
        for (int build = 0; build < WINE_BUILDS; ++build) {
            if (std::strcmp(argv[i], WINE_OPTIONS[build]) == 0) {
                options.wineFigures[build] = argv[++i];
                break;
            }
        }
    }
    return options;
}

std::string micros(double ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", ns / 1000.0);
    return text;
}

bool printHappyPath() {
    bool trusted = true;
    std::printf("\n### 1. Happy path: library against the floor (native, simulated stack)\n\n");
    std::printf("| function | library µs/call | floor µs/call | library/floor | same, 10th "
                "percentile call | platform calls per call (library, floor) |\n");
    std::printf("|---|---:|---:|---:|---:|---|\n");
    std::vector<HappyFigure> figures = happyFigures();
    for (const HappyFigure& figure : figures) {
        std::printf("| %s | %s | %s | %.2f | %s / %s = %.2f | %d, %d%s |\n", figure.function,
                    micros(figure.libraryNs).c_str(), micros(figure.floorNs).c_str(),
                    figure.floorNs > 0 ? figure.libraryNs / figure.floorNs : 0.0,
                    micros(figure.libraryTenthNs).c_str(), micros(figure.floorTenthNs).c_str(),
                    figure.floorTenthNs > 0 ? figure.libraryTenthNs / figure.floorTenthNs : 0.0,
                    figure.libraryPlatformCalls, figure.floorPlatformCalls,
                    figure.sameCalls ? " (same sequence)" : " (SEQUENCES DIFFER)");
        if (!figure.sameCalls) {
            std::printf("\n%s: the floor no longer makes the library's calls (%s)\n",
                        figure.function, figure.mismatch.c_str());
        }
        if (!figure.ok) {
            std::printf("\n%s: a library call did not reply as on the happy path\n",
                        figure.function);
        }
        trusted = trusted && figure.sameCalls && figure.ok;
    }
    std::printf("\n");
    for (const HappyFigure& figure : figures) {
        std::printf("- %s, per call: %s.\n", figure.function, figure.breakdown.c_str());
    }
    std::printf("\nEach call timed on its own; library and floor calls alternate; the median call "
                "of each repetition, median over the repetitions. lightLED's 100 ms pause is a "
                "Sleep on the virtual clock: instant, so this is CPU work only.\n");
    return trusted;
}

// What the Windows program measured on the shipped DLL (see win32/main.cpp for the lines).
struct WineFault {
    sim::Millis heldMs[FAULT_FUNCTIONS];
    bool clean;
};
struct WineFigures {
    bool present; // the file was there and held at least one figure
    std::vector<std::string> functions;
    std::vector<PerCallTime> perCall;
    std::vector<WineFault> faults; // in measureFaults' order
    std::vector<ScaleFigure> scale;
};

// Lines other than the figures' are passed over. A figure is looked for anywhere in its line: the
// library's own "Error: %d" diagnostic has no line end and may come just before one.
WineFigures readWineFigures(const char* path) {
    WineFigures wine{false, {}, {}, {}, {}};
    std::FILE* file = path == nullptr ? nullptr : std::fopen(path, "r");
    if (file == nullptr) {
        return wine;
    }
    char line[512];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        char name[64];
        PerCallTime figure{nullptr, 0, 0, 0, 0, 1, false};
        int ok = 0;
        unsigned long long held[FAULT_FUNCTIONS] = {};
        int index = 0;
        int clean = 0;
        int call = 0;
        ScaleFigure scale{ScaleCall::NotFound, 0, 0, 0.0, 0.0, 0, false};
        if (const char* at = std::strstr(line, "percall ");
            at != nullptr &&
            std::sscanf(at, "percall %63s %lf %lf %d %d %d %d", name, &figure.medianNs,
                        &figure.tenthNs, &figure.calls, &figure.platformCallsPerCall,
                        &figure.callsPerSample, &ok) == 7) {
            figure.ok = ok == 1;
            wine.functions.push_back(name);
            wine.perCall.push_back(figure);
        } else if (const char* at = std::strstr(line, "fault ");
                   at != nullptr && std::sscanf(at, "fault %d %llu %llu %d", &index, &held[0],
                                                &held[1], &clean) == 4) {
            wine.faults.push_back({{held[0], held[1]}, clean == 1});
        } else if (const char* at = std::strstr(line, "scale ");
                   at != nullptr &&
                   std::sscanf(at, "scale %d %d %d %lf %lf %d %d", &call, &scale.others,
                               &scale.platformCalls, &scale.medianNs, &scale.tenthNs, &scale.calls,
                               &ok) == 7 &&
                   call >= 0 && call <= static_cast<int>(ScaleCall::Later)) {
            scale.call = static_cast<ScaleCall>(call);
            scale.ok = ok == 1;
            wine.scale.push_back(scale);
        }
    }
    std::fclose(file);
    wine.present = !wine.perCall.empty() || !wine.faults.empty() || !wine.scale.empty();
    return wine;
}

// The shipped DLL's figures for fault `index`: "same" when they are the native build's.
std::string wineColumn(const WineFigures& wine, std::size_t index, const FaultFigure& native) {
    if (index >= wine.faults.size()) {
        return "missing";
    }
    const WineFault& onWine = wine.faults[index];
    bool same = onWine.clean;
    for (int f = 0; f < FAULT_FUNCTIONS; ++f) {
        same = same && onWine.heldMs[f] == native.heldMs[f];
    }
    if (same) {
        return "same";
    }
    return std::to_string(onWine.heldMs[0]) + ", " + std::to_string(onWine.heldMs[1]) +
           (onWine.clean ? "" : ", LEFT SOMETHING OPEN");
}

// Whether the shipped DLL's figures for fault `index`, which are there, meet the native row's
// bound and left nothing open.
bool wineWithin(const WineFigures& wine, std::size_t index, const FaultFigure& native) {
    const WineFault& onWine = wine.faults[index];
    bool within = onWine.clean;
    for (int f = 0; f < FAULT_FUNCTIONS; ++f) {
        within = within && onWine.heldMs[f] <= native.boundMs;
    }
    return within;
}

// 1.2's hold beside this build's, e.g. "1100 → 3100", or the figure alone when they are equal.
std::string beforeAndAfter(sim::Millis in12, sim::Millis now) {
    return in12 == now ? std::to_string(now) : std::to_string(in12) + " → " + std::to_string(now);
}

void printFaultRow(const FaultFigure& figure, const std::string& onWine, const char* verdict) {
    bool clean = figure.clean[0] && figure.clean[1];
    std::printf(
        "| %s | %s | %s | %s | %s | %s | %llu | %s%s |\n", figure.fault.c_str(),
        beforeAndAfter(figure.heldIn12Ms[0], figure.heldMs[0]).c_str(), figure.reply[0].c_str(),
        beforeAndAfter(figure.heldIn12Ms[1], figure.heldMs[1]).c_str(), figure.reply[1].c_str(),
        onWine.c_str(), static_cast<unsigned long long>(figure.boundMs),
        !figure.arranged ? "SET-UP NOT FOUND" : verdict, clean ? "" : ", LEFT SOMETHING OPEN");
}

using AllWine = std::vector<WineFigures>; // one per build, in WINE_LABELS' order

// The Wine columns of one fault row, and whether every build has a figure that meets its bound.
struct WineCells {
    std::string text;
    bool haveAll;
    bool within;
};
WineCells wineCells(const AllWine& wine, std::size_t index, const FaultFigure& native) {
    WineCells cells{"", true, true};
    for (const WineFigures& build : wine) {
        bool have = index < build.faults.size();
        cells.text += (cells.text.empty() ? "" : " | ") + wineColumn(build, index, native);
        cells.haveAll = cells.haveAll && have;
        cells.within = cells.within && (!have || wineWithin(build, index, native));
    }
    return cells;
}

// What the library printed on stdout while `measure` ran. Its one diagnostic, "Error: N" for a
// transfer whose outcome is an error, has no line end (the DLL prints it with msvcrt's printf,
// the native build with the C library's): left in the output it would run into the next line.
template <typename Measure>
std::string printedDuring(Measure measure) {
    std::fflush(stdout);
    std::FILE* capture = std::tmpfile();
    int saved = capture != nullptr ? dup(STDOUT_FILENO) : -1;
    if (saved < 0 || dup2(fileno(capture), STDOUT_FILENO) < 0) {
        measure();
        if (capture != nullptr) {
            std::fclose(capture);
        }
        if (saved >= 0) {
            close(saved);
        }
        return "";
    }
    measure();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    std::rewind(capture);
    char chunk[256];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, capture)) > 0;) {
        text.append(chunk, got);
    }
    std::fclose(capture);
    return text;
}

// "`Error: 31` 3 times", from text that is nothing but the diagnostic repeated; else the text
// as it came.
std::string diagnosticSummary(const std::string& text) {
    constexpr char PREFIX[] = "Error: ";
    std::vector<std::pair<std::string, int>> seen;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text.compare(at, sizeof PREFIX - 1, PREFIX) != 0) {
            return "`" + text + "`";
        }
        std::size_t end = text.find(PREFIX, at + 1);
        std::string one = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        bool counted = false;
        for (auto& [line, count] : seen) {
            if (line == one) {
                ++count;
                counted = true;
            }
        }
        if (!counted) {
            seen.emplace_back(one, 1);
        }
        at = end == std::string::npos ? text.size() : end;
    }
    std::string summary;
    for (const auto& [line, count] : seen) {
        summary += (summary.empty() ? "`" : ", `") + line + "` " + std::to_string(count) +
                   (count == 1 ? " time" : " times");
    }
    return summary;
}

bool printFaults(const XtableRow* table, ReleaseFunction release, const AllWine& wine) {
    std::vector<FaultFigure> figures;
    std::string printed = printedDuring([&] { figures = measureFaults(table, release); });
    const char* header = "| %s | readLuminance ms, 1.2 → now | reply | lightLED ms, 1.2 → now "
                         "| reply | 32-bit DLL under Wine, ms | 64-bit DLL under Wine, ms | bound "
                         "ms | |\n"
                         "|---|---:|---|---:|---|---|---|---:|---|\n";
    std::printf("\n### 2. Blocking time under faults (virtual clock, each call from a library "
                "that knows no instrument)\n\n");
    std::printf("Bound: %llu ms for any call once an interface with the instrument's IDs is "
                "found, whatever the instrument does, slow instruments included: the retry "
                "window's 1000 ms (the last attempt begins within it); in that attempt three "
                "info-block exchanges of a write's 1000 ms and a read's 1000 ms, then a write's "
                "1000 ms, a read that fails just before its 1000 ms and the 2000 ms drain after "
                "it; each wait up to one 16 ms step of Windows' timer late, the drain up to three. "
                "2016 ms more after a host that ended holding the turn; 1000 ms for an instrument "
                "unplugged after it was found. The rule the drains keep: a reply that comes "
                "within 2000 ms of its request is taken by that request's read or dropped, never "
                "by another read. Each hold is shown as release 1.2's, then this build's (one "
                "figure where they are the same); 1.2 stated 4100 ms.\n\n",
                static_cast<unsigned long long>(scenarios::CALL_BOUND_MS));
    bool all = true;
    for (bool slow : {false, true}) {
        if (slow) {
            std::printf("\nSlow instruments: every transfer completes within its own 1000 ms; "
                        "each exchange may take up to that long (write and read alike), and a "
                        "reading makes four. The same bound holds.\n\n");
        }
        std::printf(header, slow ? "slow instrument" : "fault");
        for (std::size_t i = 0; i < figures.size(); ++i) {
            const FaultFigure& figure = figures[i];
            if (figure.slow != slow) {
                continue;
            }
            bool native = withinBounds(figure);
            WineCells cells = wineCells(wine, i, figure);
            printFaultRow(figure, cells.text,
                          !native         ? "EXCEEDED"
                          : !cells.within ? "EXCEEDED on a DLL"
                          : cells.haveAll ? "within"
                                          : "within (a DLL's figure missing)");
            all = all && native && cells.within && cells.haveAll && figure.clean[0] &&
                  figure.clean[1];
        }
    }
    std::printf("\nThe shipped DLLs' columns: \"same\" when that DLL held the host exactly as long "
                "in both functions, on the same virtual clock.\n");
    if (!printed.empty()) {
        std::printf("\nThe library's own diagnostic, printed while these calls ran (gathered here: "
                    "it has no line end): %s.\n",
                    diagnosticSummary(printed).c_str());
    }
    return all;
}

// One build's median and 10th-percentile cells, and whether its figure is there and right.
struct PerCallCells {
    std::string median;
    std::string ratio;
    std::string tenth;
    std::string calls;
    bool ok;
};
PerCallCells perCallCells(const WineFigures& wine, const char* function,
                          const PerCallTime& native) {
    const PerCallTime* onWine = nullptr;
    for (std::size_t i = 0; i < wine.perCall.size(); ++i) {
        if (wine.functions[i] == function) {
            onWine = &wine.perCall[i];
        }
    }
    if (onWine == nullptr) {
        return {"missing", "n/a", "n/a", "n/a", false};
    }
    if (!onWine->ok) {
        return {"WRONG REPLY", "n/a", "n/a", std::to_string(onWine->platformCallsPerCall), false};
    }
    char ratio[32] = "n/a";
    if (native.medianNs > 0) {
        std::snprintf(ratio, sizeof ratio, "%.2f", onWine->medianNs / native.medianNs);
    }
    return {micros(onWine->medianNs), ratio, micros(onWine->tenthNs),
            std::to_string(onWine->platformCallsPerCall), true};
}

bool printPerCall(const XtableRow* table, ReleaseFunction release, const AllWine& wine) {
    std::printf("\n### 3. Wall time per call: the shipped DLLs under Wine against the native "
                "build (simulated stack)\n\n");
    std::printf("| function | 32-bit DLL under Wine µs (median) | 64-bit DLL under Wine µs "
                "(median) | native µs (median) | Wine/native, 32-bit, 64-bit | 10th percentile "
                "call, 32-bit / 64-bit / native µs | platform calls per call (32-bit, 64-bit, "
                "native) | calls timed |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---|---:|\n");
    bool trusted = true;
    for (const char* function : PER_CALL_FUNCTIONS) {
        PerCallTime native = timePerCall(table, release, function, PER_CALL_CALLS);
        PerCallCells cells[WINE_BUILDS] = {perCallCells(wine[0], function, native),
                                           perCallCells(wine[1], function, native)};
        std::printf("| %s | %s | %s | %s | %s, %s | %s / %s / %s | %s, %s, %d | %d |\n", function,
                    cells[0].median.c_str(), cells[1].median.c_str(),
                    native.ok ? micros(native.medianNs).c_str() : "WRONG REPLY",
                    cells[0].ratio.c_str(), cells[1].ratio.c_str(), cells[0].tenth.c_str(),
                    cells[1].tenth.c_str(), micros(native.tenthNs).c_str(), cells[0].calls.c_str(),
                    cells[1].calls.c_str(), native.platformCallsPerCall, native.calls);
        trusted = trusted && cells[0].ok && cells[1].ok && native.ok;
    }
    std::printf("\nEach call timed on its own, in a renewed world; median of the calls. A call "
                "that reaches no platform service (testExternal) is shorter than the Windows "
                "clock's 0.1 µs step and is timed in runs of 32, each sample a run's mean. Wine: "
                "the 32-bit and the 64-bit MinGW builds, imports rebound to the simulated stack "
                "built for Windows.\n");
    return trusted;
}

// One build's figure for a case, or null.
const ScaleFigure* scaleFigure(const std::vector<ScaleFigure>& figures, ScaleCall call,
                               int others) {
    for (const ScaleFigure& figure : figures) {
        if (figure.call == call && figure.others == others) {
            return &figure;
        }
    }
    return nullptr;
}

std::string scaleCalls(const ScaleFigure* figure) {
    if (figure == nullptr) {
        return "missing";
    }
    return figure->platformCalls < 0 ? "VARIES" : std::to_string(figure->platformCalls);
}

std::string scaleTime(const ScaleFigure* figure) {
    if (figure == nullptr) {
        return "missing";
    }
    return figure->ok ? micros(figure->medianNs) : "WRONG REPLY";
}

// "a + bN" when the platform calls grow by the same number for every other interface, at every
// size measured.
std::string callsFormula(const std::vector<ScaleFigure>& figures, ScaleCall call) {
    constexpr int LARGEST = SCALE_SIZES[sizeof SCALE_SIZES / sizeof SCALE_SIZES[0] - 1];
    const ScaleFigure* none = scaleFigure(figures, call, 0);
    const ScaleFigure* most = scaleFigure(figures, call, LARGEST);
    if (none == nullptr || most == nullptr || none->platformCalls < 0 || most->platformCalls < 0 ||
        (most->platformCalls - none->platformCalls) % LARGEST != 0) {
        return "no formula";
    }
    int base = none->platformCalls;
    int each = (most->platformCalls - none->platformCalls) / LARGEST;
    for (int others : SCALE_SIZES) {
        const ScaleFigure* figure = scaleFigure(figures, call, others);
        if (figure == nullptr || figure->platformCalls != base + each * others) {
            return "not linear in N";
        }
    }
    return each == 0 ? std::to_string(base)
                     : std::to_string(base) + " + " + std::to_string(each) + "N";
}

// The time each other interface adds: (time at the largest size - time at none) / largest.
std::string timePerOther(const std::vector<ScaleFigure>& figures, ScaleCall call) {
    constexpr int LARGEST = SCALE_SIZES[sizeof SCALE_SIZES / sizeof SCALE_SIZES[0] - 1];
    const ScaleFigure* none = scaleFigure(figures, call, 0);
    const ScaleFigure* most = scaleFigure(figures, call, LARGEST);
    if (none == nullptr || most == nullptr || !none->ok || !most->ok) {
        return "n/a";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", (most->medianNs - none->medianNs) / LARGEST / 1000.0);
    return text;
}

bool printScale(const XtableRow* table, ReleaseFunction release, const AllWine& wine) {
    std::vector<ScaleFigure> native = measureScale(table, release, SCALE_CALLS_TIMED);
    std::printf("\n### 4. Scale: other HID interfaces enumerated before the instrument "
                "(simulated stack)\n\n");
    std::printf("| call | other HID interfaces (N) | platform calls per call (native, 32-bit, "
                "64-bit) | native µs (median) | 32-bit DLL under Wine µs (median) | 64-bit DLL "
                "under Wine µs (median) |\n");
    std::printf("|---|---:|---|---:|---:|---:|\n");
    bool trusted = true;
    for (ScaleCall call : SCALE_CALLS) {
        for (int others : SCALE_SIZES) {
            const ScaleFigure* figures[] = {scaleFigure(native, call, others),
                                            scaleFigure(wine[0].scale, call, others),
                                            scaleFigure(wine[1].scale, call, others)};
            std::printf("| %s | %d | %s, %s, %s | %s | %s | %s |\n", scaleCallName(call), others,
                        scaleCalls(figures[0]).c_str(), scaleCalls(figures[1]).c_str(),
                        scaleCalls(figures[2]).c_str(), scaleTime(figures[0]).c_str(),
                        scaleTime(figures[1]).c_str(), scaleTime(figures[2]).c_str());
            for (const ScaleFigure* figure : figures) {
                trusted = trusted && figure != nullptr && figure->ok && figure->platformCalls >= 0;
            }
        }
    }
    std::printf("\n");
    for (ScaleCall call : SCALE_CALLS) {
        std::printf("- %s: %s platform calls (native; 32-bit %s; 64-bit %s); each other "
                    "interface adds %s µs native, %s and %s µs under Wine.\n",
                    scaleCallName(call), callsFormula(native, call).c_str(),
                    callsFormula(wine[0].scale, call).c_str(),
                    callsFormula(wine[1].scale, call).c_str(), timePerOther(native, call).c_str(),
                    timePerOther(wine[0].scale, call).c_str(),
                    timePerOther(wine[1].scale, call).c_str());
    }
    std::printf("\n%d calls timed per case, each on its own, from a world and a library made "
                "afresh (untimed): the N others first, the instrument after them (none for the "
                "not-found call); a library that knows no instrument, or has found this one for "
                "the later call, and keeps its handle on the turn's mutex from an earlier call. "
                "The others are HID devices of other vendor and product IDs that "
                "open both ways, so the search reads every one's IDs.\n",
                SCALE_CALLS_TIMED);
    return trusted;
}

} // namespace

int main(int argc, char** argv) {
    // Repetitions run in random order, so that a busy moment of the machine does not fall on
    // one case only. A flag given later overrides this.
    std::vector<char*> arguments(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave.data());
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    Options options = parseOptions(count, arguments.data());
    registerHappyPath();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const char* external = nullptr;
    XtableRow* table = nullptr;
    ReleaseFunction release = nullptr;
    getXtable(0, 0, &external, &table, &release);
    AllWine wine;
    for (const char* figures : options.wineFigures) {
        wine.push_back(readWineFigures(figures));
    }

    bool happy = printHappyPath();
    bool bounded = printFaults(table, release, wine);
    bool perCall = printPerCall(table, release, wine);
    bool scale = printScale(table, release, wine);
    if (!happy) {
        std::printf("\nTable 1 cannot be trusted (see above).\n");
    }
    if (!bounded) {
        std::printf("\nA fault held the host past its bound, left something open, or has no "
                    "figure from a shipped DLL.\n");
    }
    if (!perCall) {
        std::printf("\nTable 3 is missing figures or measured a wrong reply.\n");
    }
    if (!scale) {
        std::printf("\nTable 4 is missing figures, measured a wrong reply, or a case's platform "
                    "calls varied from call to call.\n");
    }
    return happy && bounded && perCall && scale ? 0 : 1;
}
