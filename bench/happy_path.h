// The happy path's overhead: readLuminance and lightLED on the simulated stack with an
// instrument that answers at once, against the floor of floor.h, as Google Benchmark cases.
#pragma once

#include <string>
#include <vector>

// What one function's pair of cases measured, for the summary table.
struct HappyFigure {
    const char* function;
    double libraryNs; // median over the repetitions of each one's median time per call
    double floorNs;
    // The same for the 10th percentile call: what a call costs when the machine leaves it alone.
    double libraryTenthNs;
    double floorTenthNs;
    int libraryPlatformCalls; // per steady-state call, from the stack's counters
    int floorPlatformCalls;
    bool sameCalls;        // the floor made exactly the library's platform calls, in order
    bool ok;               // the library replied what the happy path replies, every time
    std::string mismatch;  // when !sameCalls: where the two sequences part
    std::string breakdown; // the library's platform calls by service
};

// Registers the cases, "happy/<function>". Each iteration is one library call and one floor
// call; the time Google Benchmark reports is the library call's, the floor's is the "floor_ns"
// counter.
void registerHappyPath();

// After benchmark::RunSpecifiedBenchmarks: the figures of the cases that ran.
std::vector<HappyFigure> happyFigures();
