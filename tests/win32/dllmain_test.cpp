// The shipped DLL's entry point and the device record it keeps between calls. The record goes back
// to the heap when the host unloads the DLL (DLL_PROCESS_DETACH with a null reserved argument, as
// FreeLibrary sends it) and at no other notification: not on a thread's start or end, and above
// all not at process exit (DLL_PROCESS_DETACH with a non-null one), where the other threads were
// stopped wherever they were, inside the heap perhaps, so a heap call could hang or corrupt it.
//
// First the entry point itself, called with each notification while the DLL holds its record; the
// DLL's heap is counted through its own imports. Then a real exit: this program runs itself as a
// child that keeps a record and calls ExitProcess, and the child's DLL must call free no more.
#include "check.h"
#include "counted_heap.h"
#include "rebound_dll.h"
#include "scenarios.h"
#include "sim.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* READING = "2.048000";
constexpr const char* CHILD_ARGUMENT = "--exit-holding-the-record";
constexpr const char* CHILD_READY = "the child holds the record and exits";
constexpr const char* FREED_AT_EXIT = "the DLL called free at process exit";
constexpr DWORD CHILD_BOUND_MS = 60000;

using EntryPoint = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

// The DLL's entry point, from its own header, as the loader calls it.
EntryPoint entryPointOf(HMODULE module) {
    auto* base = reinterpret_cast<unsigned char*>(module);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return reinterpret_cast<EntryPoint>(
        reinterpret_cast<void*>(base + nt->OptionalHeader.AddressOfEntryPoint));
}

struct Notification {
    const char* name;
    DWORD reason;
    LPVOID reserved;
    bool recordFreed;
};

// Windows passes a non-null reserved argument with DLL_PROCESS_DETACH at process exit.
LPVOID const PROCESS_EXIT = reinterpret_cast<LPVOID>(1);

const Notification NOTIFICATIONS[] = {
    {"the host unloads the DLL (DLL_PROCESS_DETACH, reserved null)", DLL_PROCESS_DETACH, nullptr,
     true},
    {"process exit (DLL_PROCESS_DETACH, reserved non-null)", DLL_PROCESS_DETACH, PROCESS_EXIT,
     false},
    {"a thread starts (DLL_THREAD_ATTACH)", DLL_THREAD_ATTACH, nullptr, false},
    {"a thread ends (DLL_THREAD_DETACH)", DLL_THREAD_DETACH, nullptr, false},
};

// One notification sent to a DLL that holds its record; then FreeLibrary, after which nothing of
// the DLL's is left on the heap either way.
void checkNotification(const Notification& item) {
    sim::reset();
    sim::attachInstrument();
    long heldBefore = heapBlocksHeld();
    ReboundDll dll;
    if (!loadRebound("Orvane.dll", dll)) {
        return;
    }
    Rebinding heapRebinding{};
    if (!CHECK(countHeapOf(dll.module, heapRebinding))) {
        std::printf("cannot count the heap of Orvane.dll: %s\n", heapRebinding.error);
        FreeLibrary(dll.module);
        return;
    }
    dll.release = releaseHandedOut(dll.module);
    bool ok = CHECK_TEXT(
        scenarios::callTable(tableFunction(dll, "readLuminance"), dll.release).c_str(), READING);
    // The reply was released: the one block left is the record.
    ok = CHECK(heapBlocksHeld() - heldBefore == 1) && ok;
    ok = CHECK(entryPointOf(dll.module)(dll.module, item.reason, item.reserved) == TRUE) && ok;
    long heldAfter = heapBlocksHeld() - heldBefore;
    ok = CHECK(heldAfter == (item.recordFreed ? 0 : 1)) && ok;
    ok = CHECK_TEXT(sim::unsettled().c_str(), "") && ok;
    // The import table goes with the image, so the counting free stays in place through the
    // unload and sees the record's release.
    ok = CHECK(FreeLibrary(dll.module)) && ok;
    ok = CHECK(GetModuleHandleA("Orvane.dll") == nullptr) && ok;
    ok = CHECK(heapBlocksHeld() - heldBefore == 0) && ok;
    std::printf("%s %s: %ld block(s) held after it\n", ok ? "ok" : "FAILED", item.name, heldAfter);
}

