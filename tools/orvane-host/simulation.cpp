#include "simulation.h"

#include "sim.h"
#include "rebind/simulated_services.h"

#include <cstdio>
#include <vector>

namespace {

sim::Instrument instrumentFor(const SimulatedInstrument& wanted) {
    sim::Instrument instrument =
        sim::withCalibration(sim::plausibleInstrument(), wanted.slope, wanted.offset);
    for (std::size_t i = 0; i < SIMULATED_SAMPLE_COUNT; ++i) {
        instrument.samples[i] = wanted.samples[i];
    }
    return instrument;
}

} // namespace

bool startSimulation(HMODULE dll, std::span<const SimulatedInstrument> instruments,
                     Simulation& simulation, char* error) {
    sim::reset();
    for (const SimulatedInstrument& instrument : instruments) {
        sim::InterfaceId id = sim::attachInstrument(instrumentFor(instrument));
        if (instrument.mute) {
            sim::setDefaultBehaviour(id, sim::mute());
        }
        if (instrument.unplugged) {
            sim::unplug(id);
        }
        if (instrument.unplugAfter != 0) {
            sim::unplugAfterReports(id, instrument.unplugAfter);
        }
    }
    if (!rebindImports(dll, orvaneServices(), simulatedServices(), simulation.rebinding)) {
        std::snprintf(error, SIMULATION_ERROR_SIZE, "%s", simulation.rebinding.error);
        return false;
    }
    return true;
}

std::uint64_t simulatedTimeMs() {
    return sim::now();
}

int simulatedOpenHandles() {
    return sim::openHandles();
}

void stopSimulation(Simulation& simulation) {
    restoreImports(simulation.rebinding);
}
