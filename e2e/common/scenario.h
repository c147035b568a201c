// One e2e scenario, read from a scenario file that both sides of the test share: the instrument
// takes its blocks, readings and faults from it, the Windows test program its check and the
// replies it expects.
//
// File format: one setting per line, words separated by blanks, '#' starts a comment.
//   check NAME                 which procedure of the test program runs (values, led, ...)
//   instrument none            no instrument at all
//   uniq TEXT                  the device's unique ID when it is created
//   serial TEXT / name TEXT    info blocks 0x00 and 0x20 (the rest of the line, space-padded)
//   reading SLOPE OFFSET S1 S2 S3 S4 S5 REPLY
//                              calibration block 0x40 and the five samples (hex) of one reading,
//                              and the reply readLuminance must give; each sample read moves on
//                              to the next reading, the last one repeats
//   mute all | mute sample     never answer any request, or only the sample read
//   slow MS                    answer every request MS milliseconds late (kReplyLatencyMs)
//   unplug-after N [MS]        destroy the device MS milliseconds (0) after the N-th report was
//                              handled, and not before its reply has been sent
//   replug-after MS UNIQ       create it again MS milliseconds after the unplug, as UNIQ
//   replug-every N MS          after every N reports handled, destroy the device and create it
//                              again MS milliseconds later, as UNIQ-2, UNIQ-3, ... (so on
//                              another path each time)
//   calls N                    how many device calls the concurrent procedures make (per
//                              process where there are several)
//   processes N                the guest runs N copies of the test program at once (1)
//   mixed-builds               ... one of each build in turn, once for the boot rather than
//                              once per build
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kMaxReadings = 16;
inline constexpr int kBlockSize = 32;
inline constexpr int kMaxCalls = 4096;
// How late the instrument answers unless the scenario says otherwise: a USB device's reply
// cannot come sooner than its interrupt endpoint is next polled, and on Wine 8's HID stack a
// reply that comes within a fraction of a millisecond of its request is lost about once in
// 4,000 exchanges (see README.md).
inline constexpr int kReplyLatencyMs = 2;

struct Reading {
    int32_t slope;
    int32_t offset;
    uint16_t samples[5];
    char reply[48]; // what readLuminance must reply for this reading
};

enum class Mute { none, all, sample };

struct Scenario {
    char check[32];
    bool instrument; // false: the scenario runs with no instrument attached
    char uniq[64];
    char serial[kBlockSize + 1];
    char name[kBlockSize + 1];
    Reading readings[kMaxReadings];
    int readingCount;
    Mute mute;
    int slowMs;
    int unplugAfter;   // 0: never
    int unplugDelayMs; // after the unplugAfter-th report
    int replugAfterMs; // -1: never
    char replugUniq[64];
    int replugEvery; // 0: never
    int replugEveryDownMs;
    int calls;
    int processes;
    bool mixedBuilds;
};

// Reads the scenario file at `path` into `out`. Returns true on success; on failure writes a
// one-line reason (with the line number) into `error` and returns false. Settings that the file
// does not name keep their defaults: an instrument that answers kReplyLatencyMs late, one reading
// of five 0x0200 samples with slope 1000 and offset 0, no faults.
bool loadScenario(const char* path, Scenario* out, char* error, size_t errorSize);
