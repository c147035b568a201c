#include "simulation.h"

#include "rebind/simulated_services.h"
#include "sim.h"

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
    simulation.count = 0;
    for (const SimulatedInstrument& instrument : instruments) {
        sim::InterfaceId id = sim::attachInstrument(instrumentFor(instrument));
        simulation.instruments[simulation.count] = instrument;
        simulation.interfaces[simulation.count] = id;
        ++simulation.count;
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

void replugBeforeCall(Simulation& simulation) {
    for (int i = 0; i < simulation.count; ++i) {
        sim::InterfaceId id = simulation.interfaces[i];
        if (simulation.instruments[i].replug && !sim::isPlugged(id)) {
            // A new path, as the system gives an instrument plugged into another port.
            sim::plugBack(id, sim::devicePathFor(sim::interfaceCount() + i + 1));
            std::printf("  simulated instrument %d plugged back in, at a new path\n", i + 1);
        }
    }
    std::fflush(stdout);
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
