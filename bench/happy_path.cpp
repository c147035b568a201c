#include "happy_path.h"

#include "common/per_call.h"
#include "floor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace {

// Each iteration is one call, timed on its own in a renewed world (see renewHappyWorld).
constexpr int ITERATIONS = 20000;
constexpr int REPETITIONS = 7;

const char* const FUNCTIONS[] = {"readLuminance", "lightLED"};

using FloorFunction = void (*)(const WCHAR* path);

FloorFunction floorOf(const char* function) {
    return std::strcmp(function, "readLuminance") == 0 ? floorReadLuminance : floorLightLED;
}

struct Host {
    XtableRow* table;
    ReleaseFunction release;
};

Host host() {
    const char* name = nullptr;
    Host found{nullptr, nullptr};
    getXtable(0, 0, &name, &found.table, &found.release);
    return found;
}

// The median time per call of every repetition that ran, by case name; and whether each library
// call replied as it should.
std::map<std::string, std::vector<double>> perCallNs;
std::map<std::string, std::vector<double>> tenthNs; // the 10th percentile call, likewise
std::map<std::string, bool> repliesOk;

std::string caseName(const char* function, bool floor) {
    return std::string("happy/") + function + (floor ? "/floor" : "/library");
}

void runCase(benchmark::State& state, const char* function, bool floor) {
    Host h = host();
    XFunction call = findFunction(h.table, function);
    const char* expected = happyReply(function);
    FloorFunction floorCall = floorOf(function);
    sim::InterfaceId instrument = arrangeHappyPath(h.table, h.release);
    sim::Path path = sim::pathOf(instrument);
    bool ok = true;
    std::vector<std::int64_t> times;
    times.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        renewHappyWorld();
        std::int64_t began = nowNs();
        if (floor) {
            floorCall(path.c_str());
        } else {
            char* reply = nullptr;
            std::int32_t word4 = 0;
            std::int32_t word5 = 0;
            call(0, 0, &reply, &word4, &word5);
            ok = ok && reply != nullptr && std::strcmp(reply, expected) == 0;
            h.release(reply);
        }
        std::int64_t took = nowNs() - began;
        times.push_back(took);
        state.SetIterationTime(static_cast<double>(took) * 1e-9);
    }
    std::sort(times.begin(), times.end());
    std::string name = caseName(function, floor);
    if (!times.empty()) {
        perCallNs[name].push_back(static_cast<double>(times[times.size() / 2]));
        tenthNs[name].push_back(static_cast<double>(times[times.size() / 10]));
    }
    auto [entry, fresh] = repliesOk.try_emplace(name, true);
    entry->second = entry->second && ok;
}

using Sequence = std::vector<sim::Service>;

// The platform calls (the run-time heap left out) the stack logged since position `from`.
Sequence platformCallsSince(std::size_t from) {
    Sequence sequence;
    const std::vector<sim::Call>& log = sim::calls();
    for (std::size_t i = from; i < log.size(); ++i) {
        if (log[i].service != sim::Service::HeapAlloc) {
            sequence.push_back(log[i].service);
        }
    }
    return sequence;
}

std::string describeMismatch(const Sequence& library, const Sequence& floor) {
    std::size_t at = 0;
    while (at < library.size() && at < floor.size() && library[at] == floor[at]) {
        ++at;
    }
    auto nameAt = [](const Sequence& s, std::size_t i) {
        return i < s.size() ? std::string(sim::serviceName(s[i])) : std::string("(end)");
    };
    return "call " + std::to_string(at + 1) + ": library " + nameAt(library, at) + ", floor " +
           nameAt(floor, at);
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One steady-state call of each kind, with the call logs compared.
HappyFigure compareCalls(const char* function) {
    Host h = host();
    HappyFigure figure{function, 0, 0, 0, 0, 0, 0, false, false, ""};
    sim::InterfaceId instrument = arrangeHappyPath(h.table, h.release);
    sim::Path path = sim::pathOf(instrument);

    std::size_t from = sim::calls().size();
    char* reply = nullptr;
    std::int32_t word4 = 0;
    std::int32_t word5 = 0;
    findFunction(h.table, function)(0, 0, &reply, &word4, &word5);
    h.release(reply);
    Sequence library = platformCallsSince(from);

    from = sim::calls().size();
    floorOf(function)(path.c_str());
    Sequence floor = platformCallsSince(from);

    figure.libraryPlatformCalls = static_cast<int>(library.size());
    figure.floorPlatformCalls = static_cast<int>(floor.size());
    figure.sameCalls = library == floor;
    if (!figure.sameCalls) {
        figure.mismatch = describeMismatch(library, floor);
    }
    return figure;
}

} // namespace

void registerHappyPath() {
    for (const char* function : FUNCTIONS) {
        for (bool floor : {false, true}) {
            benchmark::RegisterBenchmark(
                caseName(function, floor).c_str(),
                [function, floor](benchmark::State& state) { runCase(state, function, floor); })
                ->UseManualTime()
                ->Iterations(ITERATIONS)
                ->Repetitions(REPETITIONS)
                ->ReportAggregatesOnly(true)
                ->Unit(benchmark::kNanosecond);
        }
    }
}

std::vector<HappyFigure> happyFigures() {
    std::vector<HappyFigure> figures;
    for (const char* function : FUNCTIONS) {
        std::string library = caseName(function, false);
        std::string floor = caseName(function, true);
        if (perCallNs.count(library) == 0 || perCallNs.count(floor) == 0) {
            continue;
        }
        HappyFigure figure = compareCalls(function);
        figure.libraryNs = median(perCallNs[library]);
        figure.floorNs = median(perCallNs[floor]);
        figure.libraryTenthNs = median(tenthNs[library]);
        figure.floorTenthNs = median(tenthNs[floor]);
        figure.ok = repliesOk[library];
        figures.push_back(figure);
    }
    return figures;
}
