// How the shipped Orvane.dll takes hid.dll, on the simulated stack (its imports rebound, the
// loader's included): from the system folder only, by LOAD_LIBRARY_SEARCH_SYSTEM32 or, on a
// Windows 7 that refuses that flag, by the full path GetSystemDirectoryW gives, only when that path
// and its NUL fit MAX_PATH (the simulated GetSystemDirectoryW leaves no zeros past the folder's
// NUL, so the path must end at its own); held for the search alone, let go of however the search
// ends; and a hid.dll that cannot be loaded, or lacks a function, gives the not-found reply and is
// tried again on the next call. Each case loads the DLL afresh and unloads it at the end.
#include "check.h"
#include "rebound_dll.h"
#include "scenarios.h"
#include "sim.h"

#include <io.h>
#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr const char* READING = "2.048000";

struct Case {
    const char* name;
    std::function<void()> arrange;
    // The replies of readLuminance, then lightLED, then readLuminance again.
    const char* firstReading;
    const char* led;
    const char* secondReading;
    // The loader's calls in the whole case, in order, with LoadLibraryExW's flags.
    std::vector<std::string> loaderCalls;
};

bool isLoaderCall(const sim::Call& call) {
    return call.service == sim::Service::LoadLibraryExW ||
           call.service == sim::Service::GetProcAddress ||
           call.service == sim::Service::FreeLibrary ||
           call.service == sim::Service::GetSystemDirectoryW;
}