// The child's side: the DLL's free is watched, the record kept, and the process ends.
volatile LONG exiting = 0;

void writeLine(const char* text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)),
              &written, nullptr);
}

// Stands in for the DLL's free. At exit it only reports: the block is not handed on, as a heap
// call there is the very fault looked for.
void watchedFree(void* block) {
    static auto* real = reinterpret_cast<void (*)(void*)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("msvcrt.dll"), "free")));
    if (exiting != 0) {
        if (block != nullptr) {
            writeLine(FREED_AT_EXIT);
            writeLine("\n");
        }
        return;
    }
    real(block);
}

int exitHoldingTheRecord() {
    sim::reset();
    sim::attachInstrument();
    ReboundDll dll;
    if (!loadRebound("Orvane.dll", dll)) {
        return finish();
    }
    const char* const watched[] = {"free"};
    const ImportReplacement replacement[] = {{"free", reinterpret_cast<void*>(&watchedFree)}};
    Rebinding freeRebinding{};
    if (!CHECK(rebindImports(dll.module, watched, replacement, freeRebinding))) {
        std::printf("cannot watch the DLL's free: %s\n", freeRebinding.error);
        return finish();
    }
    if (!CHECK_TEXT(scenarios::callTable(tableFunction(dll, "readLuminance"), dll.release).c_str(),
                    READING)) {
        return finish();
    }
    std::printf("%s\n", CHILD_READY);
    std::fflush(stdout);
    exiting = 1;
    // The loader now tells every DLL the process is exiting (DLL_PROCESS_DETACH, reserved
    // non-null), the record's holder among them.
    ExitProcess(0);
}

// Runs this program as the child and reads what it printed; false, with the reason printed, when
// it could not be run or did not end within the bound.
bool runChild(std::string& output, DWORD& exitCode) {
    char program[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, program, MAX_PATH);
    if (!CHECK(length > 0 && length < MAX_PATH)) {
        return false;
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CHECK(CreatePipe(&readEnd, &writeEnd, &inheritable, 0))) {
        return false;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string commandLine = std::string("\"") + program + "\" " + CHILD_ARGUMENT;
    PROCESS_INFORMATION child{};
    bool started = CHECK(CreateProcessA(program, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &child));
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        return false;
    }
    // The child writes a few short lines, far less than the pipe holds, so it never waits for
    // this side to read.
    bool ended = WaitForSingleObject(child.hProcess, CHILD_BOUND_MS) == WAIT_OBJECT_0;
    if (!ended) {
        std::printf("FAILED: the child did not exit within %lu s (a hang at process exit)\n",
                    CHILD_BOUND_MS / 1000);
        TerminateProcess(child.hProcess, 99);
        WaitForSingleObject(child.hProcess, CHILD_BOUND_MS);
    }
    char buffer[512];
    DWORD read = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        output.append(buffer, read);
    }
    GetExitCodeProcess(child.hProcess, &exitCode);
    CloseHandle(readEnd);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return CHECK(ended);
}

void checkProcessExit() {
    std::string output;
    DWORD exitCode = 0;
    if (!runChild(output, exitCode)) {
        return;
    }
    bool ok = CHECK(output.find(CHILD_READY) != std::string::npos);
    ok = CHECK(output.find(FREED_AT_EXIT) == std::string::npos) && ok;
    ok = CHECK(exitCode == 0) && ok;
    if (!ok) {
        std::printf("the child printed (exit code %lu):\n%s", exitCode, output.c_str());
    }
    std::printf("%s a real process exit with the record held: no free from the DLL\n",
                ok ? "ok" : "FAILED");
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], CHILD_ARGUMENT) == 0) {
        return exitHoldingTheRecord();
    }
    for (const Notification& item : NOTIFICATIONS) {
        checkNotification(item);
    }
    checkProcessExit();
    return finish();
}
