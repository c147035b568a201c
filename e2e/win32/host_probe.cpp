#include "host_probe.h"

#include "check.h"
#include "expected.h"
#include "hid_direct.h"
#include "instrument_log.h"

#include "win32_api.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

// The probe's exit codes, as README.md gives them to users.
constexpr DWORD kProbeFound = 0;
// The same number is written out in the result line that probeAbsent looks for, so the two change
// together.
constexpr DWORD kProbeNotPresent = 10;

// At over 32 KB it is allocated on the heap by runProbe. output holds at most 32767 characters and
// a terminator; what the program prints beyond that is dropped.
struct ProgramRun {
    bool ran;
    DWORD exitCode;
    int length;
    char output[32768]; // standard output and error, carriage returns dropped
};

// Runs orvane-host.exe from this program's folder with `arguments`, waits at most 30 s for it,
// and keeps what it printed.
void runHost(const wchar_t* arguments, ProgramRun* out) {
    // Zeroing makes each early return below read as "did not run", and it also terminates output,
    // since the copy loop writes no terminator.
    memset(out, 0, sizeof *out);
    wchar_t program[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, program, MAX_PATH);
    wchar_t* slash = n > 0 && n < MAX_PATH ? wcsrchr(program, L'\\') : nullptr;
    // The 20 leaves room for the backslash, the 15 characters of the program's name and the
    // terminator, 17 in all. A path that filled the buffer was cut short and is refused above.
    if (slash == nullptr || size_t(slash - program) + 20 >= MAX_PATH) {
        return;
    }
    wcscpy(slash + 1, L"orvane-host.exe");
    wchar_t commandLine[2 * MAX_PATH];
    // The quotes keep a program path with spaces together as one argument.
    swprintf(commandLine, 2 * MAX_PATH, L"\"%ls\" %ls", program, arguments);

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd, writeEnd;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        return;
    }
    // CreatePipe made both ends inheritable; the child needs only the write end, so the read end
    // is taken out of the inheritance.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    out->ran = CreateProcessW(program, commandLine, nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                              &startup, &process) != 0;
    // This copy of the write end has to go before reading: while it is open the pipe has a writer,
    // and ReadFile would wait on instead of reporting the end after the child exits.
    CloseHandle(writeEnd);
    if (out->ran) {
        char buffer[4096];
        DWORD got = 0;
        // The output is drained before the wait for the exit, since a child blocked on a full pipe
        // would not end. Reading goes on when output is full, for the same reason.
        while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            for (DWORD i = 0; i < got; ++i) {
                if (buffer[i] != '\r' && out->length < int(sizeof out->output) - 1) {
                    out->output[out->length++] = buffer[i];
                }
            }
        }
        // From here ran means "ended, with its exit code read". That matters because exitCode
        // starts at 0, which is also kProbeFound.
        out->ran = WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0 &&
                   GetExitCodeProcess(process.hProcess, &out->exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(readEnd);
}

// Prints the probe's output as it came, each line after "| ".
void noteOutput(const ProgramRun& r) {
    note("orvane-host.exe --probe printed, and exited %lu:", r.exitCode);
    const char* line = r.output;
    while (*line != '\0') {
        const char* end = strchr(line, '\n');
        int length = end != nullptr ? int(end - line) : int(strlen(line));
        note("| %.*s", length, line);
        // Steps over the newline only if there was one. For "ab\ncd" the steps are 3 and then 2,
        // which lands on the terminator and ends the loop.
        line += length + (end != nullptr);
    }
}

// Runs orvane-host.exe --probe and notes what it printed. Null, with the check failed, when it
// did not run to its end; otherwise the caller deletes it.
ProgramRun* runProbe() {
    ProgramRun* probe = new ProgramRun;
    runHost(L"--probe", probe);
    if (!check(probe->ran, "orvane-host.exe --probe ran and ended")) {
        delete probe;
        return nullptr;
    }
    noteOutput(*probe);
    return probe;
}

// The rest of the output line that begins with `start`, or null.
const char* lineAfter(const char* output, const char* start) {
    size_t n = strlen(start);
    for (const char* line = output; line != nullptr && *line != '\0';) {
        // Only the start of a line is compared, and the first such line wins. The pointer returned
        // runs on into the following lines, so callers stop at the newline themselves, as copyLine
        // and hasLine do.
        if (strncmp(line, start, n) == 0) {
            return line + n;
        }
        line = strchr(line, '\n');
        line = line != nullptr ? line + 1 : nullptr;
    }
    return nullptr;
}

// Whether the output has a line that is exactly `text`.
bool hasLine(const char* output, const char* text) {
    const char* rest = lineAfter(output, text);
    // The character after the match decides: looking for "taken: interface 1", the line "taken:
    // interface 12" leaves "2" and is refused.
    return rest != nullptr && (*rest == '\n' || *rest == '\0');
}

// Copies the rest of a line into `out` (at most `size` - 1 characters).
void copyLine(const char* rest, char* out, size_t size) {
    size_t n = rest != nullptr ? strcspn(rest, "\n") : 0;
    // A null rest gives an empty string, so the result of lineAfter can be passed in unchecked.
    // The precision bounds the copy at the line's end: for a 64-byte buffer and a longer line it
    // is 63.
    snprintf(out, size, "%.*s", int(n < size ? n : size - 1), rest != nullptr ? rest : "");
}

