// The instrument reached with plain Windows calls, without the DLL: finding it, and making the
// exchanges of one luminance reading, which is the floor that readLuminance is timed against.
#pragma once

#include <cstdint>

inline constexpr int kReportSize = 65;
inline constexpr int kMaxPath = 512;

struct InstrumentPaths {
    int count;
    wchar_t path[8][kMaxPath];
};

// Lists the present HID interfaces with the instrument's vendor and product IDs, in enumeration
// order (at most eight).
InstrumentPaths findInstruments();

// Waits up to `timeoutMs` for an instrument whose path differs from `notPath` (null: any path),
// checking every 100 ms; copies its path into `pathOut`. Returns false on timeout.
bool waitForInstrument(int timeoutMs, const wchar_t* notPath, wchar_t* pathOut);

// Waits up to `timeoutMs` until the devices listed with the instrument's IDs are exactly those
// whose paths carry the unique IDs `uniq` and `alsoUniq` (either may be null; both null: until
// none is listed), so that a scenario does not begin while Wine still lists the device of the one
// before. Returns false on timeout.
bool waitForOnly(int timeoutMs, const char* uniq, const char* alsoUniq = nullptr);

// Whether `path` carries the unique ID `uniq` (Wine puts it between '&'s, in lower case).
bool pathHasUniq(const wchar_t* path, const char* uniq);

// Every present HID interface's path, in the system's order (at most 64).
struct HidPaths {
    int count;
    wchar_t path[64][kMaxPath];
};
HidPaths listHidPaths();

// Waits up to `timeoutMs` until an interface whose path carries `uniq` is listed; copies its
// path into `pathOut` (when not null). Returns false on timeout.
bool waitForUniq(int timeoutMs, const char* uniq, wchar_t* pathOut);

// Waits up to `timeoutMs` until no interface whose path carries `uniq` is listed. Returns false
// on timeout.
bool waitForGone(int timeoutMs, const char* uniq);

// The search for the instrument made as plain Windows calls, as the DLL makes it: the HID
// interfaces listed in the system's order, each opened for writing and for reading and its IDs
// read through the write handle, up to the first with the instrument's IDs.
struct FloorSearch {
    bool found;
    int looked; // interfaces looked at
    double ms;
};
FloorSearch floorSearch();

// Waits up to `timeoutMs` until no instrument is listed at `path`. Returns false on timeout.
bool waitForRemoval(int timeoutMs, const wchar_t* path);

// What the exchanges of one reading gave.
struct FloorReading {
    bool ok;                     // every exchange completed
    double ms;                   // wall time of the exchanges, opens and closes included
    uint8_t sample[kReportSize]; // the sample read's reply
};

// Makes the exchanges of one readLuminance call on `path` as plain Windows calls: a write
// handle and an overlapped read handle, the three info-block reads on them, the handles closed,
// a fresh pair for the sample read, closed again. Each read waits at most 1000 ms.
FloorReading floorReading(const wchar_t* path);
