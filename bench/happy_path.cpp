#include "happy_path.h"

#include "common/per_call.h"
#include "floor.h"
#include "functions/device_turn.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace {

// Each iteration makes one library call and one floor call, each timed on its own in a renewed
// world (see renewHappyWorld), in alternating order: the two see the same moments of the machine,
// so their ratio holds even when the machine is busy.
constexpr int ITERATIONS = 10000;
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

// The library as a host that has just loaded it finds it (sim::reset() keeps the process's
// handles on named mutexes, so the library's is closed first), then its first call, which makes
// its handle on the turn's mutex, and one that finds the instrument (arrangeHappyPath): every
// call after those is the steady state. The floor's one untimed call makes its handle likewise.
sim::InterfaceId arrangeSteadyState(const Host& h, FloorFunction floorCall) {
    closeDeviceTurn();
    sim::InterfaceId instrument = arrangeHappyPath(h.table, h.release);
    sim::Path path = sim::pathOf(instrument);
    floorCall(path.c_str());
    return instrument;
}

// The median time per call of every repetition that ran, by "<function>/<library|floor>"; and
// whether each library call replied as it should, by function.
std::map<std::string, std::vector<double>> perCallNs;
std::map<std::string, std::vector<double>> tenthNs; // the 10th percentile call, likewise
std::map<std::string, bool> repliesOk;

std::string resultName(const char* function, bool floor) {
    return std::string(function) + (floor ? "/floor" : "/library");
}

struct Sample {
    std::vector<std::int64_t> library;
    std::vector<std::int64_t> floor;
};

void keep(const char* function, bool floor, std::vector<std::int64_t>& times) {
    if (times.empty()) {
        return;
    }
    std::sort(times.begin(), times.end());
    std::string name = resultName(function, floor);
    perCallNs[name].push_back(static_cast<double>(times[times.size() / 2]));
    tenthNs[name].push_back(static_cast<double>(times[times.size() / 10]));
}

void runCase(benchmark::State& state, const char* function) {
    Host h = host();
    XFunction call = findFunction(h.table, function);
    const char* expected = happyReply(function);
    FloorFunction floorCall = floorOf(function);
    sim::InterfaceId instrument = arrangeSteadyState(h, floorCall);
    sim::Path path = sim::pathOf(instrument);
    bool ok = true;
    Sample sample;
    sample.library.reserve(static_cast<std::size_t>(state.max_iterations));
    sample.floor.reserve(static_cast<std::size_t>(state.max_iterations));
    auto timeLibrary = [&] {
        renewHappyWorld();
        char* reply = nullptr;
        std::int32_t word4 = 0;
        std::int32_t word5 = 0;
        std::int64_t began = nowNs();
        call(0, 0, &reply, &word4, &word5);
        std::int64_t took = nowNs() - began;
        ok = ok && reply != nullptr && std::strcmp(reply, expected) == 0;
        h.release(reply);
        sample.library.push_back(took);
        return took;
    };
    auto timeFloor = [&] {
        renewHappyWorld();
        std::int64_t began = nowNs();
        floorCall(path.c_str());
        sample.floor.push_back(nowNs() - began);
    };
    bool floorFirst = false;
    for (auto _ : state) {
        if (floorFirst) {
            timeFloor();
        }
        std::int64_t library = timeLibrary();
        if (!floorFirst) {
            timeFloor();
        }
        floorFirst = !floorFirst;
        state.SetIterationTime(static_cast<double>(library) * 1e-9);
    }
    double libraryNs = 0;
    double floorNs = 0;
    for (std::size_t i = 0; i < sample.library.size(); ++i) {
        libraryNs += static_cast<double>(sample.library[i]);
        floorNs += static_cast<double>(sample.floor[i]);
    }
    state.counters["floor_ns"] = benchmark::Counter(floorNs, benchmark::Counter::kAvgIterations);
    state.counters["library/floor"] = benchmark::Counter(floorNs > 0 ? libraryNs / floorNs : 0);
    keep(function, false, sample.library);
    keep(function, true, sample.floor);
    auto [entry, fresh] = repliesOk.try_emplace(function, true);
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

// "CreateFileW 4, WriteFile 4, ...": how many calls of each service, in order of first use.
std::string breakdown(const Sequence& sequence) {
    std::vector<std::pair<sim::Service, int>> counts;
    for (sim::Service service : sequence) {
        auto found = std::find_if(counts.begin(), counts.end(),
                                  [service](const auto& entry) { return entry.first == service; });
        if (found == counts.end()) {
            counts.emplace_back(service, 1);
        } else {
            ++found->second;
        }
    }
    std::string text;
    for (const auto& [service, count] : counts) {
        text += (text.empty() ? "" : ", ") + std::string(sim::serviceName(service)) + " " +
                std::to_string(count);
    }
    return text;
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
    HappyFigure figure{function, 0, 0, 0, 0, 0, 0, false, false, "", ""};
    sim::InterfaceId instrument = arrangeSteadyState(h, floorOf(function));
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
    figure.breakdown = breakdown(library);
    if (!figure.sameCalls) {
        figure.mismatch = describeMismatch(library, floor);
    }
    return figure;
}

} // namespace

void registerHappyPath() {
    for (const char* function : FUNCTIONS) {
        benchmark::RegisterBenchmark(
            (std::string("happy/") + function).c_str(),
            [function](benchmark::State& state) { runCase(state, function); })
            ->UseManualTime()
            ->Iterations(ITERATIONS)
            ->Repetitions(REPETITIONS)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kNanosecond);
    }
}

std::vector<HappyFigure> happyFigures() {
    std::vector<HappyFigure> figures;
    for (const char* function : FUNCTIONS) {
        std::string library = resultName(function, false);
        std::string floor = resultName(function, true);
        if (perCallNs.count(library) == 0 || perCallNs.count(floor) == 0) {
            continue;
        }
        HappyFigure figure = compareCalls(function);
        figure.libraryNs = median(perCallNs[library]);
        figure.floorNs = median(perCallNs[floor]);
        figure.libraryTenthNs = median(tenthNs[library]);
        figure.floorTenthNs = median(tenthNs[floor]);
        figure.ok = repliesOk[function];
        figures.push_back(figure);
    }
    // The floor's last call is made; the library keeps its handle, as it does until unloaded.
    closeFloorTurn();
    return figures;
}
