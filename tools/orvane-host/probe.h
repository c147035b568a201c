// orvane-host --probe: what the system's HID stack holds, which interface Orvane.dll's search
// takes and why it passes over the others, and what the instrument it takes answers.
//
// The probe applies the DLL's own rules, not a copy of them: the search, the exchanges, the reply
// fields and the conversion are the product's code from src/, compiled into orvane-host as they
// are into the DLL. The probe only watches them (the search and transfer observers) and lists,
// beside them, what the system shows of every interface. To the instrument it sends the three
// info-block requests and one sample request, nothing else; never the LED.
#pragma once

#include "device/commands.h"
#include "device/device_record.h"
#include "functions/device_turn.h"
#include "instrument_option.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

// The probe's exit codes, beside orvane-host's own (2 bad usage; 6 --simulate cannot rebind; 7
// with --simulate, something was left open).
inline constexpr int PROBE_FOUND = 0;           // taken, and it answered every request
inline constexpr int PROBE_NOT_PRESENT = 10;    // no interface with the instrument's IDs
inline constexpr int PROBE_NOT_USABLE = 11;     // the IDs are there, but the search takes none
inline constexpr int PROBE_NOT_ANSWERING = 12;  // taken, but an exchange did not complete
inline constexpr int PROBE_NO_ENUMERATION = 13; // the system's HID interfaces cannot be listed

// How one open of an interface went.
struct OpenOutcome {
    bool opened;
    DWORD error; // GetLastError when it did not open
};

// One present HID interface: what the system shows of it, and what the DLL's search made of it.
struct ProbedInterface {
    std::wstring path; // empty when the system gave none
    DWORD pathError;
    OpenOutcome query; // access 0, for the IDs and capabilities only
    OpenOutcome write;
    OpenOutcome read;
    bool idsRead;
    DWORD idsError;
    HIDD_ATTRIBUTES attributes;
    bool capsRead;
    DWORD capsError;     // the system error, when the preparsed data cannot be had
    NTSTATUS capsStatus; // HidP_GetCaps' status, when it fails
    USHORT inputReportLength;
    USHORT outputReportLength;
    // The search's own view, when it looked at this interface.
    bool searched;
    SearchStep step; // step.path is not kept
};

// One request and its reply, as the product's transfers went.
struct ProbedExchange {
    ReportBuffer request;
    std::int32_t writeResult;
    bool readMade;
    std::int32_t readResult;
    ReportBuffer reply;
    double milliseconds; // from the request's write to the reply's read (or the failed write)
};

struct ProbeReport {
    bool enumerated;
    DWORD enumerationError; // when not enumerated
    DWORD listEndError;     // when the list ended on an error other than "no more items"
    std::vector<ProbedInterface> interfaces;
    bool turnRefused; // the instrument's turn was not had: the search did not run ...
    TurnOutcome turn; // ... and why
    int searchSteps;  // interfaces the search looked at
    bool listChanged; // the search saw other interfaces than the list: devices came or went
    int taken;        // index in `interfaces` of the one the search took, or -1
    std::vector<ProbedExchange> exchanges;
    std::int32_t infoResult; // readDeviceInfo's, when the search took one
    bool sampleAsked;        // the info blocks came, so the sample was asked for
    std::int32_t sampleResult;
    DeviceRecord record; // what the product's record held after the exchanges
};

// The services the probe reaches, by the names orvane-host imports them under: the DLL's own
// and the capability and performance-counter services. --simulate rebinds exactly these.
std::span<const char* const> probeServices();

// Looks, through orvane-host's own imports: lists every present HID interface (opening each with
// no access, for writing and for reading, and closing it again); then, in the DLL's own turn at
// the instrument (its lock and named mutex), runs the DLL's search and, when it takes an
// interface, reads the info blocks once and, if they came, takes one sample reading.
// Prints nothing, so that while the imports are rebound only the probe's calls reach them.
// Leaves nothing open and no device record behind.
void survey(ProbeReport& report);

// Prints the report as documented in the README ("When the instrument is not found") and
// returns the exit code it names.
int printReport(const ProbeReport& report, FILE* out);

// orvane-host --probe: on the system's own HID stack, or with `simulate` on the simulated stack
// holding `instruments` (orvane-host's own imports rebound to it for the survey's span). Returns
// the exit code.
int runProbe(bool simulate, std::span<const SimulatedInstrument> instruments);
