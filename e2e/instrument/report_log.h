// The instrument's log: one line per event, flushed at once so a reader sees it while the
// instrument runs. Each line starts with the time in milliseconds since the instrument started,
// then the event:
//   clock MS       the wall clock (CLOCK_REALTIME, ms since 1970) at time 0; the first line
//   create UNIQ | destroy | start | stop | open | close     the instrument's device
//   out SIZE HEX   a report received, all SIZE bytes as uhid gave them
//   in 64 HEX      a report sent back
//   hold K MS      the reply to the request just received is held back MS ms: the K-th so held
//   in-held K 64 HEX    that reply sent, when its time came
//   control WORD   a request of the test program (unplug, plug, hold ..., ...), as it was heard
//   control not understood     ... which the instrument did not take
//   hello          a report of its own sent on the test program's request (not a reply)
//   other-create KIND VID:PID UNIQ      a decoy or twin made
//   other-out UNIQ SIZE HEX             a report that reached one of them
#pragma once

#include <cstddef>
#include <cstdint>

// Monotonic milliseconds since the first call.
double nowMs();

// Opens (truncates) the log at `path`. Returns false when it cannot.
bool openLog(const char* path);

// Writes one event line; `text` is the event and its words.
void logEvent(const char* text);

// Writes one event line with `size` bytes in hex.
void logBytes(const char* event, const uint8_t* data, size_t size);
