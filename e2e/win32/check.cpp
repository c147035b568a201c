#include "check.h"

#include <cstdarg>
#include <cstdio>

namespace {
bool failed = false;
}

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
