#include "report_log.h"

#include <cstdio>
#include <ctime>

namespace {

FILE* logFile = nullptr;

double monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

} // namespace

double nowMs() {
    static const double start = monotonicMs();
    return monotonicMs() - start;
}

bool openLog(const char* path) {
    logFile = fopen(path, "w");
    return logFile != nullptr;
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
