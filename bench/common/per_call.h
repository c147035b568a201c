// Wall time per host call, the same way in both builds: the native program calls the product
// linked against the simulated stack, the Windows program calls the shipped Orvane.dll whose
// imports point at the same stack. Each call is timed on its own; the figure is the median.
#pragma once

#include "external/external.h"
#include "sim.h"

#include <cstdint>

// The figure for one function. `ok` is false when some call did not give the expected reply,
// in which case the time is not that of the happy path and must not be shown as such.
struct PerCallTime {
    const char* function;
    double medianNs;
    double tenthNs; // the 10th percentile call
    int calls;
    int platformCallsPerCall;
    int callsPerSample; // 1: each call timed on its own; more: timed in runs of that many
    bool ok;
};

// The row of `table` named `name`, or null.
XFunction findFunction(const XtableRow* table, const char* name);

// The reply a call of `function` gives on the happy path (a plausible instrument, answering at
// once), or null for a function the benchmarks do not know.
const char* happyReply(const char* function);

// Starts from a world holding one plausible instrument that answers at once, and a library
// that has found it (one call made, not timed), so the timed calls are the steady state a host
// sees. Any instrument the library knew before is given up first. Returns the instrument.
sim::InterfaceId arrangeHappyPath(const XtableRow* table, ReleaseFunction release);

// Clears the world and puts the plausible instrument back at the same path, which keeps the
// library's record of it valid. Done (untimed) before every timed call: the stack keeps every
// handle it ever made and an open looks at each of them, so a world left to grow would make each
// call slower than the one before, and the figures would measure the stack's history.
sim::InterfaceId renewHappyWorld();

// Makes `calls` calls of `function`, each timed on its own in a renewed world, after
// arrangeHappyPath.
PerCallTime timePerCall(const XtableRow* table, ReleaseFunction release, const char* function,
                        int calls);

// A monotonic clock in nanoseconds: QueryPerformanceCounter on Windows, steady_clock natively.
std::int64_t nowNs();
