#include "simulation.h"

#include "sim.h"

#include <cstdio>
#include <vector>

namespace {

sim::Instrument instrumentFor(const InstrumentSpec& spec) {
    sim::Instrument instrument =
        sim::withCalibration(sim::plausibleInstrument(), spec.slope, spec.offset);
    for (std::size_t i = 0; i < SIMULATED_SAMPLE_COUNT; ++i) {
        instrument.samples[i] = spec.samples[i];
    }
    return instrument;
}

} // namespace

bool startSimulation(HMODULE dll, std::span<const InstrumentSpec> instruments,
                     Simulation& simulation, char* error) {
    sim::reset();
    for (const InstrumentSpec& spec : instruments) {
        sim::InterfaceId id = sim::attachInstrument(instrumentFor(spec));
        if (spec.mute) {
            sim::setDefaultBehaviour(id, sim::mute());
        }
        if (spec.unplugged) {
            sim::unplug(id);
        }
        if (spec.unplugAfter != 0) {
            sim::unplugAfterReports(id, spec.unplugAfter);
        }
    }
    std::vector<ImportReplacement> services;
    for (const sim::ServiceAddress& service : sim::serviceTable()) {
        services.push_back({service.name, service.address});
    }
    if (!rebindImports(dll, orvaneServices(), services, simulation.rebinding)) {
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
