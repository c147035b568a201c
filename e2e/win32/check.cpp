#include "check.h"

#include <cstdarg>
#include <cstdio>

namespace {
bool failed = false;
bool stuck = false;
} // namespace

bool check(bool ok, const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs(ok ? "ok   " : "FAIL ", stdout);
    vprintf(format, args);
    fputc('\n', stdout);
    fflush(stdout);
    va_end(args);
    if (!ok) {
        failed = true;
    }
    return ok;
}

void note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("     ", stdout);
    vprintf(format, args);
    fputc('\n', stdout);
    fflush(stdout);
    va_end(args);
}

bool anyCheckFailed() {
    return failed;
}

void busStuck(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("STUCK ", stdout);
    vprintf(format, args);
    fputc('\n', stdout);
    fflush(stdout);
    va_end(args);
    stuck = true;
}

bool busWasStuck() {
    return stuck;
}
