// Device scenarios written once and run two ways: natively, against the product compiled on the
// simulated stack, and on Windows, against the shipped DLL whose imports are rebound to the same
// stack. A scenario sets up the simulated world, calls functions through the function table by
// name, as a host does, and checks what the host and the instrument saw.
#pragma once

#include "external/external.h"
#include "sim.h"

#include <functional>
#include <string>
#include <vector>

namespace scenarios {

// The interfaces a scenario's set-up made, for its later steps and checks.
struct World {
    std::vector<sim::InterfaceId> interfaces;
};

// What went wrong in a run, one readable line each; empty when the scenario passed.
using Failures = std::vector<std::string>;

// One host call: optionally something that happens to the world first, then the call, then what
// the host must get back and how long it may have been held, on the virtual clock.
struct Step {
    std::function<void(World&)> before;
    const char* function;
    const char* reply; // the exact reply text; nullptr when the reply must be null
    sim::Millis minMs = 0;
    sim::Millis maxMs = 0;
    // How long the call may wait for another process to finish with the instrument, beyond
    // CALL_BOUND_MS.
    sim::Millis otherProcessMs = 0;
};

struct Scenario {
    std::string name;
    std::function<void(World&)> arrange;
    std::vector<Step> steps;
    // Checks on what the instrument received, after the last step.
    std::function<void(const World&, Failures&)> verify;
};

// How the runner reaches the code under test: the table getXtable handed out and its release
// routine.
struct Host {
    const XtableRow* table;
    ReleaseFunction release;
};

// The longest any call may hold the host, whatever fails, when no other process has the
// instrument.
inline constexpr sim::Millis CALL_BOUND_MS = 2200;
// The longest a call waits for another process to finish with the instrument.
inline constexpr sim::Millis OTHER_PROCESS_WAIT_MS = 10000;
// The named mutex by which the processes of the machine take turns at the instrument.
inline constexpr const char* INSTRUMENT_MUTEX = "Global\\Orvane-30E9-002B";

inline constexpr const char* NOT_FOUND =
    "Error: Unable to find attached USB device. Please reattach the device and try again.";
inline constexpr const char* LED_SUCCESS = "Success writing LED to device.";

// Every scenario, in a stable order.
const std::vector<Scenario>& allScenarios();

// Runs one scenario from a clean world and a library that knows no instrument. Besides each
// step's own expectations, every call must store the status words 1 and 0, leave no handle,
// event, device set, mutex, preparsed data or transfer open and no lock held, stay within
// CALL_BOUND_MS (and the step's otherProcessMs), and make the stack record no problem.
Failures runScenario(const Scenario& scenario, const Host& host);

// Adds `what` to `failures` unless `ok`; returns `ok`.
bool expect(Failures& failures, bool ok, const std::string& what);

} // namespace scenarios
