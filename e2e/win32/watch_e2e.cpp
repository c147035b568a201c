// orvane-e2e-watch: orvane-host --watch on the real stack, for the scenario whose check is
// "watch" (scenarios/watch.scn; vm/guest-run.sh runs this program for it).
//
// Usage: orvane-e2e-watch.exe SCENARIO_FILE INSTRUMENT_LOG [PROCESS]  (PROCESS: 0, unused)
//
// 1. orvane-host.exe --watch --every 50 --count 40 --csv runs beside a second host process
//    (orvane-host.exe readLuminance, twelve times) that calls the DLL at the same time. Once the
//    CSV holds 12 rows the instrument is unplugged, and once 3 more rows are not-found it is
//    plugged back (under another unique ID, so at another path). Each row with a value must hold
//    the reply to a sample read that the instrument's log shows it answered during that row's
//    call; the not-found rows must be one run, after the unplug was asked for, with readings
//    after it; every reading of the second host must be a reply the instrument sent.
// 2. orvane-host.exe --watch --every 20 is ended with TerminateProcess mid-watch: every row of its
//    CSV is whole.
// Prints one line per check; exits 0 when every check passed.
#include "../common/scenario.h"
#include "check.h"
#include "hid_direct.h"
#include "instrument_log.h"
#include "orvane_dll.h"

#include "win32_api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr int kSettleMs = 30000;
constexpr DWORD kHostLimitMs = 120000;
constexpr int kUnplugAtRow = 12;
constexpr int kNotFoundBeforePlug = 3;
// The instrument's log and the CSV's times are both the guest's wall clock, read at slightly
// different moments: a request logged this much outside a call still belongs to it.
constexpr double kClockSlackMs = 5;
constexpr const char* kNotFound =
    "Error: Unable to find attached USB device. Please reattach the device and try again.";

std::wstring besideProgram(const wchar_t* name) {
    wchar_t program[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, program, MAX_PATH);
    wchar_t* slash = n > 0 && n < MAX_PATH ? wcsrchr(program, L'\\') : nullptr;
    if (slash == nullptr) {
        return name;
    }
    slash[1] = L'\0';
    return std::wstring(program) + name;
}

std::wstring wide(const std::string& text) {
    std::wstring out;
    for (char c : text) {
        out += wchar_t(static_cast<unsigned char>(c));
    }
    return out;
}

// Starts orvane-host.exe with `arguments`, its output into the file `outputPath`.
bool startHost(const std::wstring& arguments, const std::string& outputPath,
               PROCESS_INFORMATION* process) {
    std::wstring program = besideProgram(L"orvane-host.exe");
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE output = CreateFileW(wide(outputPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
        return false;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = output;
    bool started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                  nullptr, nullptr, &startup, process) != 0;
    CloseHandle(output);
    return started;
}

DWORD finish(PROCESS_INFORMATION& process) {
    DWORD code = 999;
    if (WaitForSingleObject(process.hProcess, kHostLimitMs) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 998);
        WaitForSingleObject(process.hProcess, 5000);
    }
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

std::string readWhole(const std::string& path) {
    std::string data;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return data;
    }
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
        data.append(buffer, got);
    }
    fclose(file);
    return data;
}

struct Row {
    bool whole;
    double startWallMs; // from the row's UTC time
    double durationMs;
    std::string reply;
    std::string value;
};

// "2027-01-03T22:57:17.123Z" as ms since 1970 (UTC).
double utcMs(const std::string& text) {
    SYSTEMTIME t{};
    if (sscanf(text.c_str(), "%hu-%hu-%huT%hu:%hu:%hu.%hu", &t.wYear, &t.wMonth, &t.wDay, &t.wHour,
               &t.wMinute, &t.wSecond, &t.wMilliseconds) != 7) {
        return -1;
    }
    FILETIME f;
    SystemTimeToFileTime(&t, &f);
    ULARGE_INTEGER u;
    u.LowPart = f.dwLowDateTime;
    u.HighPart = f.dwHighDateTime;
    return double(u.QuadPart - 116444736000000000ULL) / 10000.0;
}

