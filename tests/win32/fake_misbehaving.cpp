// An external that misbehaves in the ways orvane-host must report rather than pass on: with
// FAKE_FAULT 1 its getXtable faults; otherwise its table's functions fault, keep handles on named
// mutexes, and give texts with control characters in them. It imports every service the
// simulated stack rebinds, so that --simulate runs it, and keeps what it opens until DllMain
// releases it at unload (as Orvane.dll keeps its turn's mutex handle), unless told not to.
#include "external/external.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <setupapi.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr int FAULT = FAKE_FAULT;
constexpr int MAX_KEPT = 8;
HANDLE kept[MAX_KEPT];
int keptCount = 0;
bool keepAfterUnload = false;

void reply(char** replyOut, const char* text) {
    *replyOut = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(*replyOut, text);
}

void keepMutex(const wchar_t* name, char** replyOut) {
    HANDLE mutex = CreateMutexExW(nullptr, name, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
    if (mutex != nullptr && keptCount < MAX_KEPT) {
        kept[keptCount++] = mutex;
    }
    reply(replyOut, mutex != nullptr ? "kept" : "not opened");
}

void openTurn(std::int32_t, std::int32_t, char** replyOut, std::int32_t* word4,
              std::int32_t* word5) {
    *word4 = 1;
    *word5 = 0;
    keepMutex(L"Global\\Orvane-30E9-002B", replyOut);
}

void openOther(std::int32_t, std::int32_t, char** replyOut, std::int32_t* word4,
               std::int32_t* word5) {
    *word4 = 1;
    *word5 = 0;
    keepMutex(L"Global\\Fake-Other", replyOut);
}

void keepForGood(std::int32_t, std::int32_t, char** replyOut, std::int32_t* word4,
                 std::int32_t* word5) {
    *word4 = 1;
    *word5 = 0;
    keepAfterUnload = true;
    reply(replyOut, "kept for good");
}

void crash(std::int32_t, std::int32_t, char**, std::int32_t*, std::int32_t*) {
    *static_cast<volatile int*>(nullptr) = 1;
}

void escapes(std::int32_t, std::int32_t, char** replyOut, std::int32_t* word4,
             std::int32_t* word5) {
    *word4 = 1;
    *word5 = 0;
    reply(replyOut, "a\x1b[31mb\"c\\d\x7f\xe9");
}

XtableRow table[] = {
    {"openTurn", "F", 0, openTurn, 0},       {"openOther", "F", 0, openOther, 0},
    {"keepForGood", "F", 0, keepForGood, 0}, {"crash", "F", 0, crash, 0},
    {"escapes", "F\x1b[2J", 0, escapes, 0},  {"", "", 0, nullptr, 0},
};

} // namespace

// Every service the simulated stack replaces, imported so that the rebinding finds them all.
__attribute__((used)) void* fakeImports[] = {
    reinterpret_cast<void*>(&SetupDiGetClassDevsW),
    reinterpret_cast<void*>(&SetupDiEnumDeviceInterfaces),
    reinterpret_cast<void*>(&SetupDiGetDeviceInterfaceDetailW),
    reinterpret_cast<void*>(&SetupDiDestroyDeviceInfoList),
    reinterpret_cast<void*>(&CreateFileW),
    reinterpret_cast<void*>(&WriteFile),
    reinterpret_cast<void*>(&ReadFile),
    reinterpret_cast<void*>(&CreateEventW),
    reinterpret_cast<void*>(&WaitForSingleObject),
    reinterpret_cast<void*>(&GetOverlappedResult),
    reinterpret_cast<void*>(&CancelIo),
    reinterpret_cast<void*>(&CloseHandle),
    reinterpret_cast<void*>(&GetLastError),
    reinterpret_cast<void*>(&Sleep),
    reinterpret_cast<void*>(&GetTickCount64),
    reinterpret_cast<void*>(&AcquireSRWLockExclusive),
    reinterpret_cast<void*>(&ReleaseSRWLockExclusive),
    reinterpret_cast<void*>(&CreateMutexExW),
    reinterpret_cast<void*>(&ReleaseMutex),
    reinterpret_cast<void*>(&LoadLibraryExW),
    reinterpret_cast<void*>(&GetProcAddress),
    reinterpret_cast<void*>(&FreeLibrary),
    reinterpret_cast<void*>(&GetSystemDirectoryW),
};

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH && !keepAfterUnload) {
        for (int i = 0; i < keptCount; ++i) {
            CloseHandle(kept[i]);
        }
        keptCount = 0;
    }
    return TRUE;
}

extern "C" void getXtable(std::int32_t, std::int32_t, const char** nameOut, XtableRow** tableOut,
                          ReleaseFunction* releaseOut) {
    if constexpr (FAULT == 1) {
        *static_cast<volatile int*>(nullptr) = 1;
    }
    *nameOut = "Fake\x1b]0;title\x07";
    *tableOut = table;
    *releaseOut = &std::free;
}
