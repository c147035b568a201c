#include "simulation.h"

#include "rebind/simulated_services.h"
#include "sim.h"

#include <array>
#include <cstdio>
#include <vector>

namespace {

// The n-th instrument (n from 1) has a serial number of its own, ending in n.
sim::Instrument instrumentFor(const SimulatedInstrument& wanted, int n) {
    sim::Instrument instrument =
        sim::withCalibration(sim::plausibleInstrument(), wanted.slope, wanted.offset);
    char serial[sim::INFO_BLOCK_SIZE + 1];
    std::snprintf(serial, sizeof serial, "SIM0-00000001-%018d", n);
    instrument.serialNumber = sim::textBlock(serial);
    for (std::size_t i = 0; i < SIMULATED_SAMPLE_COUNT; ++i) {
        instrument.samples[i] = wanted.samples[i];
    }
    return instrument;
}

// The interface for the n-th simulated instrument (n from 1), at the usual path for its IDs,
// padded to the length asked for.
sim::InterfaceSpec interfaceFor(const SimulatedInstrument& wanted, int n) {
    sim::InterfaceSpec spec;
    spec.vendorId = wanted.vendorId;
    spec.productId = wanted.productId;
    spec.path = sim::devicePathFor(n, wanted.vendorId, wanted.productId);
    // A length of zero, or one no longer than the path, leaves the path as it is. For example, an
    // 80-character path with 100 asked for gets 20 zeros.
    if (wanted.pathLength > 0 && static_cast<std::size_t>(wanted.pathLength) > spec.path.size()) {
        // The padding goes into the instance part, before the class identifier.
        spec.path.insert(spec.path.rfind(static_cast<WCHAR>('#')),
                         static_cast<std::size_t>(wanted.pathLength) - spec.path.size(),
                         static_cast<WCHAR>('0'));
    }
    spec.opensForWrite = wanted.writeOpenError == 0;
    spec.opensForRead = wanted.readOpenError == 0;
    // The write error wins when both are set: write 5 and read 32 give openError 5 and
    // readOpenError 32.
    spec.openError = wanted.writeOpenError != 0 ? wanted.writeOpenError : wanted.readOpenError;
    spec.readOpenError = wanted.readOpenError;
    spec.inputReportLength = wanted.inputReportLength;
    spec.outputReportLength = wanted.outputReportLength;
    // A device with other IDs is not an instrument: it answers nothing.
    spec.hasInstrument = wanted.vendorId == sim::INSTRUMENT_VENDOR_ID &&
                         wanted.productId == sim::INSTRUMENT_PRODUCT_ID;
    spec.instrument = instrumentFor(wanted, n);
    return spec;
}

} // namespace

void buildSimulatedWorld(std::span<const SimulatedInstrument> instruments, Simulation& simulation) {
    sim::reset();
    simulation.count = 0;
    for (const SimulatedInstrument& instrument : instruments) {
        sim::InterfaceId id = sim::addInterface(interfaceFor(instrument, simulation.count + 1));
        simulation.instruments[simulation.count] = instrument;
        simulation.interfaces[simulation.count] = id;
        ++simulation.count;
        if (instrument.mute) {
            sim::setDefaultBehaviour(id, sim::mute());
        }
        auto ms = static_cast<sim::Millis>(instrument.faultMs);
        switch (instrument.fault) {
        case InstrumentFault::None:
            break;
        case InstrumentFault::Slow:
            sim::setDefaultBehaviour(id, sim::answerAfter(ms));
            break;
        case InstrumentFault::FailRead:
            // 0: the stack's usual ERROR_GEN_FAILURE.
            sim::setDefaultBehaviour(id, sim::failRead(0, ms));
            break;
        case InstrumentFault::FailWrite:
            sim::setDefaultBehaviour(id, sim::failWrite(0, ms));
            break;
        case InstrumentFault::StallWrite:
            sim::setDefaultBehaviour(id, sim::stallWrite());
            break;
        }
        if (instrument.lateWriteMs != 0) {
            sim::setWriteLatency(id, static_cast<sim::Millis>(instrument.lateWriteMs));
        }
        if (instrument.failSampleMs >= 0) {
            sim::onCommand(id, sim::COMMAND_SAMPLE_READ,
                           sim::failRead(0, static_cast<sim::Millis>(instrument.failSampleMs)));
        }
        for (int n = 1; n <= instrument.refuseFirst; ++n) {
            sim::onRequest(id, n, sim::refuseWrite(ERROR_GEN_FAILURE));
        }
        if (instrument.unplugged) {
            sim::unplug(id);
        }
        if (instrument.unplugAfter != 0) {
            sim::unplugAfterReports(id, instrument.unplugAfter);
        }
    }
}

