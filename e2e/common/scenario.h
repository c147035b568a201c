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
//   replug-every N MS          after every N reports handled, destroy the device and create it
//                              again MS milliseconds later, as UNIQ-2, UNIQ-3, ... (so on
//                              another path each time)
//   replug-as UNIQ             a device made again on the test program's request (see
//                              requestFromTest) is made as UNIQ, not UNIQ-2, UNIQ-3, ...
//   unplugged-at-start         the instrument's device is made only when the test program asks
//   decoys N                   N other HID devices (other IDs; keyboards, mice and vendor-defined
//                              ones by their report descriptors) are made before the instrument
//   twin UNIQ BYTES            one more device with the instrument's IDs but BYTES-byte reports
//                              each way (no report IDs), made before the instrument, as UNIQ
//   calls N                    how many device calls the concurrent procedures make (per
//                              process where there are several)
//   processes N                the guest runs N copies of the test program at once (1)
//   mixed-builds               ... one of each build in turn, once for the boot rather than
//                              once per build
//   held COUNT MS              the test program asks the instrument to hold COUNT replies back
//                              by MS milliseconds each, spread over all the processes' calls
//                              (see kRequestHold); the instrument itself takes no notice
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kMaxReadings = 16;
inline constexpr int kBlockSize = 32;
inline constexpr int kMaxCalls = 4096;
inline constexpr int kMaxDecoys = 32;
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
    int unplugAfter;     // 0: never
    int unplugDelayMs;   // after the unplugAfter-th report
    char replugUniq[64]; // "": a device made again is UNIQ-2, UNIQ-3, ...
    int replugEvery;     // 0: never
    int replugEveryDownMs;
    bool unpluggedAtStart;
    int decoys;
    char twinUniq[64]; // "": no twin
    int twinBytes;
    int calls;
    int processes;
    bool mixedBuilds;
    int heldReplies;
    int heldMs;
};

// Reads the scenario file at `path` into `out`. Returns true on success; on failure writes a
// one-line reason (with the line number) into `error` and returns false. Settings that the file
// does not name keep their defaults: an instrument that answers kReplyLatencyMs late, one reading
// of five 0x0200 samples with slope 1000 and offset 0, no faults.
bool loadScenario(const char* path, Scenario* out, char* error, size_t errorSize);

// What the test program can ask the instrument to do while a scenario runs, so that a step comes
// after the event it must follow (a reply received, a not-found reply given) rather than after a
// guessed time. The test program creates an empty file named "WORD-TAG" (TAG without '-') in the
// control
// folder of the instrument's log (controlFolderOf); the instrument hears of it at once (inotify),
// logs "control WORD" and acts:
//   unplug   destroy the device, once the replies it owes have been sent
//   plug     make the device (again), as the scenario's UNIQ the first time, then as replug-as
//            gives, or UNIQ-2, UNIQ-3, ...
//   unplug-other   destroy the last made of the other devices (decoys, twin) still there
//   hello    send one input report of its own ("E2E HELLO", logged as "hello", not as a reply),
//            so the test program can see reports reach it before a scenario begins
//   hold N MS [COMMAND]          send the N-th reply from now on (1: the next) MS milliseconds
//                                late; with COMMAND (info: 0xC8 reads, sample: 0xC2 reads) only
//                                that command's replies are counted
//   hold-every N MS [COMMAND]    ... every N-th reply from now on, until hold-off
//   hold-from N MS [COMMAND]     ... the N-th reply from now on and every one after it, until
//                                hold-off (all MS late, so they keep their order)
//   hold-off                     no more holds
// A word may hold blanks ("hold 2 1100"); it is the file's name up to its last '-'.
inline constexpr char kRequestUnplug[] = "unplug";
inline constexpr char kRequestHold[] = "hold";
inline constexpr char kRequestHoldEvery[] = "hold-every";
inline constexpr char kRequestHoldFrom[] = "hold-from";
inline constexpr char kRequestHoldOff[] = "hold-off";
inline constexpr char kRequestHello[] = "hello";
inline constexpr char kRequestPlug[] = "plug";
inline constexpr char kRequestUnplugOther[] = "unplug-other";

// The control folder of the instrument whose log is at `logPath`: "control-NAME" beside the log
// "NAME", in either path form ('/' or '\\'). Returns false when it does not fit in `size`.
bool controlFolderOf(const char* logPath, char* out, size_t size);