// The CSV's data rows; the DLL's replies hold no comma, quote or line end, so a row is five
// plain fields ending in CRLF.
std::vector<Row> csvRows(const std::string& data, bool* headerRight) {
    std::vector<Row> rows;
    size_t at = data.find("\r\n");
    *headerRight = data.compare(0, at, "time_utc,elapsed_s,reply,value,duration_ms") == 0;
    if (at == std::string::npos) {
        return rows;
    }
    at += 2;
    while (at < data.size()) {
        size_t end = data.find("\r\n", at);
        std::string line = data.substr(at, end == std::string::npos ? std::string::npos : end - at);
        std::vector<std::string> fields(1);
        for (char c : line) {
            if (c == ',') {
                fields.emplace_back();
            } else {
                fields.back() += c;
            }
        }
        Row row{end != std::string::npos && fields.size() == 5, -1, 0, "", ""};
        if (fields.size() == 5) {
            row.startWallMs = utcMs(fields[0]);
            row.durationMs = atof(fields[4].c_str());
            row.reply = fields[2];
            row.value = fields[3];
            row.whole = row.whole && row.startWallMs > 0 &&
                        (row.value.empty() ? row.reply == kNotFound : row.value == row.reply);
        }
        rows.push_back(row);
        if (end == std::string::npos) {
            break;
        }
        at = end + 2;
    }
    return rows;
}

int rowsIn(const std::string& path, int* notFound) {
    bool header = false;
    std::vector<Row> rows = csvRows(readWhole(path), &header);
    *notFound = 0;
    for (const Row& row : rows) {
        *notFound += row.value.empty() ? 1 : 0;
    }
    return int(rows.size());
}

// A sample read the instrument answered: when (wall clock) and the reply it gave, by the
// scenario's readings (each sample read moves on to the next, the last repeats).
struct SentReading {
    double wallMs;
    std::string reply;
};

