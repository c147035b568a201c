// orvane-host --watch: readLuminance called through the DLL's own table again and again, the
// table entry a host calls, the DLL unchanged. Each reading is a line on standard output (on a
// console with a status line kept in place below it), a row of the CSV, flushed to the disk as it
// is made, and a point of the SVG plot, rewritten every minute and at the end. The calls keep to
// the schedule of watch_logic.h; Ctrl+C and Ctrl+Break end the watch after the call in progress.
#pragma once

#include "external/external.h"
#include "simulation.h"

#include <cstdint>

struct WatchOptions {
    bool on = false;
    std::uint32_t everyMs = 1000;
    std::uint64_t count = 0; // 0: no count
    std::uint64_t forMs = 0; // 0: no time limit
    const wchar_t* csvPath = nullptr;
    const wchar_t* plotPath = nullptr;
    bool overwrite = false;
};

// Exit status of a watch whose CSV, plot or standard output cannot be written.
inline constexpr int EXIT_WATCH_OUTPUT = 14;

// Takes --watch, --every, --count, --for, --csv, --plot and --overwrite with their values out of
// argv (argc shrinks), leaving the rest in order for the host's own options. Returns false, having
// said why on standard error, for a bad value, an option given twice, or one without --watch.
bool takeWatchOptions(int& argc, wchar_t** argv, WatchOptions& options);

// Runs the watch with the table's readLuminance; the simulation, when not null, is running.
// Refuses FUNCTION names (`functionCount` of them), and a CSV or plot path that cannot be written,
// before the first call. Returns the exit status: 0 when the count or time is reached or the user
// stopped it, 2 with function names, 5 without readLuminance, 7 when the DLL left a simulated
// handle open, EXIT_WATCH_OUTPUT when an output cannot be written.
int runWatch(const WatchOptions& options, const XtableRow* table, ReleaseFunction release,
             Simulation* simulation, int functionCount);
