#include "instrument_log.h"

#include "../common/scenario.h"
#include "check.h"
#include "orvane_dll.h"
#include "win32_api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

} // namespace

double wallMs() {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    ULARGE_INTEGER t;
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    return double(t.QuadPart - 116444736000000000ULL) / 10000.0;
}

void readInstrumentLog(const char* path, InstrumentLog* out) {
    memset(out, 0, sizeof *out);
    FILE* f = fopen(path, "r");
    if (f == nullptr) {
        return;
    }
    out->readable = true;
    // The requests still owed a reply, oldest first: the instrument answers in order.
    static int owed[kMaxLoggedReports];
    int owedFirst = 0, owedEnd = 0;
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
        double ms = 0;
        char event[16] = {};
        int restAt = 0;
        if (sscanf(line, "%lf %15s %n", &ms, event, &restAt) < 2) {
            continue;
        }
        const char* rest = line + restAt;
        int size = 0;
        char hex[300] = {};
        int words = 2 + sscanf(rest, "%d %299s", &size, hex);
        if (strcmp(event, "clock") == 0) {
            out->wallAtZero = atof(rest);
        } else if (strcmp(event, "create") == 0) {
            if (out->creates < kMaxLoggedPlugs) {
                out->createMs[out->creates] = ms;
            }
            ++out->creates;
            owedFirst = owedEnd; // what the device before still owed, it never answered
        } else if (strcmp(event, "in") == 0) {
            if (out->replies < kMaxLoggedReports) {
                out->replyMs[out->replies] = ms;
            }
            ++out->replies;
            if (owedFirst < owedEnd) {
                LoggedReport& request = out->reports[owed[owedFirst++]];
                request.answered = true;
                request.answeredMs = ms;
            }
        } else if (strcmp(event, "hold") == 0 && owedFirst < owedEnd) {
            // The request just received waits for its own reply, out of turn.
            int request = owed[--owedEnd];
            out->reports[request].held = true;
            if (out->holds < kMaxLoggedHolds) {
                out->heldRequest[out->holds] = request;
            }
            ++out->holds;
        } else if (strcmp(event, "in-held") == 0) {
            int k = atoi(rest);
            if (out->replies < kMaxLoggedReports) {
                out->replyMs[out->replies] = ms;
            }
            ++out->replies;
            if (k >= 1 && k <= out->holds && k <= kMaxLoggedHolds) {
                LoggedReport& request = out->reports[out->heldRequest[k - 1]];
                request.answered = true;
                request.answeredMs = ms;
            }
        } else if (strcmp(event, "control") == 0) {
            ++out->requestsHeard;
        } else if (strcmp(event, "other-create") == 0) {
            ++out->others;
        } else if (strcmp(event, "other-out") == 0) {
            ++out->otherReports;
        } else if (strcmp(event, "destroy") == 0) {
            if (out->destroys < kMaxLoggedPlugs) {
                out->destroyMs[out->destroys] = ms;
            }
            ++out->destroys;
        } else if (words == 4 && strcmp(event, "out") == 0 && out->count < kMaxLoggedReports) {
            LoggedReport& r = out->reports[out->count++];
            r.ms = ms;
            r.size = size;
            for (int i = 0; i < kReportSize && hex[2 * i] != '\0' && hex[2 * i + 1] != '\0'; ++i) {
                r.bytes[i] = uint8_t(hexDigit(hex[2 * i]) * 16 + hexDigit(hex[2 * i + 1]));
            }
            r.wantsReply = size == kReportSize && (r.bytes[1] == 0xC8 || r.bytes[1] == 0xC2);
            if (r.wantsReply) {
                owed[owedEnd++] = out->count - 1;
            }
        }
    }
    fclose(f);
}

bool readLogOf(const char* path, int reports, InstrumentLog* out, double boundMs) {
    double end = clockMs() + boundMs;
    readInstrumentLog(path, out);
    while (out->count < reports) {
        if (clockMs() >= end) {
            note("the instrument's log held %d reports, not %d, after the %.0f s bound", out->count,
                 reports, boundMs / 1000.0);
            return false;
        }
        Sleep(50);
        readInstrumentLog(path, out);
    }
    return true;
}

