#include "simulated_light.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr long long MAX_LIGHT_MS = 0xFFFFFFFFLL;
constexpr long long MAX_COUNTS = 0xFFFF;

// A decimal integer filling [text, end), optionally negative, within [minimum, maximum].
bool integer(const char* text, const char* end, long long minimum, long long maximum,
             long long& out) {
    bool negative = text < end && *text == '-';
    text += negative ? 1 : 0;
    if (text == end) {
        return false;
    }
    long long value = 0;
    for (; text < end; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
        value = value * 10 + (*text - '0');
        if (value > 0xFFFFFFFFLL) {
            return false;
        }
    }
    out = negative ? -value : value;
    return out >= minimum && out <= maximum;
}

// "D/MS": counts from -0xFFFF to 0xFFFF and a time from 1 ms.
bool countsOverTime(const char* value, const char* end, std::int32_t& counts, std::uint32_t& ms) {
    const char* slash = static_cast<const char*>(std::memchr(value, '/', std::size_t(end - value)));
    long long d = 0;
    long long t = 0;
    if (slash == nullptr || !integer(value, slash, -MAX_COUNTS, MAX_COUNTS, d) ||
        !integer(slash + 1, end, 1, MAX_LIGHT_MS, t)) {
        return false;
    }
    counts = std::int32_t(d);
    ms = std::uint32_t(t);
    return true;
}

std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

} // namespace

bool lightChanges(const SimulatedLight& light) {
    return light.rampMs != 0 || light.stepMs != 0 || light.noiseCounts != 0;
}

LightItem parseLightItem(const char* item, std::size_t length, SimulatedLight& light, char* error,
                         std::size_t errorSize) {
    static constexpr const char* NAMES[] = {"ramp", "steps", "noise", "seed"};
    const char* end = item + length;
    const char* equals = static_cast<const char*>(std::memchr(item, '=', length));
    std::size_t nameLength = equals != nullptr ? std::size_t(equals - item) : length;
    int which = -1;
    for (int i = 0; i < 4; ++i) {
        if (nameLength == std::strlen(NAMES[i]) && std::strncmp(item, NAMES[i], nameLength) == 0) {
            which = i;
        }
    }
    if (which < 0) {
        return LightItem::NotLight;
    }
    int shown = static_cast<int>(length);
    if ((light.seen & (1u << which)) != 0) {
        std::snprintf(error, errorSize, "%s is given twice", NAMES[which]);
        return LightItem::Bad;
    }
    light.seen |= 1u << which;
    const char* value = equals != nullptr ? equals + 1 : end;
    long long number = 0;
    bool good = equals != nullptr;
    switch (which) {
    case 0:
        good = good && countsOverTime(value, end, light.rampCounts, light.rampMs);
        break;
    case 1:
        good = good && countsOverTime(value, end, light.stepCounts, light.stepMs);
        break;
    case 2:
        good = good && integer(value, end, 0, MAX_COUNTS, number);
        light.noiseCounts = good ? std::uint32_t(number) : 0;
        break;
    default:
        good = good && integer(value, end, 0, 0xFFFFFFFFLL, number);
        light.seed = good ? std::uint64_t(number) : 1;
        break;
    }
    if (!good) {
        static constexpr const char* FORMS[] = {
            "ramp=D/MS: D counts (-65535 to 65535) over MS milliseconds (from 1)",
            "steps=D/MS: D counts (-65535 to 65535) more every MS milliseconds (from 1)",
            "noise=N: up to N counts either way (0 to 65535)",
            "seed=N: a whole number from 0 to 4294967295"};
        std::snprintf(error, errorSize, "\"%.*s\": %s", shown, item, FORMS[which]);
        return LightItem::Bad;
    }
    return LightItem::Taken;
}

void describeLight(const SimulatedLight& light, char* out, std::size_t size) {
    std::size_t used = 0;
    out[0] = '\0';
    auto add = [&](int written) {
        if (written > 0) {
            used = used + std::size_t(written) < size ? used + std::size_t(written) : size - 1;
        }
    };
    if (light.rampMs != 0) {
        add(std::snprintf(out + used, size - used, ", ramp %+ld over %lu ms",
                          static_cast<long>(light.rampCounts),
                          static_cast<unsigned long>(light.rampMs)));
    }
    if (light.stepMs != 0) {
        add(std::snprintf(out + used, size - used, ", steps of %+ld every %lu ms",
                          static_cast<long>(light.stepCounts),
                          static_cast<unsigned long>(light.stepMs)));
    }
    if (light.noiseCounts != 0) {
        add(std::snprintf(out + used, size - used, ", noise %lu (seed %llu)",
                          static_cast<unsigned long>(light.noiseCounts),
                          static_cast<unsigned long long>(light.seed)));
    }
}

void lightSamples(const std::uint16_t base[5], const SimulatedLight& light, std::uint64_t elapsedMs,
                  std::uint64_t reading, std::uint16_t out[5]) {
    long long shift = 0;
    if (light.rampMs != 0) {
        std::uint64_t into = elapsedMs < light.rampMs ? elapsedMs : light.rampMs;
        shift += static_cast<long long>(light.rampCounts) * static_cast<long long>(into) /
                 static_cast<long long>(light.rampMs);
    }
    if (light.stepMs != 0) {
        // Beyond this many steps every sample is at an end of its range anyway.
        std::uint64_t steps = elapsedMs / light.stepMs;
        steps = steps > 0x20000 ? 0x20000 : steps;
        shift += static_cast<long long>(light.stepCounts) * static_cast<long long>(steps);
    }
    for (int i = 0; i < 5; ++i) {
        long long sample = static_cast<long long>(base[i]) + shift;
        if (light.noiseCounts != 0) {
            std::uint64_t draw =
                splitmix(light.seed * 0x100000001B3ULL ^ (reading * 5 + unsigned(i)));
            long long span = 2 * static_cast<long long>(light.noiseCounts) + 1;
            sample += static_cast<long long>(draw % std::uint64_t(span)) - light.noiseCounts;
        }
        out[i] = static_cast<std::uint16_t>(sample < 0            ? 0
                                            : sample > MAX_COUNTS ? MAX_COUNTS
                                                                  : sample);
    }
}