std::string describe(const sim::Call& call) {
    std::string text = sim::serviceName(call.service);
    if (call.service == sim::Service::LoadLibraryExW) {
        text += call.flags == LOAD_LIBRARY_SEARCH_SYSTEM32 ? "(system folder)"
                : call.flags == LOAD_WITH_ALTERED_SEARCH_PATH
                    ? "(full path)"
                    : "(flags " + std::to_string(call.flags) + ")";
    }
    if (call.result == 0 && call.service != sim::Service::GetSystemDirectoryW) {
        text += " failed";
    }
    return text;
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

const std::vector<std::string> TAKEN_FROM_SYSTEM_FOLDER = {"LoadLibraryExW(system folder)",
                                                           "GetProcAddress",
                                                           "GetProcAddress",
                                                           "GetProcAddress",
                                                           "GetProcAddress",
                                                           "GetProcAddress",
                                                           "FreeLibrary"};

// The loader's calls of a call that finds the flag refused and the system folder's path too long
// for MAX_PATH: nothing is loaded.
const std::vector<std::string> PATH_TOO_LONG = {"LoadLibraryExW(system folder) failed",
                                                "GetSystemDirectoryW"};

// A system folder of `length` characters, as GetSystemDirectoryW gives it (no final backslash).
sim::Path folderOfLength(std::size_t length) {
    sim::Path folder = L"C:\\Windows\\";
    folder.append(length - folder.size(), L'd');
    return folder;
}

// "\\hid.dll" after the folder, and the NUL: the longest folder whose hid.dll path fits MAX_PATH.
constexpr std::size_t LONGEST_FOLDER = MAX_PATH - 8 - 1;

std::vector<std::string> concat(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

void runCase(const Case& item) {
    sim::reset();
    sim::attachInstrument();
    item.arrange();
    ReboundDll dll;
    if (!loadRebound("Orvane.dll", dll)) {
        return;
    }
    XFunction readLuminance = tableFunction(dll, "readLuminance");
    XFunction lightLED = tableFunction(dll, "lightLED");
    std::string first = scenarios::callTable(readLuminance, dll.release);
    std::string led = scenarios::callTable(lightLED, dll.release);
    std::string second = scenarios::callTable(readLuminance, dll.release);
    std::vector<std::string> loader;
    for (const sim::Call& call : sim::calls()) {
        if (isLoaderCall(call)) {
            loader.push_back(describe(call));
        }
    }
    bool ok = CHECK_TEXT(first.c_str(), item.firstReading);
    ok = CHECK_TEXT(led.c_str(), item.led) && ok;
    ok = CHECK_TEXT(second.c_str(), item.secondReading) && ok;
    ok = CHECK_TEXT(joined(loader).c_str(), joined(item.loaderCalls).c_str()) && ok;
    ok = CHECK_TEXT(sim::unsettled().c_str(), "") && ok;
    ok = CHECK(sim::librariesHeld() == 0) && ok;
    // Its import table goes with it; its DllMain closes its mutex handle on the stack.
    FreeLibrary(dll.module);
    ok = CHECK(sim::openMutexes() == 0) && ok;
    ok = CHECK(GetModuleHandleA("Orvane.dll") == nullptr) && ok;
    std::printf("%s %s: %s\n", ok ? "ok" : "FAILED", item.name, joined(loader).c_str());
}

// The one diagnostic line, now printed by msvcrt's own printf from the DLL: the same text, to the
// run-time's standard output (the host's, since they share msvcrt), with no line end.
void checkDiagnosticLine() {
    sim::reset();
    sim::InterfaceId instrument = sim::attachInstrument();
    sim::setWriteLatency(instrument, 1);
    sim::onRequest(instrument, 1, sim::failRead(ERROR_GEN_FAILURE, 20));
    ReboundDll dll;
    if (!loadRebound("Orvane.dll", dll)) {
        return;
    }
    std::FILE* capture = std::tmpfile();
    if (!CHECK(capture != nullptr)) {
        return;
    }
    std::fflush(stdout);
    int saved = _dup(1);
    _dup2(_fileno(capture), 1);
    std::string reading = scenarios::callTable(tableFunction(dll, "readLuminance"), dll.release);
    std::fflush(stdout);
    _dup2(saved, 1);
    _close(saved);
    char printed[64] = {};
    std::rewind(capture);
    std::size_t length = std::fread(printed, 1, sizeof(printed) - 1, capture);
    std::fclose(capture);
    bool ok = CHECK_TEXT(std::string(printed, length).c_str(), "Error: 31");
    // The failed read waits out, for 1000 ms, a reply that may still be on its way (the failure
    // may have been another request's): the retry window is then over. The next call reads.
    ok = CHECK_TEXT(reading.c_str(), scenarios::NOT_FOUND) && ok;
    std::string next = scenarios::callTable(tableFunction(dll, "readLuminance"), dll.release);
    ok = CHECK_TEXT(next.c_str(), READING) && ok;
    ok = CHECK_TEXT(sim::unsettled().c_str(), "") && ok;
    // Its import table goes with it; its DllMain closes its mutex handle on the stack.
    FreeLibrary(dll.module);
    ok = CHECK(sim::openMutexes() == 0) && ok;
    std::printf("%s the diagnostic line: \"%s\"\n", ok ? "ok" : "FAILED",
                std::string(printed, length).c_str());
}

} // namespace

int main() {
    // The same functions, from the full path after the flag was refused.
    const std::vector<std::string> fallback =
        concat({"LoadLibraryExW(system folder) failed", "GetSystemDirectoryW",
                "LoadLibraryExW(full path)"},
               {TAKEN_FROM_SYSTEM_FOLDER.begin() + 1, TAKEN_FROM_SYSTEM_FOLDER.end()});
    const Case cases[] = {
        {"hid.dll from the system folder, for the first search only", [] {}, READING,
         scenarios::LED_SUCCESS, READING, TAKEN_FROM_SYSTEM_FOLDER},
        {"a Windows 7 without LOAD_LIBRARY_SEARCH_SYSTEM32: the full path instead",
         [] { sim::refuseSystemFolderFlag(); }, READING, scenarios::LED_SUCCESS, READING, fallback},
        {"the system folder's hid.dll path and its NUL just fill MAX_PATH: loaded by it",
         [] {
             sim::refuseSystemFolderFlag();
             sim::setSystemFolder(folderOfLength(LONGEST_FOLDER));
         },
         READING, scenarios::LED_SUCCESS, READING, fallback},
        {"the path one character too long for MAX_PATH: not tried, not found",
         [] {
             sim::refuseSystemFolderFlag();
             sim::setSystemFolder(folderOfLength(LONGEST_FOLDER + 1));
         },
         scenarios::NOT_FOUND, scenarios::NOT_FOUND, scenarios::NOT_FOUND,
         concat(concat(PATH_TOO_LONG, PATH_TOO_LONG), PATH_TOO_LONG)},
        {"a system folder longer than the buffer: not tried, not found",
         [] {
             sim::refuseSystemFolderFlag();
             sim::setSystemFolder(folderOfLength(MAX_PATH + 40));
         },
         scenarios::NOT_FOUND, scenarios::NOT_FOUND, scenarios::NOT_FOUND,
         concat(concat(PATH_TOO_LONG, PATH_TOO_LONG), PATH_TOO_LONG)},
        {"the device list cannot be had: hid.dll let go of, tried again",
         [] { sim::failCall(sim::Service::SetupDiGetClassDevsW, 1); }, scenarios::NOT_FOUND,
         scenarios::LED_SUCCESS, READING,
         concat(TAKEN_FROM_SYSTEM_FOLDER, TAKEN_FROM_SYSTEM_FOLDER)},
        {"hid.dll cannot be loaded: not found, tried again on the next call",
         [] { sim::failCall(sim::Service::LoadLibraryExW, 1, ERROR_MOD_NOT_FOUND); },
         scenarios::NOT_FOUND, scenarios::LED_SUCCESS, READING,
         concat({"LoadLibraryExW(system folder) failed"}, TAKEN_FROM_SYSTEM_FOLDER)},
        {"hid.dll lacks a function: not found, let go of, tried again",
         [] { sim::failCall(sim::Service::GetProcAddress, 3, ERROR_PROC_NOT_FOUND); },
         scenarios::NOT_FOUND, scenarios::LED_SUCCESS, READING,
         concat({"LoadLibraryExW(system folder)", "GetProcAddress", "GetProcAddress",
                 "GetProcAddress failed", "FreeLibrary"},
                TAKEN_FROM_SYSTEM_FOLDER)},
    };
    for (const Case& item : cases) {
        runCase(item);
    }
    // The case that failed to load searched nothing: no enumeration began without hid.dll.
    sim::reset();
    sim::attachInstrument();
    sim::failCallsFrom(sim::Service::LoadLibraryExW, 1, ERROR_MOD_NOT_FOUND);
    ReboundDll dll;
    if (loadRebound("Orvane.dll", dll)) {
        CHECK_TEXT(scenarios::callTable(tableFunction(dll, "readLuminance"), dll.release).c_str(),
                   scenarios::NOT_FOUND);
        CHECK(sim::countOf(sim::Service::SetupDiGetClassDevsW) == 0);
        CHECK(sim::countOf(sim::Service::GetProcAddress) == 0);
        CHECK_TEXT(sim::unsettled().c_str(), "");
        FreeLibrary(dll.module);
        CHECK(sim::openMutexes() == 0);
    }
    checkDiagnosticLine();
    return finish();
}
