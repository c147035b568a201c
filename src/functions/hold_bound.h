// How long a device call can hold the host: the worst case of the code's own waits, derived here
// once, from its parts. Every figure a manual or test states is this one.
#pragma once

#include "device/hid_io.h"
#include "functions/device_call.h"
#include "functions/device_turn.h"
#include "functions/led.h"

#include <cstdint>

// Each timed wait and Sleep may end up to TICK_STEP_MS after its time (Windows' default timer),
// and a span the code measures with the tick count may be a step off; every part counts that.

// A wait of `ms` that a transfer or pause makes, ended as late as the timer can end it.
inline constexpr std::uint32_t timedWaitMs(std::uint32_t ms) {
    return ms + TICK_STEP_MS;
}

// The last attempt of a retried operation begins before RETRY_WINDOW_MS have passed since the
// first began, as the tick count measures it, which may lag a step.
inline constexpr std::uint32_t HOLD_WINDOW_MS =
    static_cast<std::uint32_t>(RETRY_WINDOW_MS) + TICK_STEP_MS;

// A write the instrument takes just before its wait runs out, then a read whose reply comes just
// before its own wait runs out.
inline constexpr std::uint32_t HOLD_ANSWERED_EXCHANGE_MS =
    timedWaitMs(IO_TIMEOUT_MS) + timedWaitMs(IO_TIMEOUT_MS);

// The reply rule's drain (device/hid_io.h): REPLY_WINDOW_MS, one step more that the drain adds
// after a failure so that a coarse tick never shortens it, a step the tick count may be off, and
// a step its last wait may end late.
inline constexpr std::uint32_t HOLD_DRAIN_MS = REPLY_WINDOW_MS + 3 * TICK_STEP_MS;

// An exchange that fails as late as it can: a write taken just before its wait runs out, a read
// that fails just before its own wait runs out, then the drain from that failure. (A write that
// never completes is cancelled after its wait and then drained, which is shorter.)
inline constexpr std::uint32_t HOLD_FAILED_EXCHANGE_MS =
    timedWaitMs(IO_TIMEOUT_MS) + timedWaitMs(IO_TIMEOUT_MS) + HOLD_DRAIN_MS;
static_assert(timedWaitMs(IO_TIMEOUT_MS) + HOLD_DRAIN_MS <= HOLD_FAILED_EXCHANGE_MS);

// The info-block read makes three exchanges per attempt.
inline constexpr std::uint32_t INFO_BLOCK_EXCHANGES = 3;

// The worst: readLuminance's last info-block attempt begins as late as the window lets it, its
// three exchanges are each answered just in time, and then the sample exchange fails as late as
// it can (the call gives up and replies not-found).
inline constexpr std::uint32_t FAULT_HOLD_BOUND_MS =
    HOLD_WINDOW_MS + INFO_BLOCK_EXCHANGES * HOLD_ANSWERED_EXCHANGE_MS + HOLD_FAILED_EXCHANGE_MS;
static_assert(HOLD_WINDOW_MS == 1016 && HOLD_ANSWERED_EXCHANGE_MS == 2032 &&
              HOLD_DRAIN_MS == 2048 && HOLD_FAILED_EXCHANGE_MS == 4080);
static_assert(FAULT_HOLD_BOUND_MS == 11192);

// Every other path is shorter: the last info-block attempt failing in its third exchange, the
// pause before the window is found spent after it; and lightLED, whose last first write is taken
// just in time, its pulse, and a second write that runs out.
static_assert(HOLD_WINDOW_MS + (INFO_BLOCK_EXCHANGES - 1) * HOLD_ANSWERED_EXCHANGE_MS +
                  HOLD_FAILED_EXCHANGE_MS + timedWaitMs(RETRY_DELAY_MS) <=
              FAULT_HOLD_BOUND_MS);
static_assert(HOLD_WINDOW_MS + timedWaitMs(IO_TIMEOUT_MS) + timedWaitMs(LED_PULSE_MS) +
                  timedWaitMs(IO_TIMEOUT_MS) <=
              FAULT_HOLD_BOUND_MS);

// Beside it, and only these: a turn another host ended holding costs the wait with no handle
// open (device_turn.h); another program's turn is waited for at most MUTEX_WAIT_MS, after which
// the call replies not-found without talking to the instrument.
inline constexpr std::uint32_t ABANDONED_TURN_HOLD_MS = timedWaitMs(REPLY_WINDOW_MS);
inline constexpr std::uint32_t OTHER_TURN_HOLD_MS = timedWaitMs(MUTEX_WAIT_MS);
static_assert(ABANDONED_TURN_HOLD_MS == 2016 && OTHER_TURN_HOLD_MS == 10016);
