// Outcome of the running scenario's checks: each one printed as it is made.
#pragma once

// Prints "ok   TEXT" or "FAIL TEXT" (printf-style) and remembers a failure. Returns `ok`.
bool check(bool ok, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Prints an informational line ("  TEXT").
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether any check of this run failed.
bool anyCheckFailed();
