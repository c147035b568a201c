#include "scale.h"

#include "per_call.h"
#include "sim.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr const char* NOT_FOUND =
    "Error: Unable to find attached USB device. Please reattach the device and try again.";
constexpr const char* READING = "2.048000";

// The other interfaces, in turn: other makers' vendor-defined devices, a device of the
// instrument's maker with another product ID, and one with the instrument's product ID under
// another vendor. Each opens both ways, so the search reads the IDs of every one of them.
struct OtherDevice {
    std::uint16_t vendorId;
    std::uint16_t productId;
};
constexpr OtherDevice OTHERS[] = {
    {0x046D, 0xC52B}, {0x0B05, 0x1866}, {0x30E9, 0x0001}, {0x1234, 0x002B},
    {0x04D8, 0x003F}, {0x0483, 0x5750}, {0x16C0, 0x05DF}, {0x03EB, 0x2013},
};

struct Reply {
    char* text;
    std::int32_t word4;
    std::int32_t word5;
};

bool callGives(XFunction function, ReleaseFunction release, const char* expected) {
    Reply reply{nullptr, 0, 0};
    function(0, 0, &reply.text, &reply.word4, &reply.word5);
    bool ok = reply.text != nullptr && std::strcmp(reply.text, expected) == 0 && reply.word4 == 1 &&
              reply.word5 == 0;
    release(reply.text);
    return ok;
}

// A world of `others` other interfaces, followed by the instrument when `instrument`. The
// instrument's path is the same every time for one size, so a record of it stays valid.
void renewWorld(int others, bool instrument) {
    sim::reset();
    for (int i = 0; i < others; ++i) {
        const OtherDevice& device = OTHERS[i % (sizeof OTHERS / sizeof OTHERS[0])];
        sim::attachOtherHidDevice(device.vendorId, device.productId);
    }
    if (instrument) {
        sim::attachInstrument();
    }
}

// The state before one call of the case: the world, and a library that knows no instrument
// (NotFound, FirstFound) or has found this one (Later). A call into an empty world makes the
// library give up any instrument it knew.
void arrange(ScaleCall call, int others, XFunction readLuminance, ReleaseFunction release) {
    if (call != ScaleCall::Later) {
        sim::reset();
        callGives(readLuminance, release, NOT_FOUND);
    }
    renewWorld(others, call != ScaleCall::NotFound);
}

ScaleFigure measureOne(ScaleCall call, int others, XFunction readLuminance, ReleaseFunction release,
                       int calls) {
    ScaleFigure figure{call, others, 0, 0.0, 0.0, calls, readLuminance != nullptr};
    if (readLuminance == nullptr || calls <= 0) {
        return figure;
    }
    const char* expected = call == ScaleCall::NotFound ? NOT_FOUND : READING;
    if (call == ScaleCall::Later) {
        // Found once, so that every timed call finds the record ready.
        arrange(ScaleCall::FirstFound, others, readLuminance, release);
        figure.ok = callGives(readLuminance, release, READING);
    }
    std::vector<std::int64_t> times(static_cast<std::size_t>(calls));
    for (std::size_t i = 0; i < times.size(); ++i) {
        arrange(call, others, readLuminance, release);
        int before = sim::counters().platformCalls;
        std::int64_t began = nowNs();
        bool ok = callGives(readLuminance, release, expected);
        times[i] = nowNs() - began;
        int made = sim::counters().platformCalls - before;
        figure.ok = figure.ok && ok;
        if (i == 0) {
            figure.platformCalls = made;
        } else if (made != figure.platformCalls) {
            figure.platformCalls = -1;
        }
    }
    std::sort(times.begin(), times.end());
    figure.medianNs = static_cast<double>(times[times.size() / 2]);
    figure.tenthNs = static_cast<double>(times[times.size() / 10]);
    return figure;
}

} // namespace

const char* scaleCallName(ScaleCall call) {
    switch (call) {
    case ScaleCall::NotFound:
        return "readLuminance, not found";
    case ScaleCall::FirstFound:
        return "readLuminance, first call, finds it";
    case ScaleCall::Later:
        return "readLuminance, a later call";
    }
    return "?";
}

std::vector<ScaleFigure> measureScale(const XtableRow* table, ReleaseFunction release, int calls) {
    XFunction readLuminance = findFunction(table, "readLuminance");
    std::vector<ScaleFigure> figures;
    for (ScaleCall call : SCALE_CALLS) {
        for (int others : SCALE_SIZES) {
            figures.push_back(measureOne(call, others, readLuminance, release, calls));
        }
    }
    // Leave the library knowing no instrument, as the other measurements expect to find it.
    sim::reset();
    callGives(readLuminance, release, NOT_FOUND);
    sim::reset();
    return figures;
}
