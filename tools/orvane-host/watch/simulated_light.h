// The light a simulated instrument sees over a --watch: its five samples, as --instrument gave
// them, moved by a ramp, a staircase of steps and noise, each a function of the watch's time and
// the reading's number alone, so that the same SPEC and seed give the same readings:
//   ramp=D/MS    the samples change by D counts (signed) linearly over the first MS ms, then hold
//   steps=D/MS   D counts more (signed) at every MS ms: MS, 2*MS, ...
//   noise=N      each sample of each reading off by up to N counts either way, at random
//   seed=N       the noise's seed (default 1)
// Every sample stays within 0 to 0xFFFF.
#pragma once

#include <cstddef>
#include <cstdint>

struct SimulatedLight {
    std::int32_t rampCounts = 0;
    std::uint32_t rampMs = 0; // 0: no ramp
    std::int32_t stepCounts = 0;
    std::uint32_t stepMs = 0; // 0: no steps
    std::uint32_t noiseCounts = 0;
    std::uint64_t seed = 1;
    unsigned seen = 0; // which of the items were given, to refuse one given twice
};

// Whether the light changes at all.
bool lightChanges(const SimulatedLight& light);

// One --instrument item, "name" or "name=value" (`length` bytes from `item`, no NUL needed).
// NotLight: the item is none of the light's; Taken: read into `light`; Bad: refused, with the
// reason in `error` (`errorSize` bytes) quoting the item.
enum class LightItem { NotLight, Taken, Bad };
LightItem parseLightItem(const char* item, std::size_t length, SimulatedLight& light, char* error,
                         std::size_t errorSize);

// The light's items for the instrument's description, e.g. ", ramp +256 over 60000 ms, noise 4
// (seed 1)"; empty when the light is steady.
void describeLight(const SimulatedLight& light, char* out, std::size_t size);

// The five samples the instrument holds for reading number `reading` (from 0), begun `elapsedMs`
// after the watch's first call.
void lightSamples(const std::uint16_t base[5], const SimulatedLight& light, std::uint64_t elapsedMs,
                  std::uint64_t reading, std::uint16_t out[5]);
