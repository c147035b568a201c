// A host process ended with TerminateProcess in the middle of a call, while it holds the machine's
// turn at the instrument and its read waits for a reply, and a second host that outlives it: the
// reply the ended host was waiting for still comes, and must not be taken for the second host's.
#pragma once

#include "orvane_dll.h"
#include "scenarios.h"

// This process is the second host: it makes a device call first, then plays the scenario's
// `calls` rounds of each case. In each round a host process of its own (the other build's, with
// mixed-builds) makes a call while the instrument sends every reply 300 ms late, and is ended
// once the instrument has received the request it is to be ended at (a different one of a
// reading's four from round to round); in the case "waiting" this host's call was begun at the
// ended host's first request, so it is waiting for the turn when that host is ended; in the case
// "after" it calls once the ended host has gone. Every reply of this host must be the
// instrument's value or the not-found text, and a not-found reply must come from a call whose read
// the stack let run out (the witness shows it); each wrong reply is printed with the reply that
// the instrument's log shows it took.
void endedMidCall(const ScenarioRun& run);

// The host to be ended, run as "orvane-e2e.exe --ended-host TAG": says it is ready (the event
// Local\orvane-e2e-ended-TAG-ready), waits for the go (...-go), makes one readLuminance call, and
// waits to be ended, within bounds. Returns its exit code.
int endedHost(const OrvaneDll& dll, const char* tag);
