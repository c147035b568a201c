// What the instruments of the simulated world hold, and what the library must make of it: the
// truth against which the fault sweep and the fuzzer judge a reply and the record.
#pragma once

#include "device/device_record.h"
#include "sim.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sightings {

// The four fields one info-block read stores, as the record or an instrument holds them. The
// texts keep all 32 bytes: an instrument may send NULs inside a block.
struct Calibration {
    std::string serialNumber;
    std::string deviceName;
    std::int32_t slope;
    std::int32_t offset;
    bool operator==(const Calibration&) const = default;
};

// What a record holds before any info block was read.
Calibration defaultCalibration();
Calibration recordCalibration(const DeviceRecord& record);

using Samples = std::array<std::uint16_t, sim::SAMPLE_COUNT>;

// One interface as a call finds it.
struct Sighting {
    sim::InterfaceId id;
    std::string path; // narrowed one byte per character, as the record keeps it
    Calibration calibration;
    Samples samples;
};

// Every interface of the world, now.
std::vector<Sighting> sightInstruments();

// The reply a reading of `samples` with `calibration` must give, worked out apart from the
// library in the conversion's own precision steps: the single-precision sum widened, times 4.096
// over 5120 in double precision, then the slope term and the offset term, each divided by 1000 and
// rounded to single precision, and their sum, printed as below.
std::string readingOf(const Calibration& calibration, const Samples& samples);

// `value` printed as msvcrt's "%f" prints it, as a reading's reply, worked out apart from the
// library's formatter: the exact decimal expansion cut after six decimals, its magnitude rounded
// up when the seventh decimal is 5 or more (an exact tie away from zero). Finite values only.
std::string printed(float value);

} // namespace sightings