std::vector<SentReading> sentReadings(const Scenario& s, const InstrumentLog& log) {
    std::vector<SentReading> sent;
    int reading = 0;
    const uint8_t sampleRead[] = {0xC2};
    for (int i = 0; i < log.count; ++i) {
        const LoggedReport& r = log.reports[i];
        if (!isRequest(r, sampleRead, 1)) {
            continue;
        }
        if (r.answered) {
            sent.push_back({log.wallAtZero + r.ms, s.readings[reading].reply});
        }
        reading += reading + 1 < s.readingCount ? 1 : 0;
    }
    return sent;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: orvane-e2e-watch SCENARIO_FILE INSTRUMENT_LOG [PROCESS]\n");
        return 2;
    }
    static Scenario scenario;
    char error[256];
    if (!loadScenario(argv[1], &scenario, error, sizeof error)) {
        printf("FAIL %s\n", error);
        return 1;
    }
    const char* logPath = argv[2];
    std::string base(logPath);
    base = base.substr(0, base.size() - 4); // without ".log"
    wchar_t instrumentPath[kMaxPath];
    if (!check(waitForOnly(kSettleMs, scenario.uniq),
               "Wine's HID bus lists the instrument alone") ||
        !waitForUniq(0, scenario.uniq, instrumentPath) ||
        !check(waitUntilReportsArrive(logPath, instrumentPath, kSettleMs),
               "reports from the instrument reach this process")) {
        return 1;
    }

    // 1. The watch, another host beside it, the instrument unplugged and plugged back.
    std::string csv = base + ".watch.csv";
    DeleteFileW(wide(csv).c_str());
    PROCESS_INFORMATION watch{};
    PROCESS_INFORMATION other{};
    bool started =
        startHost(L"--watch --every 50 --count 40 --csv \"" + wide(csv) + L"\"",
                  base + ".watch.out", &watch) &&
        startHost(L"readLuminance readLuminance readLuminance readLuminance readLuminance "
                  L"readLuminance readLuminance readLuminance readLuminance readLuminance "
                  L"readLuminance readLuminance",
                  base + ".other.out", &other);
    if (!check(started, "orvane-host --watch and a second orvane-host start")) {
        return 1;
    }
    double unpluggedAt = 0;
    bool unplugged = false;
    bool plugged = false;
    int rowsAtUnplug = 0;
    for (double deadline = clockMs() + kHostLimitMs; clockMs() < deadline && !plugged;) {
        if (WaitForSingleObject(watch.hProcess, 10) == WAIT_OBJECT_0) {
            break;
        }
        int notFound = 0;
        int rows = rowsIn(csv, &notFound);
        if (!unplugged && rows >= kUnplugAtRow) {
            unpluggedAt = wallMs();
            rowsAtUnplug = rows;
            unplugged = askInstrument(logPath, kRequestUnplug);
        } else if (unplugged && notFound >= kNotFoundBeforePlug) {
            plugged = askInstrument(logPath, kRequestPlug);
        }
    }
    DWORD watchCode = finish(watch);
    DWORD otherCode = finish(other);
    check(watchCode == 0, "orvane-host --watch exits 0 (%lu)",
          static_cast<unsigned long>(watchCode));
    check(otherCode == 0, "the second orvane-host exits 0 (%lu)",
          static_cast<unsigned long>(otherCode));
    check(unplugged && plugged, "the instrument was unplugged after %d rows and plugged back",
          rowsAtUnplug);

    static InstrumentLog log;
    readInstrumentLog(logPath, &log);
    std::vector<SentReading> sent = sentReadings(scenario, log);
    bool header = false;
    std::vector<Row> rows = csvRows(readWhole(csv), &header);
    check(header && rows.size() == 40, "the CSV has its header and 40 rows (%d)", int(rows.size()));
    int firstNotFound = -1;
    int lastNotFound = -1;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        if (!row.whole) {
            check(false, "row %d is whole and its value is its reply", int(i + 1));
            continue;
        }
        if (row.value.empty()) {
            firstNotFound = firstNotFound < 0 ? int(i) : firstNotFound;
            lastNotFound = int(i);
            continue;
        }
        bool matched = false;
        for (const SentReading& s : sent) {
            matched = matched || (s.wallMs >= row.startWallMs - kClockSlackMs &&
                                  s.wallMs <= row.startWallMs + row.durationMs + kClockSlackMs &&
                                  s.reply == row.value);
        }
        check(matched, "row %d: %s, the reply the instrument sent during that call", int(i + 1),
              row.value.c_str());
    }
    int notFoundRows = 0;
    for (const Row& row : rows) {
        notFoundRows += row.whole && row.value.empty() ? 1 : 0;
    }
    check(firstNotFound >= 0 &&
              rows[size_t(firstNotFound)].startWallMs + rows[size_t(firstNotFound)].durationMs >=
                  unpluggedAt - kClockSlackMs,
          "the first not-found row ends after the unplug was asked for (row %d)",
          firstNotFound + 1);
    check(notFoundRows == lastNotFound - firstNotFound + 1 && lastNotFound + 1 < int(rows.size()),
          "the %d not-found rows are one run, with readings after it", notFoundRows);

    std::string otherOut = readWhole(base + ".other.out");
    int otherReadings = 0;
    for (size_t at = otherOut.find("readLuminance: \""); at != std::string::npos;
         at = otherOut.find("readLuminance: \"", at + 1)) {
        size_t from = at + 16;
        std::string reply = otherOut.substr(from, otherOut.find('"', from) - from);
        ++otherReadings;
        bool known = reply == kNotFound;
        for (const SentReading& s : sent) {
            known = known || s.reply == reply;
        }
        check(known, "the second host's reading %d, \"%s\", is one the instrument sent",
              otherReadings, reply.c_str());
    }
    check(otherReadings == 12, "the second host made its 12 readings (%d)", otherReadings);
    // The readings before the last, which repeats, are each sent once: no reply reached two
    // calls, in one process or across both.
    for (int k = 0; k + 1 < scenario.readingCount; ++k) {
        const char* reply = scenario.readings[k].reply;
        int taken = 0;
        for (const Row& row : rows) {
            taken += row.value == reply ? 1 : 0;
        }
        std::string quoted = std::string("readLuminance: \"") + reply + "\"";
        for (size_t at = otherOut.find(quoted); at != std::string::npos;
             at = otherOut.find(quoted, at + 1)) {
            ++taken;
        }
        check(taken <= 1, "reading %d, %s, reached at most one call (%d)", k + 1, reply, taken);
    }

    // 2. Ended with TerminateProcess mid-watch: every row whole.
    std::string killed = base + ".killed.csv";
    DeleteFileW(wide(killed).c_str());
    PROCESS_INFORMATION ended{};
    if (check(startHost(L"--watch --every 20 --csv \"" + wide(killed) + L"\"", base + ".killed.out",
                        &ended),
              "a third orvane-host --watch starts")) {
        int notFound = 0;
        for (double deadline = clockMs() + kHostLimitMs;
             clockMs() < deadline && rowsIn(killed, &notFound) < 15;) {
            Sleep(5);
        }
        TerminateProcess(ended.hProcess, 1);
        finish(ended);
        std::string data = readWhole(killed);
        std::vector<Row> left = csvRows(data, &header);
        int whole = 0;
        for (const Row& row : left) {
            whole += row.whole ? 1 : 0;
        }
        check(header && left.size() >= 15 && whole == int(left.size()) && data.size() >= 2 &&
                  data.compare(data.size() - 2, 2, "\r\n") == 0,
              "ended by TerminateProcess, its CSV's %d rows are each whole (%d)", int(left.size()),
              whole);
    }
    bool failed = anyCheckFailed();
    printf("e2e watch: %s\n", failed ? "FAILED" : "passed");
    return failed ? 1 : 0;
}
