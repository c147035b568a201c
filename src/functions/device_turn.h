// A device conversation's turn at the instrument: one at a time within the process, and one at a
// time among all the processes of the machine, in every Windows session. Every open read handle
// of a HID device receives every input report, so two conversations at once would take each
// other's replies.
#pragma once

#include <cstdint>

// How long a call waits for another process to finish with the instrument.
inline constexpr std::uint32_t MUTEX_WAIT_MS = 10000;

// The named mutex of the turn, in the machine-wide namespace; the only name the turn is ever
// taken under.
inline constexpr char TURN_MUTEX_NAME[] = "Global\\Orvane-30E9-002B";

// Runs `conversation` (a device function's whole work between storing the status words and
// storing the reply) in its turn, and returns its reply.
//
// The turn is taken under the process's one lock (an SRW lock, statically initialised: loading
// runs no code of ours), then under the machine's named mutex for the instrument,
// TURN_MUTEX_NAME, made or opened by the process's first call (or the first after one that could
// not), with only the rights to wait for it and release it, and kept open until closeDeviceTurn:
// while a process has a handle the mutex lives, so a holder that ends in its turn leaves it
// abandoned rather than gone. A mutex this call makes carries security that lets every process of
// the machine take turns on it, in any session, elevated or not, at low integrity or above, and
// lets none but SYSTEM and Administrators change that security (not its maker as such). A mutex
// abandoned by a host that ended mid-call counts as taken, and its reply to its last request may
// still be on its way: the conversation then begins only after REPLY_WINDOW_MS (the reply rule,
// device/hid_io.h), with none of its handles open on the instrument, so that reply goes nowhere.
// The one end this cannot see: a holder that ended while no other process had the mutex open,
// before this process's first call; the mutex went with it.
//
// The conversation never runs outside the turn. When another process has held the mutex for
// MUTEX_WAIT_MS, or it can be neither made nor opened (its name is another object's, or its
// security shuts this process out), or the wait for it fails, the conversation does not run:
// the instrument is forgotten and the reply is the not-found text. Nothing stops a process that
// may wait for the mutex from keeping it, or one from taking its name first: every call then
// replies not-found, after MUTEX_WAIT_MS or at once.
//
// `refusal`, when given, is told why the turn was not had (for orvane-host --probe); the DLL
// passes none, and the turn then makes exactly its own calls.
enum class TurnRefusal {
    None,       // the conversation ran
    Kept,       // another process kept the mutex for MUTEX_WAIT_MS
    CannotOpen, // the mutex can be neither made nor opened; `error` says why
    WaitFailed, // the wait for it failed; `error` says why
};
struct TurnOutcome {
    TurnRefusal refusal;
    std::uint32_t error; // the system error, for CannotOpen and WaitFailed
    bool abandoned;      // had, from a holder that ended holding it
};
char* inDeviceTurn(char* (*conversation)(), TurnOutcome* outcome = nullptr);

// Closes the process's handle on the turn's mutex, if it has one: when the host unloads the DLL
// (DllMain), or a test starts the library afresh. Never during a call.
void closeDeviceTurn();
