#include "per_call.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <chrono>
#endif

namespace {

constexpr int RUN_LENGTH = 32;

struct Reply {
    char* text;
    std::int32_t word4;
    std::int32_t word5;
};

Reply callOnce(XFunction function) {
    Reply reply{nullptr, 0, 0};
    function(0, 0, &reply.text, &reply.word4, &reply.word5);
    return reply;
}

bool replyIs(const Reply& reply, const char* expected) {
    return reply.text != nullptr && expected != nullptr && std::strcmp(reply.text, expected) == 0 &&
           reply.word4 == 1 && reply.word5 == 0;
}

} // namespace

XFunction findFunction(const XtableRow* table, const char* name) {
    for (const XtableRow* row = table; row->name[0] != '\0'; ++row) {
        if (std::strcmp(row->name, name) == 0) {
            return row->function;
        }
    }
    return nullptr;
}

const char* happyReply(const char* function) {
    if (std::strcmp(function, "readLuminance") == 0) {
        return "2.048000";
    }
    if (std::strcmp(function, "lightLED") == 0) {
        return "Success writing LED to device.";
    }
    if (std::strcmp(function, "testExternal") == 0) {
        return "Orvane External Successfully Integrated.";
    }
    return nullptr;
}

sim::InterfaceId renewHappyWorld() {
    sim::reset();
    return sim::attachInstrument();
}

sim::InterfaceId arrangeHappyPath(const XtableRow* table, ReleaseFunction release) {
    XFunction readLuminance = findFunction(table, "readLuminance");
    // A call into an empty world makes the library give up any instrument it knew.
    sim::reset();
    release(callOnce(readLuminance).text);
    sim::InterfaceId instrument = renewHappyWorld();
    release(callOnce(readLuminance).text);
    return instrument;
}

PerCallTime timePerCall(const XtableRow* table, ReleaseFunction release, const char* function,
                        int calls) {
    PerCallTime figure{function, 0.0, 0.0, calls, 0, 1, false};
    XFunction call = findFunction(table, function);
    const char* expected = happyReply(function);
    if (call == nullptr || expected == nullptr || calls < RUN_LENGTH) {
        return figure;
    }
    arrangeHappyPath(table, release);

    int before = sim::counters().platformCalls;
    Reply first = callOnce(call);
    figure.platformCallsPerCall = sim::counters().platformCalls - before;
    bool ok = replyIs(first, expected);
    release(first.text);

    // A call that reaches no platform service does not depend on the world, and is shorter than
    // the Windows clock's step (0.1 µs under Wine): it is timed in runs, each sample a run's mean.
    figure.callsPerSample = figure.platformCallsPerCall == 0 ? RUN_LENGTH : 1;
    std::vector<std::int64_t> times(static_cast<std::size_t>(calls / figure.callsPerSample));
    for (std::int64_t& time : times) {
        renewHappyWorld();
        std::int64_t began = nowNs();
        for (int i = 0; i < figure.callsPerSample; ++i) {
            Reply reply = callOnce(call);
            ok = ok && replyIs(reply, expected);
            release(reply.text);
        }
        time = (nowNs() - began) / figure.callsPerSample;
    }
    std::sort(times.begin(), times.end());
    figure.medianNs = static_cast<double>(times[times.size() / 2]);
    figure.tenthNs = static_cast<double>(times[times.size() / 10]);
    figure.ok = ok;
    return figure;
}

std::int64_t nowNs() {
#if defined(_WIN32)
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return value;
    }();
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    // Split so the multiplication cannot overflow for any realistic uptime.
    std::int64_t seconds = count.QuadPart / frequency.QuadPart;
    std::int64_t rest = count.QuadPart % frequency.QuadPart;
    return seconds * 1000000000 + rest * 1000000000 / frequency.QuadPart;
#else
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
#endif
}
