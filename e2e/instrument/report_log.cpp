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
    double since = nowMs();
    fprintf(logFile, "%.3f clock %.3f\n", since, clockMs(CLOCK_REALTIME) - since);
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
