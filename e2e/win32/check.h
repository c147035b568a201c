// Outcome of the running scenario's checks: each one printed as it is made.
#pragma once

// Prints "ok   TEXT" or "FAIL TEXT" (printf-style) and remembers a failure. Returns `ok`.
bool check(bool ok, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Prints an informational line ("  TEXT").
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether any check of this run failed.
bool anyCheckFailed();

// Exit codes of a run that found Wine's HID bus stuck (a destroyed device still listed, or a
// listed one whose reports never reach this process) while every check of the DLL passed: at the
// end of the scenario (its checks stand), or before it began (the DLL was not called). Either
// way the guest starts a fresh Wine session before the next scenario, and in the second case
// runs this one again, once.
inline constexpr int kBusStuckAfterExit = 75;
inline constexpr int kBusStuckBeforeExit = 76;

// Prints "STUCK TEXT" (printf-style): Wine's HID bus, not the DLL, as what is printed shows.
void busStuck(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether busStuck was said in this run.
bool busWasStuck();
