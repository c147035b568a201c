// The scenario of other HID devices beside the instrument: the search passes over them, and
// what that costs against the same platform calls made directly.
#pragma once

#include "scenarios.h"

// The scenario's decoys are listed before the instrument, which is not there yet: readLuminance
// replies not-found each time; the instrument is then plugged in and the first call after each
// load of the DLL finds it past them and reads it. Nothing reaches a decoy. The times of the
// not-found call, of the first call and of later calls are reported against their floors.
void decoys(const ScenarioRun& run);
