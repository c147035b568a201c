// The e2e scenarios: each drives the shipped DLL through its function table against the
// instrument that the scenario file describes, and checks the replies and what the instrument's
// log shows reached it. A time is checked only as a lower bound that no machine can break (a
// wait the DLL must make); how much longer anything took is printed, never judged.
#pragma once

#include "../common/scenario.h"
#include "orvane_dll.h"

struct ScenarioRun {
    const Scenario* scenario;
    OrvaneDll* dll;      // a scenario may load it again
    const char* logPath; // the instrument's log, readable while it runs
    int process;         // which of the scenario's processes this one is, from 0
};

using ScenarioProcedure = void (*)(const ScenarioRun& run);

// The procedure that the scenario file's `check` line names, or null.
ScenarioProcedure findScenarioProcedure(const char* name);
