// The simulated instrument that `orvane-host --simulate` puts behind the DLL, and the readable
// text that describes it on the command line:
//   samples=0x200,slope=1000,offset=0     five samples of 0x200, calibration 1000 and 0
//   samples=0x100/0x200/0x300/0x400/0x500 five samples of their own
//   mute                                  takes every request and never answers
//   unplugged                             not attached at all
//   unplug-after=5                        unplugged right after it takes its 5th report, which
//                                         gets no reply (a reading is 4 reports, lightLED 2)
//   replug                                once unplugged, plugged back in before the next call,
//                                         at a new path (as on another port)
//   vid=0x046D,pid=0xC52B                 the IDs the interface reports: another HID device
//   no-write=sharing, no-read=denied      the open for writing / reading fails with that system
//                                         error: denied (5), sharing (32) or a number
//   path-length=300                       a device path of that many characters
//   reports=9/9                           its input and output reports' lengths (report ID
//                                         included): another collection, not the instrument's
//   slow=900                              answers every request 900 ms after taking it
//   late-write=900                        takes each report 900 ms after the write is made (the
//                                         write pends that long)
//   fail-read=900                         takes every request; 900 ms later the read fails
//                                         (ERROR_GEN_FAILURE) instead of a reply
//   fail-write=900                        takes every request, but its write completes 900 ms
//                                         later reporting failure (ERROR_GEN_FAILURE)
//   stall-write                           its writes never complete (pending until cancelled)
//   refuse=9                              its first 9 requests are refused at once (the write
//                                         fails with ERROR_GEN_FAILURE; nothing is taken)
//   fail-sample=900                       as fail-read, for the sample read (0xC2) alone; the
//                                         info-block reads are met as the rest of the SPEC says
//   ramp=256/60000,steps=-64/10000,noise=4,seed=7
//                                         the light over a --watch (watch/simulated_light.h)
// Items are separated by commas, each given once; numbers are decimal or 0x-prefixed hexadecimal;
// slope and offset are in thousandths, as the instrument stores them. Items not given keep the
// default instrument's values. mute, slow, fail-read, fail-write and stall-write say how the
// instrument meets every request: one of them at most.
#pragma once

#include "watch/simulated_light.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t SIMULATED_SAMPLE_COUNT = 5;
// The longest SPEC taken, in characters (not bytes). With it bounded, every reason and every
// description fits its buffer whole: the longest reason quotes an item of the whole SPEC (at most
// 4 bytes a character, its control characters escaped in 4) beside about 300 bytes of its own,
// and the longest description, every item at its widest, is about 430 bytes.
inline constexpr std::size_t MAX_SPEC_LENGTH = 200;
inline constexpr std::size_t INSTRUMENT_ERROR_SIZE = 2048;
inline constexpr std::size_t INSTRUMENT_DESCRIPTION_SIZE = 640;

// How the instrument meets every request when it does not simply answer at once (mute aside,
// which has its own item and field).
enum class InstrumentFault : std::uint8_t {
    None,
    Slow,       // answers faultMs after taking the request
    FailRead,   // takes the request; faultMs later the read fails instead of a reply
    FailWrite,  // takes the request; the write completes faultMs later, reporting failure
    StallWrite, // the write never completes
};
// The longest wait a fault item takes, in milliseconds.
inline constexpr int MAX_FAULT_MS = 60000;

struct SimulatedInstrument {
    std::uint16_t samples[SIMULATED_SAMPLE_COUNT];
    std::int32_t slope;  // thousandths
    std::int32_t offset; // thousandths
    bool mute;           // takes requests, sends no reply
    bool unplugged;      // not present on the bus
    int unplugAfter;     // unplugged right after taking this report (from 1); 0: stays plugged in
    bool replug;         // once unplugged, plugged back in before the host's next call
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::uint32_t writeOpenError;    // the system error an open for writing fails with; 0: it opens
    std::uint32_t readOpenError;     // the same for reading
    int pathLength;                  // characters in its device path; 0: the usual path
    std::uint16_t inputReportLength; // as HidP_GetCaps reports them, the report ID included
    std::uint16_t outputReportLength;
    InstrumentFault fault;
    int faultMs;          // the fault's delay (Slow, FailRead, FailWrite)
    int lateWriteMs;      // a write pends this long before the instrument takes it; 0: at once
    int refuseFirst;      // its first this many requests are refused at once
    int failSampleMs;     // the sample read fails this long after its request; -1: as the rest
    SimulatedLight light; // ramp, steps, noise and seed: the light over a --watch
};

// The most requests refuse=N refuses.
inline constexpr int MAX_REFUSED = 1000;

// The instrument's own report length, both ways.
inline constexpr std::uint16_t INSTRUMENT_REPORT_LENGTH = 65;

// The device path lengths path-length=N takes.
inline constexpr int MIN_PATH_LENGTH = 100;
inline constexpr int MAX_PATH_LENGTH = 4096;

// One instrument with a plausible calibration (slope 1000, offset 0) and a steady reading of five
// samples of 0x0200, which the DLL reports as 2.048000.
SimulatedInstrument defaultInstrument();

// Reads SPEC (UTF-8) into `instrument`, starting from the default instrument. Returns false, with
// a one-line reason in `error` (INSTRUMENT_ERROR_SIZE bytes; the SPEC's control characters
// escaped), for a SPEC longer than MAX_SPEC_LENGTH characters, an unknown or repeated item, an
// item without the value it needs or with one it does not take, a value out of range, a number
// that does not parse, the wrong count of samples, two ways of meeting requests (mute, slow,
// fail-read, fail-write, stall-write), unplugged together with one of them, late-write, refuse,
// fail-sample or unplug-after, or replug without unplugged or unplug-after.
bool parseSimulatedInstrument(const char* text, SimulatedInstrument& instrument, char* error);

// One line saying what the instrument is, for the host's banner (INSTRUMENT_DESCRIPTION_SIZE
// bytes).
void describeInstrument(const SimulatedInstrument& instrument, char* out);
