#include "sightings.h"

#include <cstdio>

namespace sightings {

namespace {

std::int32_t littleEndian(const sim::InfoBlock& block, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= std::uint32_t{block[at + i]} << (8 * i);
    }
    return static_cast<std::int32_t>(value);
}

std::string text(const sim::InfoBlock& block) {
    return std::string(block.begin(), block.end());
}

} // namespace

Calibration defaultCalibration() {
    // What the record holds before any calibration was read.
    return {"0000-00000000-000000000000000000", "Orvane device not found         ", 1, 0};
}

Calibration recordCalibration(const DeviceRecord& record) {
    // The record's texts are the instrument's 32-byte blocks.
    return {std::string(record.serialNumber, 32), std::string(record.deviceName, 32), record.slope,
            record.offset};
}

std::vector<Sighting> sightInstruments() {
    std::vector<Sighting> sightings;
    for (sim::InterfaceId id = 0; id < sim::interfaceCount(); ++id) {
        sim::Instrument store = sim::instrumentOf(id);
        sightings.push_back(
            {id,
             sim::narrow(sim::pathOf(id)),
             {text(store.serialNumber), text(store.name), littleEndian(store.calibration, 0),
              littleEndian(store.calibration, 4)},
             store.samples});
    }
    return sightings;
}

std::string printed(float value) {
    // The exact expansion, which this run-time prints exactly given enough decimals (149 reach
    // the smallest subnormal); its own "%f" would round a tie to even.
    char exact[256];
    std::snprintf(exact, sizeof exact, "%.149f", static_cast<double>(value));
    std::string text = exact;
    std::size_t point = text.find('.');
    bool up = text[point + 7] >= '5';
    text.resize(point + 7);
    for (std::size_t at = text.size(); up && at-- > 0;) {
        if (text[at] == '.') {
            continue;
        }
        if (text[at] == '-') {
            text.insert(at + 1, "1");
            up = false;
        } else if (text[at] == '9') {
            text[at] = '0';
        } else {
            ++text[at];
            up = false;
        }
    }
    if (up) {
        text.insert(0, "1");
    }
    return text;
}

std::string readingOf(const Calibration& calibration, const Samples& samples) {
    std::uint32_t sum = 0;
    for (std::uint16_t sample : samples) {
        sum += sample;
    }
    auto volts = static_cast<float>(static_cast<double>(static_cast<float>(sum)) * 4.096 / 5120.0);
    float product = static_cast<float>(calibration.slope) * volts;
    float slopeTerm = product / 1000.0f;
    float offsetTerm = static_cast<float>(calibration.offset) / 1000.0f;
    return printed(slopeTerm + offsetTerm);
}

} // namespace sightings
