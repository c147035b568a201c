/* A host that faults inside Orvane.dll and writes a minidump of it, as a customer's crash reporter
 * would: the release's crash-dump check reads the dump back with a debugger and the release's
 * symbols.
 *
 *   crash_host DLL DUMP   DLL: the Orvane.dll to load; DUMP: the minidump to write
 *
 * It calls getXtable, then testExternal with a word5 pointer that points nowhere, so the DLL's
 * first store faults. The unhandled-exception filter writes the dump of the faulting thread and
 * exits with CRASH_DUMP_WRITTEN, or CRASH_DUMP_FAILED when dbghelp cannot write it. Any other
 * status is a setup fault or a call that did not fault. */
#include "orvane.h"

#include <windows.h>

#include <dbghelp.h>
#include <stdio.h>
#include <string.h>

#define CRASH_DUMP_WRITTEN 42
#define CRASH_DUMP_FAILED 43

typedef BOOL(WINAPI* MiniDumpWriteDumpFunction)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                                PMINIDUMP_EXCEPTION_INFORMATION,
                                                PMINIDUMP_USER_STREAM_INFORMATION,
                                                PMINIDUMP_CALLBACK_INFORMATION);

/* Found before the fault: a filter should not have to load a library in a broken process. */
static MiniDumpWriteDumpFunction writeDump;
static const char* dumpPath;

static LONG WINAPI writeDumpAndExit(EXCEPTION_POINTERS* exception) {
    MINIDUMP_EXCEPTION_INFORMATION info;
    HANDLE file;
    BOOL written = FALSE;

    info.ThreadId = GetCurrentThreadId();
    info.ExceptionPointers = exception;
    info.ClientPointers = FALSE;
    file =
        CreateFileA(dumpPath, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file != INVALID_HANDLE_VALUE) {
        written =
            writeDump(GetCurrentProcess(), GetCurrentProcessId(), file,
                      (MINIDUMP_TYPE)(MiniDumpNormal | MiniDumpWithThreadInfo), &info, NULL, NULL);
        CloseHandle(file);
    }
    fprintf(stderr, "exception 0x%08lx at %p: %s\n",
            (unsigned long)exception->ExceptionRecord->ExceptionCode,
            exception->ExceptionRecord->ExceptionAddress,
            written ? "dump written" : "no dump written");
    fflush(stderr);
    ExitProcess(written ? CRASH_DUMP_WRITTEN : CRASH_DUMP_FAILED);
    return EXCEPTION_CONTINUE_SEARCH;
}

int main(int argc, char** argv) {
    const char* name = NULL;
    const OrvaneRow* table = NULL;
    OrvaneRelease release = NULL;
    OrvaneGetXtable getXtable;
    HMODULE dll;
    HMODULE dbghelp;
    char* reply = NULL;
    int32_t word4 = -1;
    int row;

    if (argc != 3) {
        fprintf(stderr, "usage: crash_host DLL DUMP\n");
        return 2;
    }
    dumpPath = argv[2];
    dbghelp = LoadLibraryA("dbghelp.dll");
    writeDump = dbghelp == NULL ? NULL
                                : (MiniDumpWriteDumpFunction)(void (*)(void))GetProcAddress(
                                      dbghelp, "MiniDumpWriteDump");
    if (writeDump == NULL) {
        fprintf(stderr, "no MiniDumpWriteDump in dbghelp.dll\n");
        return 1;
    }
    dll = LoadLibraryA(argv[1]);
    if (dll == NULL) {
        fprintf(stderr, "cannot load %s (error %lu)\n", argv[1], (unsigned long)GetLastError());
        return 1;
    }
    getXtable = (OrvaneGetXtable)(void (*)(void))GetProcAddress(dll, ORVANE_ENTRY_POINT);
    if (getXtable == NULL) {
        fprintf(stderr, "%s has no %s\n", argv[1], ORVANE_ENTRY_POINT);
        return 1;
    }
    getXtable(0, 0, &name, &table, &release);
    for (row = 0; table[row].name[0] != '\0'; ++row) {
        if (strcmp(table[row].name, ORVANE_TEST_EXTERNAL) == 0) {
            break;
        }
    }
    if (table[row].name[0] == '\0') {
        fprintf(stderr, "the table has no %s\n", ORVANE_TEST_EXTERNAL);
        return 1;
    }
    SetUnhandledExceptionFilter(writeDumpAndExit);
    /* word5 points into the never-mapped first page: the DLL's store through it faults. */
    table[row].function(0, 0, &reply, &word4, (int32_t*)0x10);
    fprintf(stderr, "%s did not fault\n", ORVANE_TEST_EXTERNAL);
    return 1;
}
