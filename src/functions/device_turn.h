// A device conversation's turn at the instrument: one at a time within the process, and one at a
// time among the processes of the logon session. Every open read handle of a HID device receives
// every input report, so two conversations at once would take each other's replies.
#pragma once

#include <cstdint>

// How long a call waits for another process of the session to finish with the instrument.
inline constexpr std::uint32_t MUTEX_WAIT_MS = 10000;

// Runs `conversation` (a device function's whole work between storing the status words and
// storing the reply) in its turn, and returns its reply.
//
// The turn is taken under the process's one lock (an SRW lock, statically initialised: loading
// runs no code of ours), then under the session's named mutex for the instrument,
// "Local\Orvane-30E9-002B", opened and closed within the call. A mutex abandoned by a host that
// ended mid-call counts as taken. When another process has held it for MUTEX_WAIT_MS, the
// conversation does not run: the instrument is forgotten and the reply is the not-found text.
// When the mutex cannot be made or waited for, the conversation runs under the lock alone.
char* inDeviceTurn(char* (*conversation)());
