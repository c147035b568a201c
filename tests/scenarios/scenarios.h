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
    // Another holder of the turn ends holding it before or during this call. A library that has
    // no handle on the turn's mutex at that moment cannot see the end (the mutex goes with the
    // holder): its readings from then on may be the ended holder's reply, the one case the reply
    // rule leaves (device/hid_io.h).
    bool holderEnds = false;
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

// The longest any call may hold the host, whatever the instrument does, when no other process has
// it: the figure the manuals state. The last attempt begins within the 1000 ms retry window (1016
// on Windows' timer); in it three info-block exchanges take a write's and a read's 1000 ms each
// (2032), and the sample exchange a write's 1000 ms, a read that fails just before its 1000 ms
// and the 2000 ms drain after it (1016 + 1016 + 2048).
inline constexpr sim::Millis CALL_BOUND_MS = 11192;
// What a call adds when it finds that a holder of the turn ended holding it: the ended holder's
// last reply has this long to come and go first.
inline constexpr sim::Millis ABANDONED_TURN_WAIT_MS = 2000;
// The longest a call waits for another process to finish with the instrument.
inline constexpr sim::Millis OTHER_PROCESS_WAIT_MS = 10000;
// The named mutex by which the processes of the machine take turns at the instrument.
inline constexpr const char* INSTRUMENT_MUTEX = "Global\\Orvane-30E9-002B";

inline constexpr const char* NOT_FOUND =
    "Error: Unable to find attached USB device. Please reattach the device and try again.";
inline constexpr const char* LED_SUCCESS = "Success writing LED to device.";

// Every scenario, in a stable order.
const std::vector<Scenario>& allScenarios();

// Runs one scenario from a clean world, on a library the caller has just loaded (or, natively,
// started afresh): it knows no instrument and keeps no handle on the turn's mutex. Besides each
// step's own expectations, every call must store the status words 1 and 0, leave no handle,
// event, device set, preparsed data or transfer open but the library's one kept handle on the
// turn's mutex, hold no lock, stay within CALL_BOUND_MS (and the step's otherProcessMs), and
// make the stack record no problem.
Failures runScenario(const Scenario& scenario, const Host& host);

// Adds `what` to `failures` unless `ok`; returns `ok`.
bool expect(Failures& failures, bool ok, const std::string& what);

} // namespace scenarios