// The probe's lines about the interface whose path carries `uniq`: its number (or 0 when none
// is listed), and its indented lines after the path's.
struct InterfaceLines {
    int number;
    char lines[2048];
};

// Unlike pathHasUniq, this match heeds case, so uniq must be spelled as it appears in the printed
// path.
InterfaceLines interfaceWith(const char* output, const char* uniq) {
    InterfaceLines found{};
    char part[80];
    snprintf(part, sizeof part, "&%s&", uniq);
    for (const char* line = output; line != nullptr && *line != '\0';) {
        const char* end = strchr(line, '\n');
        int length = end != nullptr ? int(end - line) : int(strlen(line));
        int number = 0, at = 0;
        char text[kMaxPath];
        snprintf(text, sizeof text, "%.*s", length, line);
        // sscanf returns 1 as soon as the number is read, even if the colon is missing; at is set
        // only when the colon matched too. For "interface 3: " followed by a path, at is 13, where
        // the path begins.
        if (sscanf(text, "interface %d: %n", &number, &at) == 1 && at > 0 &&
            strstr(text + at, part) != nullptr) {
            found.number = number;
            const char* rest = end != nullptr ? end + 1 : line + length;
            size_t n = 0;
            while (strncmp(rest, "  ", 2) == 0) {
                const char* stop = strchr(rest, '\n');
                size_t k = stop != nullptr ? size_t(stop - rest) + 1 : strlen(rest);
                // A line that does not fit is dropped whole, and the strict comparison keeps one
                // byte for the terminator. Kept lines retain their newline, which probeTwin's
                // wanted strings rely on.
                if (n + k < sizeof found.lines) {
                    memcpy(found.lines + n, rest, k);
                    n += k;
                }
                rest += k;
            }
            found.lines[n] = '\0';
            return found;
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
    return found;
}

} // namespace

void probeFound(const ScenarioRun& run) {
    const Scenario& s = *run.scenario;
    const Reading& r = s.readings[0];
    ProgramRun* probe = runProbe();
    if (probe == nullptr) {
        return;
    }
    const char* text = probe->output;
    check(probe->exitCode == kProbeFound, "the probe exits %lu, found and answered (%lu)",
          kProbeFound, probe->exitCode);

    // The interface it took is this scenario's instrument.
    char taken[64] = "";
    copyLine(lineAfter(text, "taken: interface "), taken, sizeof taken);
    char header[80], path[kMaxPath], uniq[80];
    snprintf(header, sizeof header, "interface %s: ", taken);
    copyLine(lineAfter(text, header), path, sizeof path);
    snprintf(uniq, sizeof uniq, "&%s&", s.uniq);
    check(taken[0] != '\0' && strstr(path, uniq) != nullptr,
          "it takes interface %s, the instrument's, whose path carries %s", taken, uniq);

    // What the instrument holds, as the probe prints it.
    char want[160];
    snprintf(want, sizeof want, "  serial number: \"%s\" [", s.serial);
    check(lineAfter(text, want) != nullptr,
          "it prints the serial number the instrument holds, \"%s\"", s.serial);
    snprintf(want, sizeof want, "  name: \"%s\" [", s.name);
    check(lineAfter(text, want) != nullptr, "it prints the name the instrument holds, \"%s\"",
          s.name);
    char calibration[96];
    snprintf(calibration, sizeof calibration, "slope %d (%.3f), offset %d (%.3f)", r.slope,
             r.slope / 1000.0, r.offset, r.offset / 1000.0);
    snprintf(want, sizeof want, "  calibration: %s [", calibration);
    check(lineAfter(text, want) != nullptr, "it prints the calibration the instrument holds: %s",
          calibration);

    // Its luminance text is readLuminance's reply.
    char luminance[64] = "";
    const char* rest = lineAfter(text, "  luminance: \"");
    copyLine(rest, luminance, sizeof luminance);
    char* quote = strchr(luminance, '"');
    bool asReplied = quote != nullptr && strcmp(quote, "\", as readLuminance replies it") == 0;
    if (quote != nullptr) {
        *quote = '\0';
    }
    check(asReplied && strcmp(luminance, r.reply) == 0, "its luminance text is \"%s\" (\"%s\")",
          r.reply, luminance);
    HostCall c = callOrvane(*run.dll, "readLuminance");
    note("readLuminance -> \"%s\"", c.reply);

    // The probe asked for one reading and nothing else.
    InstrumentLog* log = new InstrumentLog;
    readInstrumentLog(run.logPath, log);
    const uint8_t* requests[] = {kInfoSerial, kInfoName, kInfoCalibration, kSampleRead};
    const int sizes[] = {4, 4, 4, 1};
    bool oneReading = log->count == 8;
    for (int i = 0; oneReading && i < 8; ++i) {
        oneReading = isRequest(log->reports[i], requests[i % 4], sizes[i % 4]);
    }
    // The DLL's three info blocks answered, then no sample request: the sample read opens
    // handles of its own, and a system that will not open the instrument's path, while the
    // instrument is there, makes the DLL's not-found the right reply. Seen once beside busy
    // loops, after probe-twin's device went away. Only the system's own refusal, seen here by
    // this program's own open of that path, tells it so; an open that succeeds leaves the fault
    // the DLL's.
    bool blocksThenNothing = !replied(c, luminance) && log->count == 7;
    for (int i = 0; blocksThenNothing && i < 7; ++i) {
        blocksThenNothing = isRequest(log->reports[i], requests[i % 4], sizes[i % 4]);
    }
    wchar_t listed[kMaxPath];
    if (blocksThenNothing && waitForUniq(1000, s.uniq, listed)) {
        HANDLE writing = CreateFileW(listed, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD writeError = writing == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        HANDLE reading = CreateFileW(listed, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        DWORD readError = reading == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (writing != INVALID_HANDLE_VALUE) {
            CloseHandle(writing);
        }
        if (reading != INVALID_HANDLE_VALUE) {
            CloseHandle(reading);
        }
        if (writeError != 0 || readError != 0) {
            busStuck("the system will not open the instrument's listed path (for writing: error "
                     "%lu, for reading: error %lu) though the instrument is there: the DLL's "
                     "not-found after its info blocks is Wine's stack",
                     static_cast<unsigned long>(writeError), static_cast<unsigned long>(readError));
            delete log;
            return;
        }
    }
    check(replied(c, luminance), "readLuminance then replies the probe's luminance text");
    check(oneReading,
          "the instrument received the probe's three info-block requests and one sample request, "
          "then readLuminance's, and nothing else (%d reports)",
          log->count);
    delete log;
    delete probe;
}

void probeAbsent(const ScenarioRun&) {
    ProgramRun* probe = runProbe();
    if (probe == nullptr) {
        return;
    }
    check(hasLine(probe->output, "taken: none"), "it takes no interface");
    check(hasLine(probe->output, "result: no interface has the instrument's IDs (exit 10)"),
          "it says no interface has the instrument's IDs");
    check(probe->exitCode == kProbeNotPresent, "it exits %lu, not present (%lu)", kProbeNotPresent,
          probe->exitCode);
    delete probe;
}

void probeTwin(const ScenarioRun& run) {
    const Scenario& s = *run.scenario;
    const char* value = s.readings[0].reply;
    HostCall c = callOrvane(*run.dll, "readLuminance");
    note("readLuminance -> \"%s\"", c.reply);
    check(replied(c, value), "readLuminance passes over the twin and reads the instrument: %s",
          value);

    ProgramRun* probe = runProbe();
    if (probe == nullptr) {
        return;
    }
    InterfaceLines twin = interfaceWith(probe->output, s.twinUniq);
    InterfaceLines instrument = interfaceWith(probe->output, s.uniq);
    // A number of 0 means not listed, so the first comparison keeps a missing twin from passing as
    // one that comes earlier.
    check(twin.number > 0 && instrument.number > twin.number,
          "the probe lists the twin before the instrument, in the system's order (interfaces %d "
          "and %d)",
          twin.number, instrument.number);
    // Windows counts the report ID byte in each length.
    int length = s.twinBytes + 1;
    char want[160];
    // Searching only the twin's own lines keeps another interface's lengths from satisfying this.
    // A twin with twinBytes of 32 is expected to show 33 both ways.
    snprintf(want, sizeof want, "  reports: input %d bytes, output %d bytes\n", length, length);
    check(strstr(twin.lines, want) != nullptr, "it shows the twin's reports of %d bytes each way",
          length);
    snprintf(want, sizeof want,
             "  search: passed over: the instrument's IDs, but reports of %d and %d bytes\n",
             length, length);
    check(strstr(twin.lines, want) != nullptr,
          "it shows the twin passed over: \"the instrument's IDs, but reports of %d and %d "
          "bytes\"",
          length, length);
    char taken[32];
    snprintf(taken, sizeof taken, "taken: interface %d", instrument.number);
    // The test for a number above 0 keeps an instrument that was not found from being looked for
    // as "interface 0".
    check(instrument.number > 0 && hasLine(probe->output, taken) && probe->exitCode == kProbeFound,
          "it takes the instrument, interface %d, and exits %lu (%lu)", instrument.number,
          kProbeFound, probe->exitCode);

    InstrumentLog* log = new InstrumentLog;
    readInstrumentLog(run.logPath, log);
    check(log->others == 1 && log->otherReports == 0, "nothing was sent to the twin (%d reports)",
          log->otherReports);
    // Only the number is compared here, 4 + 4; probeFound is where the requests' bytes and order
    // are checked.
    check(log->count == 8,
          "the instrument received readLuminance's four requests and the probe's four (%d)",
          log->count);
    delete log;
    delete probe;
    wchar_t path[kMaxPath];
    // With a timeout of 0 this is a single look, made to fetch the instrument's current path. If
    // it is not listed, path stays unset and the unplugging is skipped.
    if (waitForUniq(0, s.uniq, path)) {
        unplugOneByOne(run.logPath, s, path);
    }
}
