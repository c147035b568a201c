// Scale: what the instrument's search costs as other HID interfaces come before it. For 0, 8, 32
// and 256 other interfaces, enumerated before the instrument: a readLuminance that finds nothing
// (the others only), the first readLuminance that finds the instrument, and a later one (the
// instrument known, no search). Platform calls per call from the stack's counters, wall time per
// call on the simulated stack. The same code in both builds: natively on the product linked
// against the stack, on Windows on the shipped DLL rebound to it.
#pragma once

#include "external/external.h"

#include <vector>

inline constexpr int SCALE_SIZES[] = {0, 8, 32, 256};

enum class ScaleCall { NotFound, FirstFound, Later };
inline constexpr ScaleCall SCALE_CALLS[] = {ScaleCall::NotFound, ScaleCall::FirstFound,
                                            ScaleCall::Later};

// How the table names the call.
const char* scaleCallName(ScaleCall call);

struct ScaleFigure {
    ScaleCall call;
    int others;        // HID interfaces enumerated before the instrument (or alone, for NotFound)
    int platformCalls; // per call; -1 when two calls of the case made different numbers
    double medianNs;
    double tenthNs;
    int calls;
    bool ok; // every call gave the case's reply and status words 1 and 0
};

// Every size for every call, in SCALE_CALLS' order and then SCALE_SIZES'. Each call is timed on
// its own, `calls` of them per case, each from a world and a library state made afresh (untimed):
// cleared, the others added, the instrument after them, the library's knowledge of it as the
// case needs.
std::vector<ScaleFigure> measureScale(const XtableRow* table, ReleaseFunction release, int calls);
