// orvane-host --watch: what each reading costs beside the call itself. The call is readLuminance
// on the simulated stack (its own work alone: on a real instrument four USB exchanges come on
// top, at least a millisecond each), timed in a renewed world as the other benchmarks do. The
// watch's share: reading the reply, the statistics, the CSV row, the reading's line and the
// status line; the row written and flushed to the disk (write and fdatasync, where the watch
// makes WriteFile and FlushFileBuffers); and the plot, rewritten once a minute from a whole day
// of readings, per reading at the default 1000 ms.
#include "common/per_call.h"
#include "external/external.h"
#include "watch_logic.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* NOT_FOUND =
    "Error: Unable to find attached USB device. Please reattach the device and try again.";

void readLuminanceCall(benchmark::State& state) {
    const char* name = nullptr;
    XtableRow* table = nullptr;
    ReleaseFunction release = nullptr;
    getXtable(0, 0, &name, &table, &release);
    arrangeHappyPath(table, release);
    for (auto _ : state) {
        state.PauseTiming();
        renewHappyWorld();
        state.ResumeTiming();
        char* reply = nullptr;
        std::int32_t word4 = 0;
        std::int32_t word5 = 0;
        table[0].function(0, 0, &reply, &word4, &word5);
        benchmark::DoNotOptimize(reply);
        release(reply);
    }
}

// Everything the watch does with one reply but write it.
void bookkeeping(benchmark::State& state) {
    WatchStats stats;
    std::vector<PlotPoint> points;
    points.reserve(std::size_t(state.max_iterations) + 1);
    std::uint64_t elapsedMs = 0;
    for (auto _ : state) {
        const char* reply = "2.048000";
        double value = 0;
        ReplyKind kind = classifyReply(reply, NOT_FOUND, value);
        addReading(stats, kind, value);
        points.push_back({elapsedMs, true, value, reply});
        char utc[UTC_TEXT_SIZE];
        formatUtc(1'798'761'599'000 + elapsedMs, utc);
        std::string row = csvRow(utc, elapsedMs, reply, kind, 12);
        std::string line =
            std::string(utc) + "  " + secondsText(elapsedMs) + " s  \"" + reply + "\"  12 ms\n";
        std::string status = statusText(stats);
        benchmark::DoNotOptimize(row.data());
        benchmark::DoNotOptimize(line.data());
        benchmark::DoNotOptimize(status.data());
        elapsedMs += 1000;
    }
}

void rowToDisk(benchmark::State& state) {
    char path[] = "watch-bench-XXXXXX";
    int file = mkstemp(path);
    if (file < 0) {
        state.SkipWithError("cannot make a file in the current folder");
        return;
    }
    std::string row = csvRow("2027-01-03T22:57:17.123Z", 12'345, "2.048000", ReplyKind::Value, 12);
    for (auto _ : state) {
        if (write(file, row.data(), row.size()) != ssize_t(row.size()) || fdatasync(file) != 0) {
            state.SkipWithError("the write failed");
            break;
        }
    }
    close(file);
    unlink(path);
}

// A day of readings at 1000 ms drawn once; the watch does it once a minute, so a reading's
// share is a sixtieth of this.
void plotOfADay(benchmark::State& state) {
    std::vector<PlotPoint> points;
    WatchStats stats;
    for (std::uint64_t i = 0; i < 86'400; ++i) {
        double value = 2 + 0.001 * double(i % 97);
        char text[32];
        std::snprintf(text, sizeof text, "%f", value);
        points.push_back({i * 1000, true, value, text});
        addReading(stats, ReplyKind::Value, value);
    }
    for (auto _ : state) {
        std::string svg = renderSvg(points, stats, "a day");
        benchmark::DoNotOptimize(svg.data());
    }
}

BENCHMARK(readLuminanceCall)->Name("watch/the call (readLuminance, simulated stack)");
BENCHMARK(bookkeeping)->Name("watch/a reading's bookkeeping (reply, stats, row, lines)");
BENCHMARK(rowToDisk)->Name("watch/a CSV row written and flushed to the disk");
BENCHMARK(plotOfADay)
    ->Name("watch/the plot of a day (once a minute: /60 per reading)")
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
