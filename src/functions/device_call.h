// What both instrument functions share: the not-found reply and the bounded retry.
#pragma once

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
// An attempt begun some time into the window has its pending reads wait that much less than
// IO_TIMEOUT_MS (pendingReadWaitMs), so that a read that gives up in it, and the drain of its late
// reply, end within the bound on faults. The value stays for the call's later reads; the turn
// restores IO_TIMEOUT_MS when the call's conversation ends (inDeviceTurn).
bool attemptWithRetries(std::int32_t (*attempt)());

// Gives up on the instrument: forgets the device record, so the next call searches again (the
// reply asks the user to reattach it), and returns the not-found reply.
char* giveUpOnDevice();
