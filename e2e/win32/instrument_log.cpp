#include "instrument_log.h"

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

void readInstrumentLog(const char* path, InstrumentLog* out) {
    memset(out, 0, sizeof *out);
    FILE* f = fopen(path, "r");
    if (f == nullptr) {
        return;
    }
    out->readable = true;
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
        }
    }
    fclose(f);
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
