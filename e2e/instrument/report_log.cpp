#include "report_log.h"

#include <cstdio>
#include <ctime>

namespace {

FILE* logFile = nullptr;

double clockMs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

} // namespace

double nowMs() {
    static const double start = clockMs(CLOCK_MONOTONIC);
    return clockMs(CLOCK_MONOTONIC) - start;
}

bool openLog(const char* path) {
    logFile = fopen(path, "w");
    if (logFile == nullptr) {
        return false;
    }
    // The wall clock at time 0, so a reader on the same machine can place the log's events on
    // its own wall clock (Wine's system time is the same kernel clock).
    // Read between two readings of the log's own clock that are close together: on a loaded
    // machine this process can be held up between them, and the test program's judgement of a
    // reply's delivery stands on this line.
    double since = 0, wall = 0;
    for (int i = 0; i < 100; ++i) {
        double before = nowMs();
        wall = clockMs(CLOCK_REALTIME);
        double after = nowMs();
        since = (before + after) / 2;
        if (after - before < 0.05) {
            break;
        }
    }
    fprintf(logFile, "%.3f clock %.3f\n", since, wall - since);
    fflush(logFile);
    return true;
}

void logEvent(const char* text) {
    if (logFile == nullptr) {
        return;
    }
    fprintf(logFile, "%.3f %s\n", nowMs(), text);
    fflush(logFile);
}

void logBytes(const char* event, const uint8_t* data, size_t size) {
    if (logFile == nullptr) {
        return;
    }
    fprintf(logFile, "%.3f %s %zu ", nowMs(), event, size);
    for (size_t i = 0; i < size; ++i) {
        fprintf(logFile, "%02x", data[i]);
    }
    fputc('\n', logFile);
    fflush(logFile);
}
