// What both instrument functions share: the not-found reply and the bounded retry.
#pragma once

#include "device/hid_io.h"

#include <cstdint>

inline constexpr const char* NOT_FOUND_TEXT =
    "Error: Unable to find attached USB device. Please reattach the device and try again.";

// The pause between two attempts of a retried operation (the LED's pulse is led.h's own figure).
inline constexpr std::uint32_t RETRY_DELAY_MS = 100;
// An operation that is retried is attempted at most RETRY_MAX_ATTEMPTS times, and no attempt
// begins once RETRY_WINDOW_MS have passed since the first one began.
inline constexpr int RETRY_MAX_ATTEMPTS = 10;
inline constexpr std::uint64_t RETRY_WINDOW_MS = 1000;

// Runs `attempt` until it returns 1 (TRANSFER_DONE), RETRY_DELAY_MS apart, within the bounds
// above. Returns whether an attempt succeeded. The elapsed time is the system's tick count.
// Every attempt's transfers keep their full waits, however late it begins (the reply rule,
// device/hid_io.h): a reply within IO_TIMEOUT_MS of its request is served on any attempt.
//
// The longest a call is held on a fault of the instrument follows: the last attempt begins
// before RETRY_WINDOW_MS; in it one exchange can take IO_TIMEOUT_MS for its write and then drain
// REPLY_WINDOW_MS (a write or read that fails late); then one more RETRY_DELAY_MS before the
// window is found spent. FAULT_HOLD_BOUND_MS, when the instrument answers its other requests at
// once and the system ends a transfer it is asked to cancel at once; the time the instrument
// takes on requests it does answer, and a completion the system hands over late, come on top.
bool attemptWithRetries(std::int32_t (*attempt)());
inline constexpr std::uint32_t FAULT_HOLD_BOUND_MS = 4100;
static_assert(FAULT_HOLD_BOUND_MS ==
              RETRY_WINDOW_MS + IO_TIMEOUT_MS + REPLY_WINDOW_MS + RETRY_DELAY_MS);

// Gives up on the instrument: forgets the device record, so the next call searches again (the
// reply asks the user to reattach it), and returns the not-found reply.
char* giveUpOnDevice();
