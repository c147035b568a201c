// orvane-host's --simulate: the simulated instruments put behind the loaded DLL, by rebinding the
// DLL's Windows services (its import address table) to the simulated stack built into the host.
// Nothing outside the DLL's own import table is changed, and nothing at all without --simulate.
#pragma once

#include "instrument_option.h"
#include "rebind/import_rebinding.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

inline constexpr std::size_t MAX_SIMULATED_INSTRUMENTS = 4;
inline constexpr std::size_t SIMULATION_ERROR_SIZE = REBIND_ERROR_SIZE;

struct Simulation {
    Rebinding rebinding;
    // The instruments as given, and their interfaces in the simulated world.
    SimulatedInstrument instruments[MAX_SIMULATED_INSTRUMENTS];
    int interfaces[MAX_SIMULATED_INSTRUMENTS];
    int count;
};

// Builds a simulated world holding `instruments` in enumeration order (an unplugged one is not
// present) and rebinds `dll`'s services to it. Returns false, with the reason in `error`
// (SIMULATION_ERROR_SIZE bytes), when the DLL cannot be rebound; nothing is rebound then.
bool startSimulation(HMODULE dll, std::span<const SimulatedInstrument> instruments,
                     Simulation& simulation, char* error);

// The same world, rebinding nothing: orvane-host's own --probe rebinds the host's imports itself.
void buildSimulatedWorld(std::span<const SimulatedInstrument> instruments, Simulation& simulation);

// Before every call but the first: plugs each instrument given `replug` that is unplugged now back
// in, at a new path, and says so on standard output.
void replugBeforeCall(Simulation& simulation);

// Before reading number `reading` (from 0) of a --watch, begun `elapsedMs` after its first: each
// instrument's samples set to its light's (watch/simulated_light.h) for that moment.
void showSimulatedLight(Simulation& simulation, std::uint64_t elapsedMs, std::uint64_t reading);

// The simulated clock, in milliseconds since startSimulation: what the DLL's waits and sleeps
// took.
std::uint64_t simulatedTimeMs();

// Device handles, events, device sets, HID preparsed data and holds on hid.dll open now, on the
// simulated stack.
int simulatedOpenHandles();

// What the DLL has open on the simulated stack, for telling what it may keep from a leak.
// Orvane.dll 1.2 and later keep one handle on their turn's named mutex from their first device call
// until they are unloaded (so that a holder that ends mid-turn leaves the mutex abandoned, not
// gone): that one is expected between calls, and must be gone once the DLL is unloaded. Everything
// else open after a call is a leak.
struct HandleAccount {
    int devices;       // device handles (CreateFileW)
    int events;        // events
    int deviceSets;    // device-information sets
    int preparsedData; // HID preparsed data not freed
    int libraryHolds;  // holds on hid.dll not let go of
    int turnHandles;   // handles on the turn's mutex
    int otherMutexes;  // handles on any other named mutex
};
// `turnName`: the turn's mutex, as the DLL names it (narrow, one byte a character).
HandleAccount accountHandles(const char* turnName);
// What of `account` is a leak, in words ("2 events, a second handle on Global\..."), or "" when
// nothing is; `turnKept`: whether the one handle on the turn's mutex may stay (between calls, not
// after the unload).
std::string leakText(const HandleAccount& account, const char* turnName, bool turnKept);

// Unloads `dll` with its services still rebound, so that what its unloading closes is seen; puts
// the services back only if the DLL is still loaded after it (another hold on it). Returns whether
// it was unloaded. `stopSimulation` is not called after this.
bool unloadSimulated(HMODULE dll, Simulation& simulation);

// Puts the DLL's own services back.
void stopSimulation(Simulation& simulation);
