// --simulate in a build without the simulated stack: refuses, and rebinds nothing.
#include "simulation.h"

#include <cstdio>

bool startSimulation(HMODULE, std::span<const InstrumentSpec>, Simulation&, char* error) {
    std::snprintf(error, SIMULATION_ERROR_SIZE,
                  "this orvane-host was built without the simulated stack (sim/)");
    return false;
}

std::uint64_t simulatedTimeMs() {
    return 0;
}

int simulatedOpenHandles() {
    return 0;
}

void stopSimulation(Simulation&) {}
