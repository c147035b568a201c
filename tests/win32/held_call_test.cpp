// The device calls of one process's threads, one at a time, on the shipped Orvane.dll rebound to
// the simulated stack: a call is held inside its turn (its first CreateFileW waits for this
// program's word), and a second thread's call waits for it, then has its own turn; testExternal
// takes no turn and returns meanwhile. Then a thread is ended with TerminateThread inside a call:
// it never releases the process's lock, and every later device call of the process waits for
// ever, as Windows' documentation of TerminateThread warns of any lock a thread holds. The program
// cannot end such a wait: once it has seen it, it ends itself with TerminateProcess.
//
// A check that a call still waits is a check on the order of events, not on speed: the call is
// given 2 s to come back and must not have come back by then. Every other wait is a bound on a
// hang. Prints the closing "N passed, N failed" line.
//
//   orvane_held_call_test [--dll PATH]
#include "check.h"
#include "rebound_dll.h"
#include "sim.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* READING = "2.048000";
constexpr const char* LED_SUCCESS = "Success writing LED to device.";
constexpr const char* TEST_TEXT = "Orvane External Successfully Integrated.";
// Long enough for a call that is not held to come back on any machine: the calls here are
// microseconds on the virtual clock.
constexpr DWORD STILL_WAITING_MS = 2000;
// A bound on a hang, below the test's own CTest timeout.
constexpr DWORD HANG_BOUND_MS = 60000;

using CreateFileFunction = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD,
                                           DWORD, HANDLE);

// The simulated stack's own CreateFileW, and the hold put on the next call of it.
CreateFileFunction simulatedCreateFile = nullptr;
std::atomic<bool> holdNextOpen{false};
HANDLE heldInside = nullptr; // set when a call is held inside its turn
HANDLE letGo = nullptr;      // set to let the held call go on

HANDLE WINAPI heldCreateFile(LPCWSTR path, DWORD access, DWORD share,
                             LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                             HANDLE templateFile) {
    if (holdNextOpen.exchange(false)) {
        SetEvent(heldInside);
        WaitForSingleObject(letGo, INFINITE);
    }
    return simulatedCreateFile(path, access, share, security, disposition, flags, templateFile);
}

struct Caller {
    const ReboundDll* dll;
    const char* function;
    std::string reply;
};

DWORD WINAPI callThread(LPVOID argument) {
    Caller& caller = *static_cast<Caller*>(argument);
    caller.reply =
        scenarios::callTable(tableFunction(*caller.dll, caller.function), caller.dll->release);
    return 0;
}

HANDLE startCall(Caller& caller) {
    HANDLE thread = CreateThread(nullptr, 0, callThread, &caller, 0, nullptr);
    CHECK(thread != nullptr);
    return thread;
}

// Ends the program where a wait has hung: the threads in it cannot be waited for.
[[noreturn]] void endHere(const char* what) {
    std::printf("%s did not happen within %lu s\n", what, HANG_BOUND_MS / 1000);
    CHECK(false);
    finish();
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 1);
    ExitProcess(1);
}

// A call held inside its turn; another thread's call waits for it, then has its own.
void callsTakeTurns(const ReboundDll& dll) {
    std::printf("-- a call held inside its turn, another thread's call behind it\n");
    sim::attachInstrument();
    holdNextOpen = true;
    Caller first{&dll, "readLuminance", ""};
    HANDLE firstThread = startCall(first);
    if (WaitForSingleObject(heldInside, HANG_BOUND_MS) != WAIT_OBJECT_0) {
        endHere("the first call's open");
    }
    Caller second{&dll, "lightLED", ""};
    HANDLE secondThread = startCall(second);
    // The second call waits while the first holds the turn.
    CHECK(WaitForSingleObject(secondThread, STILL_WAITING_MS) == WAIT_TIMEOUT);
    CHECK(sim::countOf(sim::Service::WriteFile) == 0);
    CHECK_TEXT(scenarios::callTable(tableFunction(dll, "testExternal"), dll.release).c_str(),
               TEST_TEXT);
    SetEvent(letGo);
    HANDLE both[] = {firstThread, secondThread};
    if (WaitForMultipleObjects(2, both, TRUE, HANG_BOUND_MS) != WAIT_OBJECT_0) {
        endHere("the two calls' end");
    }
    CHECK_TEXT(first.reply.c_str(), READING);
    CHECK_TEXT(second.reply.c_str(), LED_SUCCESS);
    CHECK(sim::problems().empty());
    std::printf("   first \"%s\", second \"%s\"\n", first.reply.c_str(), second.reply.c_str());
    CloseHandle(firstThread);
    CloseHandle(secondThread);
    ResetEvent(letGo);
    ResetEvent(heldInside);
}

// A thread ended inside a call: the process's next call waits for ever.
void anEndedThreadKeepsTheTurn(const ReboundDll& dll) {
    std::printf("-- a thread ended with TerminateThread inside a call\n");
    holdNextOpen = true;
    Caller ended{&dll, "lightLED", ""};
    HANDLE endedThread = startCall(ended);
    if (WaitForSingleObject(heldInside, HANG_BOUND_MS) != WAIT_OBJECT_0) {
        endHere("the call's open");
    }
    CHECK(TerminateThread(endedThread, 1));
    CHECK(WaitForSingleObject(endedThread, HANG_BOUND_MS) == WAIT_OBJECT_0);
    // Its handle stays open, so that no later thread can be given its id.
    Caller next{&dll, "readLuminance", ""};
    HANDLE nextThread = startCall(next);
    bool waits = WaitForSingleObject(nextThread, STILL_WAITING_MS) == WAIT_TIMEOUT;
    CHECK(waits);
    CHECK_TEXT(scenarios::callTable(tableFunction(dll, "testExternal"), dll.release).c_str(),
               TEST_TEXT);
    std::printf("   the next call %s\n",
                waits ? "still waits" : ("came back: \"" + next.reply + "\"").c_str());
}

} // namespace

int main(int argc, char** argv) {
    const char* path = argc == 3 && std::strcmp(argv[1], "--dll") == 0 ? argv[2] : "Orvane.dll";
    heldInside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    letGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    sim::reset();
    std::vector<ImportReplacement> services = simulatedServices();
    for (ImportReplacement& service : services) {
        if (std::strcmp(service.name, "CreateFileW") == 0) {
            simulatedCreateFile = reinterpret_cast<CreateFileFunction>(service.address);
            service.address = reinterpret_cast<void*>(heldCreateFile);
        }
    }
    ReboundDll dll;
    if (!CHECK(simulatedCreateFile != nullptr) || !loadRebound(path, dll, services)) {
        return finish();
    }
    callsTakeTurns(dll);
    anEndedThreadKeepsTheTurn(dll);
    // A thread still waits in the DLL: the process cannot unload it or return from main.
    int status = finish();
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    return status;
}
