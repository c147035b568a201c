// Blocking time under faults, on the simulated stack's virtual clock: how long each device
// function holds the host when the instrument is absent, gone, silent, failing or slow, beside the
// bound it must meet and beside what release 1.2 held. Deterministic: the clock moves only when
// the library waits or sleeps.
#pragma once

#include "external/external.h"
#include "sim.h"

#include <string>
#include <vector>

inline constexpr int FAULT_FUNCTIONS = 2; // readLuminance, lightLED
extern const char* const FAULT_FUNCTION_NAMES[FAULT_FUNCTIONS];

struct FaultFigure {
    std::string fault;
    sim::Millis heldMs[FAULT_FUNCTIONS];
    std::string reply[FAULT_FUNCTIONS]; // "not found", "success", or the reading's text
    bool clean[FAULT_FUNCTIONS];        // nothing left open, no problem recorded by the stack
    sim::Millis boundMs;
    bool arranged; // the shared scenario whose set-up it uses was found
    bool slow;     // a slow instrument whose every transfer completes, not a fault
    // What release 1.2 held the host in the same case (measured on its code, kept as written).
    sim::Millis heldIn12Ms[FAULT_FUNCTIONS];
};

// Every fault, then the slow instruments, each function called once through
// `table` from a library that knows no instrument and has called before (it keeps its handle on
// the turn's mutex). The same in both builds: natively on the
// product linked against the stack, on Windows on the shipped DLL rebound to it.
std::vector<FaultFigure> measureFaults(const XtableRow* table, ReleaseFunction release);

// Whether every call stayed within its bound (and every set-up was found).
bool withinBounds(const FaultFigure& figure);
