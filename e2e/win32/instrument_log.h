// The reports that the e2e instrument logged as received (its "out" lines), read back by the
// test program to see what reached the device and when.
#pragma once

#include "hid_direct.h"

#include <cstdint>

inline constexpr int kMaxLoggedReports = 8192;
inline constexpr int kMaxLoggedPlugs = 64;

struct LoggedReport {
    double ms; // instrument time in milliseconds
    int size;  // bytes received
    uint8_t bytes[kReportSize];
};

struct InstrumentLog {
    bool readable;
    double wallAtZero; // the wall clock (ms since 1970) at instrument time 0
    int creates;       // devices created
    int destroys;      // devices removed
    double createMs[kMaxLoggedPlugs];
    double destroyMs[kMaxLoggedPlugs];
    int count;
    LoggedReport reports[kMaxLoggedReports];
};

// Reads the log at `path` into `out`; `readable` is false when the file cannot be opened.
void readInstrumentLog(const char* path, InstrumentLog* out);

// Whether `r` is a 65-byte request whose byte 0 is report ID 0, whose bytes 1 onwards are
// `named` (namedCount of them), and whose other bytes are all zero.
bool isRequest(const LoggedReport& r, const uint8_t* named, int namedCount);

// The first bytes of `r` in hex, up to the last non-zero one, for messages.
const char* reportText(const LoggedReport& r);
