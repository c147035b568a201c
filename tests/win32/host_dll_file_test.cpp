// What orvane-host tells of the file --dll names before it loads it, and the system's messages as
// it shows them: every insert filled, whatever the error.
#include "check.h"
#include "dll_file.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <initializer_list>

namespace {

// Every system message, as systemMessage gives it, keeps no insert ("%1", "%2" ...) unfilled.
void checkEveryMessage() {
    int withText = 0;
    int unfilled = 0;
    for (DWORD error = 0; error < 16000; ++error) {
        char text[DLL_TEXT_SIZE];
        systemMessage(error, text, sizeof text);
        withText += text[0] != '\0';
        for (const char* at = std::strchr(text, '%'); at != nullptr;
             at = std::strchr(at + 1, '%')) {
            if (at[1] >= '0' && at[1] <= '9') {
                if (++unfilled <= 5) {
                    std::printf("  error %lu: \"%s\"\n", static_cast<unsigned long>(error), text);
                }
                break;
            }
        }
    }
    CHECK(unfilled == 0);
    // The system has words for most of them: the sweep looked at real messages.
    if (!CHECK(withText > 500)) {
        std::printf("  %d messages\n", withText);
    }
    char text[DLL_TEXT_SIZE];
    systemMessage(ERROR_BAD_EXE_FORMAT, text, sizeof text);
    if (!CHECK(std::strstr(text, "the file") != nullptr)) {
        std::printf("  193: \"%s\"\n", text);
    }
}

// A scratch folder of the test's own, with a file without an extension in it.
void checkFiles(const wchar_t* folder) {
    wchar_t bare[MAX_PATH];
    std::swprintf(bare, MAX_PATH, L"%ls\\Bare", folder);
    wchar_t named[MAX_PATH];
    std::swprintf(named, MAX_PATH, L"%ls\\Named.dll", folder);
    wchar_t missing[MAX_PATH];
    std::swprintf(missing, MAX_PATH, L"%ls\\Missing", folder);
    wchar_t noFolder[MAX_PATH];
    std::swprintf(noFolder, MAX_PATH, L"%ls\\none\\Orvane.dll", folder);
    for (const wchar_t* path : {bare, named, missing}) {
        if (path != missing) {
            HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            CHECK(file != INVALID_HANDLE_VALUE);
            CloseHandle(file);
        }
    }
    wchar_t load[DLL_PATH_SIZE];
    char why[DLL_TEXT_SIZE];
    // A name without an extension is loaded with a trailing dot, so nothing is appended to it.
    CHECK(checkDllFile(bare, load, why) && std::wcslen(load) == std::wcslen(bare) + 1 &&
          std::wcsncmp(load, bare, std::wcslen(bare)) == 0 && load[std::wcslen(bare)] == L'.');
    CHECK(checkDllFile(named, load, why) && std::wcscmp(load, named) == 0);
    CHECK(!checkDllFile(folder, load, why) && std::strstr(why, "a folder, not a DLL") == why);
    CHECK(!checkDllFile(missing, load, why) && std::strcmp(why, "not found (error 2)") == 0);
    if (!CHECK(!checkDllFile(noFolder, load, why) &&
               std::strcmp(why, "not found (error 3)") == 0)) {
        std::printf("  \"%s\"\n", why);
    }
    // Bare.dll beside it: the name given without its extension is said so.
    wchar_t withDll[MAX_PATH];
    std::swprintf(withDll, MAX_PATH, L"%ls\\Missing.dll", folder);
    HANDLE file = CreateFileW(withDll, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(file);
    CHECK(!checkDllFile(missing, load, why) &&
          std::strstr(why, "Missing.dll is there: give the name with its extension") != nullptr);
    for (const wchar_t* path : {bare, named, withDll}) {
        DeleteFileW(path);
    }
}

} // namespace

int main() {
    checkEveryMessage();
    wchar_t folder[MAX_PATH];
    DWORD length = GetTempPathW(MAX_PATH, folder);
    std::swprintf(folder + length, MAX_PATH - length, L"orvane-dll-file-%lu",
                  static_cast<unsigned long>(GetCurrentProcessId()));
    CHECK(CreateDirectoryW(folder, nullptr));
    checkFiles(folder);
    RemoveDirectoryW(folder);
    return finish();
}
