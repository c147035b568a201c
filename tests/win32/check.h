// A minimal check harness for the Windows test programs (no test framework is available to the
// cross build). Each failed check prints where it failed; finish() prints the closing summary
// line "N passed, N failed" and gives the program's exit code.
#pragma once

#include <cstdio>
#include <cstring>

namespace check_detail {
inline int passed = 0;
inline int failed = 0;
} // namespace check_detail

inline bool checkThat(bool ok, const char* what, const char* file, int line) {
    if (ok) {
        ++check_detail::passed;
    } else {
        ++check_detail::failed;
        std::printf("FAILED %s:%d: %s\n", file, line, what);
    }
    return ok;
}

inline bool checkText(const char* actual, const char* expected, const char* what, const char* file,
                      int line) {
    bool ok = actual != nullptr && std::strcmp(actual, expected) == 0;
    if (!ok) {
        std::printf("FAILED %s:%d: %s: got \"%s\", expected \"%s\"\n", file, line, what,
                    actual != nullptr ? actual : "(null)", expected);
        ++check_detail::failed;
    } else {
        ++check_detail::passed;
    }
    return ok;
}

#define CHECK(condition) checkThat((condition), #condition, __FILE__, __LINE__)
#define CHECK_TEXT(actual, expected) checkText((actual), (expected), #actual, __FILE__, __LINE__)

inline int finish() {
    std::printf("%d passed, %d failed\n", check_detail::passed, check_detail::failed);
    return check_detail::failed == 0 ? 0 : 1;
}
