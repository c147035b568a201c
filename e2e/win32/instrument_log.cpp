#include "instrument_log.h"

#include "judgement.h"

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

namespace {

// The digest of a logged report's bytes, given in hex.
uint32_t digestOfHex(const char* hex) {
    uint8_t payload[kReportSize - 1] = {};
    for (int i = 0; i < kReportSize - 1 && hex[2 * i] != '\0' && hex[2 * i + 1] != '\0'; ++i) {
        payload[i] = uint8_t(hexDigit(hex[2 * i]) * 16 + hexDigit(hex[2 * i + 1]));
    }
    return reportDigest(payload);
}

void noteReply(InstrumentLog* out, double ms, uint32_t digest) {
    if (out->replies < kMaxLoggedReports) {
        out->replyMs[out->replies] = ms;
        out->replyDigest[out->replies] = digest;
    }
    ++out->replies;
}

void answer(InstrumentLog* out, LoggedReport& request, double ms) {
    request.answered = true;
    request.answeredMs = ms;
    request.replyIndex = out->replies - 1 < kMaxLoggedReports ? out->replies - 1 : -1;
}

} // namespace

void parseInstrumentLog(const char* text, InstrumentLog* out) {
    memset(out, 0, sizeof *out);
    out->readable = true;
    // The requests still owed a reply, oldest first: the instrument answers in order.
    static int owed[kMaxLoggedReports];
    int owedFirst = 0, owedEnd = 0;
    static const uint8_t kHello[kReportSize - 1] = {'E', '2', 'E', ' ', 'H', 'E', 'L', 'L', 'O'};
    char line[512];
    const char* next = text;
    while (*next != '\0') {
        const char* end = strchr(next, '\n');
        size_t length = end != nullptr ? size_t(end - next) : strlen(next);
        size_t kept = length < sizeof line - 1 ? length : sizeof line - 1;
        memcpy(line, next, kept);
        line[kept] = '\0';
        next += length + (end != nullptr ? 1 : 0);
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
        } else if (strcmp(event, "hello") == 0) {
            noteReply(out, ms, reportDigest(kHello));
        } else if (strcmp(event, "in") == 0) {
            noteReply(out, ms, digestOfHex(hex));
            if (owedFirst < owedEnd) {
                answer(out, out->reports[owed[owedFirst++]], ms);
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
            int k = 0, bytes = 0;
            char heldHex[300] = {};
            sscanf(rest, "%d %d %299s", &k, &bytes, heldHex);
            noteReply(out, ms, digestOfHex(heldHex));
            if (k >= 1 && k <= out->holds && k <= kMaxLoggedHolds) {
                answer(out, out->reports[out->heldRequest[k - 1]], ms);
            }
        } else if (strcmp(event, "control") == 0) {
            ++out->requestsHeard;
        } else if (strcmp(event, "other-create") == 0) {
            ++out->others;
        } else if (strcmp(event, "other-destroy") == 0) {
            ++out->otherDestroys;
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
            r.replyIndex = -1;
            for (int i = 0; i < kReportSize && hex[2 * i] != '\0' && hex[2 * i + 1] != '\0'; ++i) {
                r.bytes[i] = uint8_t(hexDigit(hex[2 * i]) * 16 + hexDigit(hex[2 * i + 1]));
            }
            r.wantsReply = size == kReportSize && (r.bytes[1] == 0xC8 || r.bytes[1] == 0xC2);
            if (r.wantsReply) {
                owed[owedEnd++] = out->count - 1;
            }
        }
    }
}

void readInstrumentLog(const char* path, InstrumentLog* out) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        memset(out, 0, sizeof *out);
        return;
    }
    // The log is read whole; it grows while the instrument runs, so what was there is taken.
    size_t capacity = 1 << 16, used = 0;
    char* text = static_cast<char*>(malloc(capacity));
    size_t got = 0;
    while (text != nullptr && (got = fread(text + used, 1, capacity - used - 1, f)) > 0) {
        used += got;
        if (capacity - used - 1 == 0) {
            char* bigger = static_cast<char*>(realloc(text, capacity * 2));
            if (bigger == nullptr) {
                break;
            }
            text = bigger;
            capacity *= 2;
        }
    }
    fclose(f);
    if (text == nullptr) {
        memset(out, 0, sizeof *out);
        return;
    }
    text[used] = '\0';
    // A line still being written is left for the next read.
    char* lastEnd = strrchr(text, '\n');
    if (lastEnd != nullptr) {
        lastEnd[1] = '\0';
    } else {
        text[0] = '\0';
    }
    parseInstrumentLog(text, out);
    free(text);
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
    const char* left = "the instrument";
    char uniq[32] = "";
    int others = 0; // other devices asked to go
    bool ok = path == nullptr ||
              (askInstrument(logPath, kRequestUnplug) && waitForRemoval(kGoneWaitMs, path));
    // The instrument made the twin first, then the decoys, and takes the last made first.
    for (int i = s.decoys; ok && i >= 1; --i) {
        snprintf(uniq, sizeof uniq, "e2e-decoy-%d", i);
        left = uniq;
        ++others;
        ok = askInstrument(logPath, kRequestUnplugOther) && waitForGone(kGoneWaitMs, uniq);
    }
    if (ok && s.twinUniq[0] != '\0') {
        snprintf(uniq, sizeof uniq, "%s", s.twinUniq);
        left = uniq;
        ++others;
        ok = askInstrument(logPath, kRequestUnplugOther) && waitForGone(kGoneWaitMs, s.twinUniq);
    }
    if (ok) {
        return check(true, "the instrument and then each other device, one at a time, leave "
                           "Wine's list");
    }
    // Still listed: did the instrument take it away? Then it is Wine's bus that kept it.
    InstrumentLog* log = new InstrumentLog;
    readInstrumentLog(logPath, log);
    bool destroyed = left == uniq ? log->otherDestroys >= others : log->destroys >= log->creates;
    if (destroyed) {
        busStuck("Wine's HID bus still lists %s %d s after the instrument took it away (its log: "
                 "%d of %d other devices taken away, %d of %d of its own): the bus takes no "
                 "device off its list now, nor brings a new one's reports; a fresh Wine session "
                 "comes before the next scenario",
                 left, kGoneWaitMs / 1000, log->otherDestroys, log->others, log->destroys,
                 log->creates);
    } else {
        check(false,
              "the instrument and then each other device, one at a time, leave Wine's "
              "list (%s was not taken away by the instrument)",
              left);
    }
    delete log;
    return false;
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
