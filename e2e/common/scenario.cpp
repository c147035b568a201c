#include "scenario.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void setDefaults(Scenario* s) {
    memset(s, 0, sizeof *s);
    s->instrument = true;
    snprintf(s->uniq, sizeof s->uniq, "e2e-1");
    snprintf(s->serial, sizeof s->serial, "%-32s", "E2E-00000001");
    snprintf(s->name, sizeof s->name, "%-32s", "Orvane e2e instrument");
    s->readings[0] = Reading{1000, 0, {0x0200, 0x0200, 0x0200, 0x0200, 0x0200}, "2.048000"};
    s->readingCount = 1;
    s->mute = Mute::none;
    s->slowMs = kReplyLatencyMs;
    s->calls = 40;
    s->processes = 1;
}

// Copies `text` into `dst` as exactly `size - 1` characters, space-padded, then a NUL.
void setBlockText(char* dst, size_t size, const char* text) {
    snprintf(dst, size, "%-*.*s", int(size - 1), int(size - 1), text);
}

bool parseInt(const char* word, long min, long max, int base, long* out) {
    if (word == nullptr) {
        return false;
    }
    char* end = nullptr;
    long v = strtol(word, &end, base);
    if (*word == '\0' || *end != '\0' || v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// Parses the words of a `reading` line after the keyword.
bool parseReading(char* rest, Reading* r) {
    char* w[8] = {};
    for (char*& word : w) {
        word = strtok(rest, " \t");
        rest = nullptr;
    }
    long v = 0;
    if (!parseInt(w[0], INT32_MIN, INT32_MAX, 10, &v)) {
        return false;
    }
    r->slope = int32_t(v);
    if (!parseInt(w[1], INT32_MIN, INT32_MAX, 10, &v)) {
        return false;
    }
    r->offset = int32_t(v);
    for (int i = 0; i < 5; ++i) {
        if (!parseInt(w[2 + i], 0, 0xFFFF, 16, &v)) {
            return false;
        }
        r->samples[i] = uint16_t(v);
    }
    if (w[7] == nullptr || strlen(w[7]) >= sizeof r->reply) {
        return false;
    }
    snprintf(r->reply, sizeof r->reply, "%s", w[7]);
    return true;
}

// Applies one line; returns false when the line is not understood.
bool applyLine(Scenario* s, char* line, bool* sawReading) {
    char* key = strtok(line, " \t");
    if (key == nullptr) {
        return true; // blank line
    }
    char* rest = strtok(nullptr, "");
    while (rest != nullptr && (*rest == ' ' || *rest == '\t')) {
        ++rest;
    }
    long v = 0;
    if (strcmp(key, "check") == 0 && rest != nullptr) {
        snprintf(s->check, sizeof s->check, "%s", strtok(rest, " \t"));
    } else if (strcmp(key, "instrument") == 0 && rest != nullptr && strcmp(rest, "none") == 0) {
        s->instrument = false;
    } else if (strcmp(key, "uniq") == 0 && rest != nullptr) {
        snprintf(s->uniq, sizeof s->uniq, "%s", rest);
    } else if (strcmp(key, "serial") == 0 && rest != nullptr) {
        setBlockText(s->serial, sizeof s->serial, rest);
    } else if (strcmp(key, "name") == 0 && rest != nullptr) {
        setBlockText(s->name, sizeof s->name, rest);
    } else if (strcmp(key, "reading") == 0 && rest != nullptr) {
        if (!*sawReading) {
            s->readingCount = 0; // the file's readings replace the default one
            *sawReading = true;
        }
        if (s->readingCount == kMaxReadings || !parseReading(rest, &s->readings[s->readingCount])) {
            return false;
        }
        ++s->readingCount;
    } else if (strcmp(key, "mute") == 0 && rest != nullptr) {
        if (strcmp(rest, "all") == 0) {
            s->mute = Mute::all;
        } else if (strcmp(rest, "sample") == 0) {
            s->mute = Mute::sample;
        } else {
            return false;
        }
    } else if (strcmp(key, "slow") == 0 && parseInt(rest, 0, 60000, 10, &v)) {
        s->slowMs = int(v);
    } else if (strcmp(key, "unplug-after") == 0 && rest != nullptr) {
        char* count = strtok(rest, " \t");
        char* ms = strtok(nullptr, " \t");
        if (!parseInt(count, 1, 1000000, 10, &v)) {
            return false;
        }
        s->unplugAfter = int(v);
        if (ms != nullptr) {
            if (!parseInt(ms, 0, 600000, 10, &v)) {
                return false;
            }
            s->unplugDelayMs = int(v);
        }
    } else if (strcmp(key, "replug-as") == 0 && rest != nullptr) {
        snprintf(s->replugUniq, sizeof s->replugUniq, "%s", rest);
    } else if (strcmp(key, "unplugged-at-start") == 0 && rest == nullptr) {
        s->unpluggedAtStart = true;
    } else if (strcmp(key, "decoys") == 0 && parseInt(rest, 0, kMaxDecoys, 10, &v)) {
        s->decoys = int(v);
    } else if (strcmp(key, "twin") == 0 && rest != nullptr) {
        char* uniq = strtok(rest, " \t");
        char* bytes = strtok(nullptr, " \t");
        if (uniq == nullptr || !parseInt(bytes, 1, 64, 10, &v)) {
            return false;
        }
        snprintf(s->twinUniq, sizeof s->twinUniq, "%s", uniq);
        s->twinBytes = int(v);
    } else if (strcmp(key, "replug-every") == 0 && rest != nullptr) {
        char* count = strtok(rest, " \t");
        char* ms = strtok(nullptr, " \t");
        if (!parseInt(count, 1, 1000000, 10, &v)) {
            return false;
        }
        s->replugEvery = int(v);
        if (!parseInt(ms, 0, 600000, 10, &v)) {
            return false;
        }
        s->replugEveryDownMs = int(v);
    } else if (strcmp(key, "calls") == 0 && parseInt(rest, 1, kMaxCalls, 10, &v)) {
        s->calls = int(v);
    } else if (strcmp(key, "processes") == 0 && parseInt(rest, 1, 8, 10, &v)) {
        s->processes = int(v);
    } else if (strcmp(key, "held") == 0 && rest != nullptr) {
        char* count = strtok(rest, " \t");
        char* ms = strtok(nullptr, " \t");
        if (!parseInt(count, 1, kMaxCalls, 10, &v)) {
            return false;
        }
        s->heldReplies = int(v);
        if (!parseInt(ms, 0, 60000, 10, &v)) {
            return false;
        }
        s->heldMs = int(v);
    } else if (strcmp(key, "mixed-builds") == 0 && rest == nullptr) {
        s->mixedBuilds = true;
    } else {
        return false;
    }
    return true;
}

} // namespace

bool controlFolderOf(const char* logPath, char* out, size_t size) {
    const char* slash = strrchr(logPath, '/');
    const char* backslash = strrchr(logPath, '\\');
    if (slash == nullptr || (backslash != nullptr && backslash > slash)) {
        slash = backslash;
    }
    int folder = slash != nullptr ? int(slash - logPath) + 1 : 0;
    int n = snprintf(out, size, "%.*scontrol-%s", folder, logPath, logPath + folder);
    return n > 0 && size_t(n) < size;
}

bool loadScenario(const char* path, Scenario* out, char* error, size_t errorSize) {
    setDefaults(out);
    FILE* f = fopen(path, "r");
    if (f == nullptr) {
        snprintf(error, errorSize, "%s: cannot open", path);
        return false;
    }
    char line[512];
    int number = 0;
    bool sawReading = false;
    bool ok = true;
    while (ok && fgets(line, sizeof line, f) != nullptr) {
        ++number;
        line[strcspn(line, "#\r\n")] = '\0';
        // Blanks before a comment are not part of the setting.
        for (size_t n = strlen(line); n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t'); --n) {
            line[n - 1] = '\0';
        }
        char copy[512];
        snprintf(copy, sizeof copy, "%s", line);
        if (!applyLine(out, line, &sawReading)) {
            snprintf(error, errorSize, "%s:%d: not understood: %s", path, number, copy);
            ok = false;
        }
    }
    fclose(f);
    if (ok && out->check[0] == '\0') {
        snprintf(error, errorSize, "%s: no check line", path);
        ok = false;
    }
    return ok;
}
