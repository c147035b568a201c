// The scenarios of orvane-host --probe on the real stack: the orvane-host.exe that lies beside
// the test program, run as a user runs it, its output and exit code checked against what the
// instrument holds and against what the DLL replies.
#pragma once

#include "scenarios.h"

// With the instrument: the probe takes it (its path carries the scenario's unique ID), prints
// the serial number, name and calibration it holds, exits 0, and its luminance text is what
// readLuminance then replies. It sent the instrument one reading's four requests, no LED.
void probeFound(const ScenarioRun& run);

// Without any: the probe says so and exits with the not-present code.
void probeAbsent(const ScenarioRun& run);

// With a device of the instrument's IDs but other report lengths (the twin) listed before the
// instrument: readLuminance reads the instrument, nothing reaches the twin, and the probe shows
// the twin passed over with its lengths and takes the instrument.
void probeTwin(const ScenarioRun& run);
