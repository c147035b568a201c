/* A host of Orvane.dll in plain C (it compiles as C++ too), written against include/orvane.h and
 * nothing else: it loads the DLL, calls every function of its table once, says what each reply is
 * and releases every reply before it unloads the DLL. HOST-CONTRACT.txt, "A host in C", builds it
 * with MinGW-w64's gcc and g++ and with Visual C++, for either DLL.
 *
 *   host_example [PATH]   PATH: the DLL to load (default Orvane.dll, found as a host finds it)
 *
 * Exit status 0 when every function replied as the contract says, 1 otherwise. */
#include "orvane.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

/* The table's end is the row with an empty name; a table longer than this has none. */
#define MAX_ROWS 64

/* Whether a reply is a reading's text: an optional '-', digits, a point and six decimals, as the
 * contract says. Checked by hand rather than with strtod, which takes the host's locale: under a
 * locale with a decimal comma it would stop at the point and call a good reading bad. */
static int isReading(const char* reply) {
    const char* at = reply;
    int decimals = 0;
    if (*at == '-') {
        ++at;
    }
    if (*at < '0' || *at > '9') {
        return 0;
    }
    while (*at >= '0' && *at <= '9') {
        ++at;
    }
    if (*at != '.') {
        return 0;
    }
    for (++at; *at >= '0' && *at <= '9'; ++at) {
        ++decimals;
    }
    return *at == '\0' && decimals == 6;
}

/* What a reply is, by its text; null when it is none of the texts the contract allows. */
static const char* replyKind(const char* function, const char* reply) {
    if (reply == NULL) {
        return NULL;
    }
    if (strcmp(reply, ORVANE_REPLY_NOT_FOUND) == 0 && strcmp(function, ORVANE_TEST_EXTERNAL) != 0) {
        return "not found";
    }
    if (strcmp(function, ORVANE_LIGHT_LED) == 0 && strcmp(reply, ORVANE_REPLY_LED_WRITTEN) == 0) {
        return "LED written";
    }
    if (strcmp(function, ORVANE_TEST_EXTERNAL) == 0 &&
        strcmp(reply, ORVANE_REPLY_TEST_EXTERNAL) == 0) {
        return "loaded and callable";
    }
    if (strcmp(function, ORVANE_READ_LUMINANCE) == 0 &&
        strlen(reply) <= ORVANE_READING_MAX_LENGTH && isReading(reply)) {
        return "a reading";
    }
    return NULL;
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "Orvane.dll";
    const char* name = NULL;
    const OrvaneRow* table = NULL;
    OrvaneRelease release = NULL;
    OrvaneGetXtable getXtable;
    HMODULE dll;
    int row;
    int called = 0;
    int failed = 0;

    dll = LoadLibraryA(path);
    if (dll == NULL) {
        printf("cannot load %s (error %lu)\n", path, (unsigned long)GetLastError());
        return 1;
    }
    /* FARPROC to getXtable's type through void (*)(void), which GCC and clang take as the generic
     * function pointer: the direct cast warns under -Wextra (-Wcast-function-type), as the two
     * types' parameters and return type differ. */
    getXtable = (OrvaneGetXtable)(void (*)(void))GetProcAddress(dll, ORVANE_ENTRY_POINT);
    if (getXtable == NULL) {
        printf("%s has no %s\n", path, ORVANE_ENTRY_POINT);
        FreeLibrary(dll);
        return 1;
    }
    getXtable(0, 0, &name, &table, &release);
    if (name == NULL || table == NULL || release == NULL) {
        printf("getXtable left a slot null\n");
        FreeLibrary(dll);
        return 1;
    }
    printf("external \"%s\", orvane.h %s\n", name, ORVANE_VERSION);
    for (row = 0; row < MAX_ROWS && table[row].name != NULL && table[row].name[0] != '\0'; ++row) {
        char* reply = NULL;
        int32_t word4 = -1;
        int32_t word5 = -1;
        const char* kind;
        table[row].function(0, 0, &reply, &word4, &word5);
        kind = replyKind(table[row].name, reply);
        printf("%s: %s (word4 %ld, word5 %ld)\n", table[row].name,
               kind != NULL ? kind : "UNEXPECTED", (long)word4, (long)word5);
        if (kind == NULL || word4 != ORVANE_WORD4 || word5 != ORVANE_WORD5) {
            printf("  reply \"%s\"\n", reply != NULL ? reply : "(null)");
            ++failed;
        }
        release(reply);
        ++called;
    }
    if (row == MAX_ROWS || called != 3 || strcmp(name, ORVANE_EXTERNAL_NAME) != 0) {
        printf("the table does not hold the three functions of %s\n", ORVANE_EXTERNAL_NAME);
        ++failed;
    }
    /* Every reply is released by now, so the DLL can go. */
    FreeLibrary(dll);
    printf(failed == 0 ? "every reply as the contract says, every reply released\n" : "FAILED\n");
    return failed == 0 ? 0 : 1;
}
