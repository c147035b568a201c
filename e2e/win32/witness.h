// A witness of the replies on their way: this process's own read handle on the instrument,
// which, as every open read handle does, receives its own copy of every input report, and its
// pulse: a second handle on which it asks the stack for the device's attributes again and again,
// each answer needing the same trip through Wine's device host as a read of a report already
// there (noted, not judged). What it saw tells a not-found reply that the DLL gave because a
// loaded machine's HID stack let its read run out from one the DLL got wrong (judgement.h).
#pragma once

#include "instrument_log.h"

#include <cstddef>

#include "win32_api.h"

#include "judgement.h"

// Room for this many reports per witness (the busiest scenario sees a few thousand); a witness
// that runs out of it says so, and its scenario fails (witnessKeptUp).
inline constexpr int kMaxWitnessed = 1 << 18;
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
    double openedWall;    // its read handle was opened then (0: it never was)
    volatile LONG posted; // its first read has been posted
    double stoppedWall;   // it was told to stop then (0: not yet)
    volatile LONG count;
    volatile LONG overflowed;
    volatile LONG failedReads; // reads that failed; it reads on after each
    double* arrivalWall;       // kMaxWitnessed of each, allocated by prepareWitness
    uint32_t* digest;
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

// What the witness has seen so far, for the judgement (judgement.h); `goneWall` is 0.
WitnessView witnessView(const Witness& w);

// What a witness saw, matched against an instrument's log: `arrival` holds, for each of the
// log's replies, when the witness had it (matchArrivals).
struct Witnessed {
    WitnessView view;
    double* arrival; // kMaxLoggedReports
};

// Matches what `w` saw against `log` into `out` (whose `arrival` it allocates the first time);
// `goneWall` is when the witness's device went away, or 0.
void witnessAgainst(const Witness& w, const InstrumentLog& log, double goneWall, Witnessed* out);

// Frees what witnessAgainst allocated.
void freeWitnessed(Witnessed* out);

// The check that the witness `w` kept up with the replies of `log` for the whole of its watch
// (witnessKeptUp), printed with `what` naming it. A witness that fell behind fails the scenario;
// it never excuses a call.
bool checkWitnessKeptUp(const Witness& w, const InstrumentLog& log, double goneWall,
                        const char* what);

// judgeNotFound for the call [fromWall, toWall], by what `w` saw of `log`; `why`, when given,
// receives what shows it, for a note.
NotFoundJudgement judgeCall(const Witness& w, const InstrumentLog& log, double fromWall,
                            double toWall, char* why = nullptr, size_t whySize = 0);

// Whether the judgement excuses the not-found reply: the stack or the instrument, not the DLL.
// Stranded and late excuses count against the caps (excusesWithinCaps).
bool excused(const NotFoundJudgement& j);
bool countsAsLate(const NotFoundJudgement& j);

// Traces a wrong reading `reply` of the call [fromWall, toWall] to the reply it was made from
// (judgeWrong) by what `w` saw of `log`, and notes when that reply left the instrument and when
// it reached this process, and whose doing it was. `who` names the caller for the note.
WrongJudgement noteWrongReading(const Witness& w, const InstrumentLog& log, double goneWall,
                                double fromWall, double toWall, const char* reply, const char* who);