bool startSimulation(HMODULE dll, std::span<const SimulatedInstrument> instruments,
                     Simulation& simulation, char* error) {
    // The world must stand before the rebinding, so that the DLL's first redirected call already
    // finds the instruments.
    buildSimulatedWorld(instruments, simulation);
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
            const SimulatedInstrument& instrument = simulation.instruments[i];
            // With two interfaces in the world, the first instrument gets number 3 and the second
            // 4, clear of the starting 1 and 2. Padding from pathLength is not applied to this
            // path.
            sim::plugBack(id, sim::devicePathFor(sim::interfaceCount() + i + 1, instrument.vendorId,
                                                 instrument.productId));
            std::printf("  simulated instrument %d plugged back in, at a new path\n", i + 1);
        }
    }
    std::fflush(stdout);
}

void showSimulatedLight(Simulation& simulation, std::uint64_t elapsedMs, std::uint64_t reading) {
    for (int i = 0; i < simulation.count; ++i) {
        const SimulatedInstrument& instrument = simulation.instruments[i];
        if (!lightChanges(instrument.light)) {
            continue;
        }
        std::uint16_t samples[SIMULATED_SAMPLE_COUNT];
        lightSamples(instrument.samples, instrument.light, elapsedMs, reading, samples);
        std::array<std::uint16_t, sim::SAMPLE_COUNT> held{};
        for (std::size_t k = 0; k < sim::SAMPLE_COUNT; ++k) {
            held[k] = samples[k];
        }
        sim::setSamples(simulation.interfaces[i], held);
    }
}

std::uint64_t simulatedTimeMs() {
    return sim::now();
}

// One sum over three kinds of resource: zero means that none is held, but a remainder does not
// tell which kind.
int simulatedOpenHandles() {
    return sim::openHandles() + sim::openPreparsedData() + sim::librariesHeld();
}

HandleAccount accountHandles(const char* turnName) {
    HandleAccount account{};
    account.devices = sim::openFiles();
    account.events = sim::openEvents();
    account.deviceSets = sim::openDeviceSets();
    account.preparsedData = sim::openPreparsedData();
    account.libraryHolds = sim::librariesHeld();
    account.turnHandles = sim::mutexHandlesOn(sim::widen(turnName));
    account.otherMutexes = sim::openMutexes() - account.turnHandles;
    return account;
}

namespace {

void addCount(std::string& text, int count, const char* one, const char* many) {
    if (count <= 0) {
        return;
    }
    char part[96];
    std::snprintf(part, sizeof part, "%s%d %s", text.empty() ? "" : ", ", count,
                  count == 1 ? one : many);
    text += part;
}

} // namespace

std::string leakText(const HandleAccount& account, const char* turnName, bool turnKept) {
    std::string text;
    addCount(text, account.devices, "device handle", "device handles");
    addCount(text, account.events, "event", "events");
    addCount(text, account.deviceSets, "device-information set", "device-information sets");
    addCount(text, account.preparsedData, "HID preparsed data", "HID preparsed data");
    addCount(text, account.libraryHolds, "hold on hid.dll", "holds on hid.dll");
    addCount(text, account.otherMutexes, "handle on another named mutex",
             "handles on other named mutexes");
    int extra = account.turnHandles - (turnKept ? 1 : 0);
    if (extra > 0) {
        char part[160];
        if (turnKept) {
            std::snprintf(part, sizeof part, "%s%d handles on %s, where it may keep one",
                          text.empty() ? "" : ", ", account.turnHandles, turnName);
        } else {
            std::snprintf(part, sizeof part, "%s%d handle%s on %s still open after it was unloaded",
                          text.empty() ? "" : ", ", extra, extra == 1 ? "" : "s", turnName);
        }
        text += part;
    }
    return text;
}

bool unloadSimulated(HMODULE dll, Simulation& simulation) {
    // Any address in the DLL tells whether it is still mapped after the unload.
    auto inside = reinterpret_cast<LPCWSTR>(dll);
    FreeLibrary(dll);
    HMODULE still = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           inside, &still) &&
        still == dll) {
        restoreImports(simulation.rebinding);
        return false;
    }
    return true;
}

// Only the imports are restored; the simulated world stays until the next buildSimulatedWorld
// resets it.
void stopSimulation(Simulation& simulation) {
    restoreImports(simulation.rebinding);
}
