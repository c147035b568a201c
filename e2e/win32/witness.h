// A witness of the replies on their way: this process's own read handle on the instrument,
// which, as every open read handle does, receives its own copy of every input report. It tells a
// not-found reply that the DLL gave because the reply came too late through a loaded machine's
// HID stack from one the DLL got wrong.
#pragma once

#include "instrument_log.h"

#include <cstddef>

#include "win32_api.h"

inline constexpr int kMaxWitnessed = 1024;

struct Witness {
    HANDLE handle; // null: not started, or stopped
    HANDLE thread; // null: not prepared
    HANDLE assigned;
    HANDLE io;     // its reads' event
    HANDLE parked; // set once it has stopped reading and closed its handle
    HANDLE finish;
    volatile LONG stop;
    double openedWall; // its first read was posted at this moment (0: it never was)
    volatile LONG count;
    double arrivalWall[kMaxWitnessed];
};

// Makes the witness's thread in `w` (zero-filled storage that outlives it), waiting for a path:
// a run that compares the process's figures makes its threads before the first figures.
bool prepareWitness(Witness* w);

// Opens a read handle on the instrument at `path` for the prepared witness `w`, which from then
// on notes, on the wall clock, when each input report reaches it. Returns false, with a note,
// when the handle does not open.
bool assignWitness(Witness* w, const wchar_t* path);

// prepareWitness, then assignWitness.
bool startWitness(Witness* w, const wchar_t* path);

// Stops the witness reading and closes its read handle; its thread waits, so that a run that
// compares the process's figures takes the last ones with the same threads as the first. What it
// saw stays in `w`.
void stopWitness(Witness* w);

// Ends the stopped witness's thread and closes what is left of it.
void endWitness(Witness* w);

// Whether a reply that the instrument sent between `fromWall` and `toWall` reached this process
// only after the DLL's 1000 ms read timeout had run out since it was sent, or never: then the
// stack, not the DLL, let that read run out. Each reply is matched to the first report the
// witness had after it was sent; one it never had counts as never delivered. A witness that was
// never started shows nothing late.
bool replyCameLate(const Witness& w, const InstrumentLog& log, double fromWall, double toWall);
