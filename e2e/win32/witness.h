// A witness of the replies on their way: this process's own read handle on the instrument,
// which, as every open read handle does, receives its own copy of every input report, and its
// pulse: a second handle on which it asks the stack for the device's attributes again and again,
// each answer needing the same trip through Wine's device host as a read of a report already
// there. It tells a not-found reply that the DLL gave because a loaded machine's HID stack let its
// read run out (a reply came too late, or the stack stalled) from one the DLL got wrong.
#pragma once

#include "instrument_log.h"

#include <cstddef>

#include "win32_api.h"

inline constexpr int kMaxWitnessed = 1024;

// The DLL's read timeout, and how much sooner than that after the answer a call may have ended
// and still count as having waited it out (the read was posted a little before the answer came).
inline constexpr double kReadTimeoutMs = 1000.0;
inline constexpr double kPostedBeforeAnswerMs = 50.0;
inline constexpr int kMaxStalls = 256;

// One attribute query of the pulse that took at least kStallMs (witness.cpp), on the wall clock.
struct Stall {
    double began;
    double ended;
};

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
    // The pulse.
    HANDLE pulse;               // its query handle (null: not open, or closed)
    HANDLE pulseThread;         // null: not prepared
    HANDLE pulseParked;         // set once it has stopped asking and closed its handle
    volatile double pulseBegan; // the query in flight began then (0: none)
    volatile LONG pulses;       // queries answered
    volatile double longestPulseMs;
    volatile LONG stalls;
    Stall stall[kMaxStalls];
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

// Whether the stack, not the DLL, let a read run out between `fromWall` and `toWall`: a reply that
// the instrument sent then reached this process only after the DLL's 1000 ms read timeout had
// run out since it was sent, or never; or the stack took at least kStallMs (half that timeout)
// to answer one of the pulse's queries made then. Each reply is matched to the first report the
// witness had after it was sent; one it never had counts as never delivered. A witness that was
// never started shows nothing late. `why`, when given, receives what showed it.
bool stackWasLate(const Witness& w, const InstrumentLog& log, double fromWall, double toWall,
                  char* why = nullptr, size_t whySize = 0);

// When the witness had the reply the log's `reply`-th "in" line (from 0) sent, on the wall clock,
// matched as stackWasLate matches them: 0 when it never came, -1 when the witness was not
// watching then (not started, or the reply was sent before it began).
double witnessedArrival(const Witness& w, const InstrumentLog& log, int reply);

// Whether the reply to the last request the instrument received between `fromWall` and `toWall`
// (a call's span) was stranded: that request wanted a reply and got it, and the call went on for
// the read timeout after the answer, asking nothing more. Wine's HID class looks for a queued
// report and queues a read under separate locks, so a report that comes in between is left
// beside a read that then waits for the next one. Calls take turns, so the last request of a
// call's span is its own.
bool replyStranded(const InstrumentLog& log, double fromWall, double toWall);

// How many of `calls` calls may have had a reply stranded: one in 50, and one in any run, so a
// DLL that loses replies itself still fails.
int strandedAllowed(int calls);
