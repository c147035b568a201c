// The scenarios of calls made at once: from two threads of one host, from two host processes, and
// the long run of two threads while the instrument is unplugged and plugged back, over and over.
#pragma once

#include "scenarios.h"

// Two threads, each making half the scenario's calls of readLuminance and lightLED mixed, all
// started at once: every reading is the instrument's value, every LED call succeeds, the
// instrument received whole conversations one after another, and nothing is left open.
void concurrentThreads(const ScenarioRun& run);

// One of the scenario's processes, all started at once by the guest: this one's calls, mixed as
// above, each right; the first process also checks that the instrument received whole
// conversations, one after another, as many as all the processes made.
void concurrentProcesses(const ScenarioRun& run);

// Back-to-back readLuminance calls, from one process or from each of several at once, while the
// instrument holds replies back past the DLL's read timeout, on the test program's request
// (`held COUNT MS`): every reply is the instrument's value or the not-found text, never another
// value, and each not-found reply comes from a call during which a reply was held back, or one
// whose read the stack let run out; the instrument held back the replies asked for.
void heldReplies(const ScenarioRun& run);

// The soak: two threads make the scenario's calls while the instrument is unplugged and plugged
// back on another path over and over (replug-every), and the run goes on until the last device
// made has been reached. Every reply is the value, the LED success text, or the not-found text
// from a call during which the instrument's log shows it away, its device then present not yet
// used by any call, or a request unanswered; handle count, private bytes and heap bytes in use
// after the run have grown by at most a fixed margin since the first call.
void soak(const ScenarioRun& run);
