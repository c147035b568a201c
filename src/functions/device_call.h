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
// How long this can hold a call is part of functions/hold_bound.h's derivation.
bool attemptWithRetries(std::int32_t (*attempt)());

// Gives up on the instrument: forgets the device record, so the next call searches again (the
// reply asks the user to reattach it), and returns the not-found reply.
char* giveUpOnDevice();
