// The e2e instrument's log read back by the test program: what reached the device and when,
// which requests it answered, when its device came and went, and what reached its other
// devices (decoys, a twin).
#pragma once

#include "../common/scenario.h"
#include "hid_direct.h"

#include <cstdint>

inline constexpr int kMaxLoggedReports = 8192;
inline constexpr int kMaxLoggedPlugs = 64;
inline constexpr int kMaxLoggedHolds = 256;

struct LoggedReport {
    double ms; // instrument time in milliseconds
    int size;  // bytes received
    uint8_t bytes[kReportSize];
    bool wantsReply;   // an info-block or sample read
    bool answered;     // ... and the instrument sent its reply (before the device went away)
    double answeredMs; // ... then, in instrument time
    bool held;         // ... its reply held back on the test program's request
    int replyIndex;    // ... the index of that reply among the log's replies, or -1
};

struct InstrumentLog {
    bool readable;
    double wallAtZero; // the wall clock (ms since 1970) at instrument time 0
    int creates;       // devices created
    int destroys;      // devices removed
    double createMs[kMaxLoggedPlugs];
    double destroyMs[kMaxLoggedPlugs];
    int replies; // input reports sent: replies, and the hellos of waitUntilReportsArrive
    double replyMs[kMaxLoggedReports];
    uint32_t replyDigest[kMaxLoggedReports]; // of each one's 64 bytes (judgement.h)
    int requestsHeard;                       // control requests of the test program
    int holds;                               // replies held back
    int heldRequest[kMaxLoggedHolds];        // the index in `reports` of each one's request
    int others;                              // decoys and twins made
    int otherDestroys;                       // ... and taken away
    int otherReports;                        // reports that reached one of them
    int count;
    LoggedReport reports[kMaxLoggedReports];
};

// The wall clock in milliseconds since 1970, on which the instrument's log is placed (Wine's
// system time is the guest kernel's).
double wallMs();

// Reads the log at `path` into `out`; `readable` is false when the file cannot be opened. A
// request is answered when a reply follows it, in order, before the device is made again; one
// whose reply was held back, when that reply went out.
void readInstrumentLog(const char* path, InstrumentLog* out);

// The same from the log's text, lines ending in '\n'.
void parseInstrumentLog(const char* text, InstrumentLog* out);

// Reads the log into `out` once it holds `reports` received reports, or once `boundMs` has
// passed: a write without a reply completes for the host a moment before the instrument has
// logged it. Returns false, having said so in a note, when the bound was reached first.
bool readLogOf(const char* path, int reports, InstrumentLog* out, double boundMs = 30000.0);

// Asks the instrument whose log is at `logPath` to `word` (kRequestUnplug, kRequestPlug): makes
// the request's file in its control folder. Returns false, with a failed check, when it cannot.
bool askInstrument(const char* logPath, const char* word);

// Waits, within `boundMs`, until an input report of the instrument at `path` reaches this
// process: it opens a read handle of its own and asks the instrument to say hello, once a
// second, until the report comes. Wine lists a new device a while before reports from it get
// through; a scenario begins once they do. Returns false, with a note, when the bound passes.
bool waitUntilReportsArrive(const char* logPath, const wchar_t* path, double boundMs);

// Takes the instrument at `path` away (unless null), then the scenario's other devices one at a
// time, each once Wine no longer lists the one before: Wine 8's HID bus has stopped taking in
// new devices for the rest of the boot after many went away at once. Returns false, with a
// failed check, when one is still listed after 30 s.
bool unplugOneByOne(const char* logPath, const Scenario& s, const wchar_t* path);

// Whether `r` is a 65-byte request whose byte 0 is report ID 0, whose bytes 1 onwards are
// `named` (namedCount of them), and whose other bytes are all zero.
bool isRequest(const LoggedReport& r, const uint8_t* named, int namedCount);

// The first bytes of `r` in hex, up to the last non-zero one, for messages.
const char* reportText(const LoggedReport& r);
