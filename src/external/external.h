// The library's whole boundary with its host: the exported entry point, the function table, the
// reply convention and the device-free self test.
#pragma once

#include <cstdint>

// Every host-callable function has this shape. `a` and `b` are never read. On every path the
// function stores 0 through `word5`, then 1 through `word4`, before any other work, and stores its
// reply through `reply` once, last. The reply is a heap text the host owns and releases with the
// routine getXtable hands out (null when it could not be allocated).
using XFunction = void (*)(std::int32_t a, std::int32_t b, char** reply, std::int32_t* word4,
                           std::int32_t* word5);
using ReleaseFunction = void (*)(void* reply);

// One row of the function table: five pointer-sized words, back to back.
struct XtableRow {
    const char* name;
    const char* descriptor;
    std::uintptr_t reserved3;
    XFunction function;
    std::uintptr_t reserved5;
};
static_assert(sizeof(XtableRow) == 5 * sizeof(void*), "rows are five words with no padding");

// The table: the three functions, then the terminating row (empty name and descriptor, null
// function). It lies in writable storage, filled in statically; the library never writes to it.
inline constexpr int XTABLE_ROWS = 4;
extern XtableRow Xtable[XTABLE_ROWS];

inline constexpr const char* EXTERNAL_NAME = "Brindlecot";
inline constexpr const char* TEST_REPLY = "Orvane External Successfully Integrated.";

extern "C" {
// The only export. Hands the host the external's name, the table and the release routine (the
// run-time's free); reads neither `a` nor `b`, does nothing else and cannot fail.
void getXtable(std::int32_t a, std::int32_t b, const char** nameOut, XtableRow** tableOut,
               ReleaseFunction* releaseOut);
}

// A heap copy of `text` with its NUL, or null when the allocation fails.
char* makeReply(const char* text);

// Replies "Orvane External Successfully Integrated."; touches no device.
void testExternal(std::int32_t a, std::int32_t b, char** reply, std::int32_t* word4,
                  std::int32_t* word5);

// The status words every host-callable function stores first, in this order, on every path.
inline void setStatusWords(std::int32_t* word4, std::int32_t* word5) {
    *word5 = 0;
    *word4 = 1;
}