bool askInstrument(const char* logPath, const char* word) {
    static LONG sequence = 0;
    char folder[512], file[600];
    bool ok = controlFolderOf(logPath, folder, sizeof folder);
    snprintf(file, sizeof file, "%s\\%s-%lu.%ld", folder, word, GetCurrentProcessId(),
             InterlockedIncrement(&sequence));
    HANDLE h = ok ? CreateFileA(file, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)
                  : INVALID_HANDLE_VALUE;
    ok = h != INVALID_HANDLE_VALUE;
    if (!ok) {
        return check(false, "the instrument can be asked to %s through %s (error %lu)", word, file,
                     GetLastError());
    }
    CloseHandle(h);
    if (strcmp(word, kRequestHello) != 0) {
        note("asked the instrument to %s", word);
    }
    return true;
}

bool waitUntilReportsArrive(const char* logPath, const wchar_t* path, double boundMs) {
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        note("the instrument does not open for reading (error %lu)", GetLastError());
        return false;
    }
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    double start = clockMs();
    bool got = false;
    int asked = 0;
    unsigned char buffer[kReportSize];
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD count = 0;
    bool posted =
        ReadFile(h, buffer, sizeof buffer, &count, &ov) || GetLastError() == ERROR_IO_PENDING;
    while (posted && !got && clockMs() - start < boundMs) {
        ++asked;
        if (!askInstrument(logPath, kRequestHello)) {
            break;
        }
        got = WaitForSingleObject(event, 1000) == WAIT_OBJECT_0 &&
              GetOverlappedResult(h, &ov, &count, FALSE) && memcmp(buffer + 1, "E2E HELLO", 9) == 0;
        if (!got && WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
            // Something else came: read again.
            ResetEvent(event);
            posted = ReadFile(h, buffer, sizeof buffer, &count, &ov) ||
                     GetLastError() == ERROR_IO_PENDING;
        }
    }
    if (!got) {
        CancelIo(h);
        GetOverlappedResult(h, &ov, &count, TRUE);
    }
    CloseHandle(event);
    CloseHandle(h);
    if (got) {
        note("reports from the instrument reach this process (after %.0f ms, %d hello%s)",
             clockMs() - start, asked, asked == 1 ? "" : "s");
    } else {
        note("no report from the instrument reached this process within %.0f s (%d hellos)",
             boundMs / 1000.0, asked);
    }
    return got;
}

bool unplugOneByOne(const char* logPath, const Scenario& s, const wchar_t* path) {
    constexpr int kGoneWaitMs = 30000;
    bool ok = path == nullptr ||
              (askInstrument(logPath, kRequestUnplug) && waitForRemoval(kGoneWaitMs, path));
    // The instrument made the twin first, then the decoys, and takes the last made first.
    for (int i = s.decoys; ok && i >= 1; --i) {
        char uniq[32];
        snprintf(uniq, sizeof uniq, "e2e-decoy-%d", i);
        ok = askInstrument(logPath, kRequestUnplugOther) && waitForGone(kGoneWaitMs, uniq);
    }
    if (ok && s.twinUniq[0] != '\0') {
        ok = askInstrument(logPath, kRequestUnplugOther) && waitForGone(kGoneWaitMs, s.twinUniq);
    }
    return check(ok, "the instrument and then each other device, one at a time, leave Wine's list");
}

bool isRequest(const LoggedReport& r, const uint8_t* named, int namedCount) {
    if (r.size != kReportSize || r.bytes[0] != 0) {
        return false;
    }
    for (int i = 1; i < kReportSize; ++i) {
        uint8_t expected = i <= namedCount ? named[i - 1] : 0;
        if (r.bytes[i] != expected) {
            return false;
        }
    }
    return true;
}

const char* reportText(const LoggedReport& r) {
    static char text[2 * kReportSize + 32];
    int last = 0;
    for (int i = 0; i < kReportSize; ++i) {
        if (r.bytes[i] != 0) {
            last = i;
        }
    }
    int n = snprintf(text, sizeof text, "[%d bytes] ", r.size);
    for (int i = 0; i <= last && n < int(sizeof text) - 3; ++i) {
        n += snprintf(text + n, sizeof text - n, "%02x", r.bytes[i]);
    }
    if (last + 1 < kReportSize) {
        snprintf(text + n, sizeof text - n, " then zeros");
    }
    return text;
}
