#include "external/external.h"

#include "functions/led.h"
#include "functions/luminance.h"
#include "platform/win32.h"

#include <cstring>

// constinit: the table is data the loader lays down, never built by code at load time.
constinit XtableRow Xtable[XTABLE_ROWS] = {
    {"readLuminance", "F", 0, readLuminance, 0},
    {"lightLED", "F", 0, lightLED, 0},
    {"testExternal", "F", 0, testExternal, 0},
    {"", "", 0, nullptr, 0},
};

extern "C" void getXtable(std::int32_t, std::int32_t, const char** nameOut, XtableRow** tableOut,
                          ReleaseFunction* releaseOut) {
    *nameOut = EXTERNAL_NAME;
    *tableOut = Xtable;
    // The run-time's own free, the counterpart of the malloc behind every reply.
    *releaseOut = runtimeFree();
}

char* makeReply(const char* text) {
    std::size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(heapAlloc(size));
    if (copy != nullptr) {
        std::memcpy(copy, text, size);
    }
    return copy;
}

void testExternal(std::int32_t, std::int32_t, char** reply, std::int32_t* word4,
                  std::int32_t* word5) {
    setStatusWords(word4, word5);
    *reply = makeReply(TEST_REPLY);
}
