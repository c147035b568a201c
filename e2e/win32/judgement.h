// The e2e stage's judgement of what the stack did, as plain functions of the instrument's log
// and of what a witness saw, so that it is tested on logs of its own (judgement_test.cpp).
//
// The rule these functions keep, on every path: a reply the DLL did not give is excused only by
// what a live witness saw of that call's own request. The witness is this process's own read
// handle on the instrument; every open read handle gets its own copy of each input report, so
// it sees each reply as the DLL's read could have. A witness that missed replies while it read
// none after them, or saw a report the instrument never sent, has fallen behind or watches the
// wrong device: that fails the scenario (witnessKeptUp) and never excuses a call. Excuses that
// the witness cannot show (stranded, late) are counted against caps per run (judgement.cpp).
#pragma once

#include "instrument_log.h"

#include <cstdint>

// The DLL's read timeout, and how much sooner than that after a request a call's read may have
// been posted and still count as having waited for it (the DLL writes a moment before the
// instrument logs the request).
inline constexpr double kReadTimeoutMs = 1000.0;
inline constexpr double kPostedBeforeAnswerMs = 50.0;
// A reply within this long of its request is taken by that request's read or dropped, never by
// another read: the DLL's rule. A wrong reading made from a reply later than this is the
// stack's doing.
inline constexpr double kReplyRuleMs = 2000.0;
// How far the instrument's and this process's readings of the one clock can be apart.
inline constexpr double kClockSlackMs = 5.0;

// What a witness saw, read back from it (witness.h) or written by a test.
struct WitnessView {
    double openedWall;  // its read handle was opened then; 0: it never read
    double stoppedWall; // it was told to stop then; 0: it still reads
    double goneWall;    // its device went away then (the instrument's log); 0: it did not
    int count;          // input reports it received
    const double* arrivalWall;
    const uint32_t* digest; // of each report's 64 payload bytes (reportDigest)
    bool overflowed;        // it had no room for one more report
};

// The digest the witness and the log both keep of a report's 64 payload bytes.
uint32_t reportDigest(const uint8_t* payload);

// When the witness had each reply the log says was sent (`arrival`, one per log.replies, up to
// kMaxLoggedReports): the wall clock of its arrival, 0 when it never came, -1 when the witness
// was not reading then (before it began, after it stopped or after its device went away). Each
// arrival is matched in order to a reply with the same bytes sent no
// later than it. Returns how many of the witness's reports matched no reply sent.
int matchArrivals(const InstrumentLog& log, const WitnessView& w, double* arrival);

// Whether the witness kept up for the whole of its watch: it never ran out of room, it saw no
// report that the instrument did not send, and each reply it never had was followed by one it
// did have (so it was reading then), but for replies sent just before it stopped or its device
// went away. `why` receives what shows it fell behind.
bool witnessKeptUp(const InstrumentLog& log, const WitnessView& w, const double* arrival, char* why,
                   int whySize);

enum class NotFoundWhy {
    none,       // nothing the log or the witness shows: the DLL's doing
    unanswered, // the instrument never answered the call's own last request
    held,       // ... it held that reply back, as the test asked
    late,       // that reply reached the witness after the DLL's read had run out
    never,      // that reply never reached the witness, which read later reports
    stranded,   // it reached the witness in time, and the call waited its read out
};

struct NotFoundJudgement {
    NotFoundWhy why;
    int request;        // the call's own last request (index in log.reports), or -1
    double askedWall;   // when it reached the instrument
    double sentWall;    // when its reply left the instrument (0: never)
    double arrivedWall; // when that reply reached the witness (0: never, -1: not watched)
};

// Why a call in [startWall, endWall] replied the not-found text while the instrument was there.
// The call's own request is the last one wanting a reply that reached the instrument during the
// call (calls take turns; the next caller's may come in the last moment, kPostedBeforeAnswerMs,
// after this one let the turn go). A call that ended sooner than a read timeout after it did not
// have its read run out on it, and nothing excuses it.
NotFoundJudgement judgeNotFound(const InstrumentLog& log, const WitnessView& w,
                                const double* arrival, double startWall, double endWall);

struct WrongJudgement {
    bool found;         // a reply to a request of before the call reached the witness during it
    int request;        // that reply's request (index in log.reports), or -1
    double askedWall;   // when that request reached the instrument
    double sentWall;    // when its reply left the instrument
    double arrivedWall; // when it reached this process
    bool stackLate;     // it arrived kReplyRuleMs or more after its request: the stack's doing
};

// What a wrong reading in [startWall, endWall] was made from: the reply, to a request the
// instrument received before this call's own conversation began, that reached this process
// during the call (the last such). Not found, or within kReplyRuleMs of its request, the wrong
// reading is the DLL breaking its rule.
WrongJudgement judgeWrong(const InstrumentLog& log, const WitnessView& w, const double* arrival,
                          double startWall, double endWall);

// The caps on excuses no witness shows by itself, per run of a scenario (one process): a
// stranded reply at most once, replies late or never delivered at most kMaxLatePerRun times, and
// a not-found on a device not yet used at most once per calling thread and device.
inline constexpr int kMaxStrandedPerRun = 1;
inline constexpr int kMaxLatePerRun = 3;

// Whether a run's excuses keep to those caps: `stranded` calls excused as stranded, `late` as
// late or never delivered. `why` receives the cap passed.
bool excusesWithinCaps(int stranded, int late, char* why, int whySize);
