// A host that loads and unloads its externals, as many do once per script run: 1,000 cycles of
// LoadLibrary, readLuminance, lightLED and FreeLibrary on the shipped Orvane.dll, rebound to the
// simulated stack afresh after each load (the import table is the new image's). The DLL must be
// gone after each FreeLibrary and leave nothing behind: the heap in use and the process's handle
// count after the last cycle are within a small margin of those after the first (the device
// record alone would add some 350 bytes a cycle).
//
// The host keeps setupapi.dll loaded, as a host that lists devices has it: Wine's setupapi itself
// keeps some 220 bytes each time it is loaded and freed again, which is not the DLL's to answer
// for.
#include "check.h"
#include "rebound_dll.h"
#include "scenarios.h"
#include "sim.h"

#include <windows.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int CYCLES = 1000;
// Room for the heaps' own bookkeeping to settle; a leak of the device record over 999 cycles is
// some 350 KB.
constexpr long long HEAP_MARGIN_BYTES = 16 * 1024;
constexpr long long HANDLE_MARGIN = 4;

// Bytes in use in every heap of the process, the run-time's included.
long long heapInUse() {
    HANDLE heaps[64];
    DWORD count = GetProcessHeaps(64, heaps);
    long long total = 0;
    for (DWORD i = 0; i < count && i < 64; ++i) {
        PROCESS_HEAP_ENTRY entry{};
        HeapLock(heaps[i]);
        while (HeapWalk(heaps[i], &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
                total += entry.cbData;
            }
        }
        HeapUnlock(heaps[i]);
    }
    return total;
}

// The process's handles: their count where the system reports it (Wine reports none), and the
// value the next new handle gets, which climbs as handles are left open because a new handle
// takes the lowest free slot.
long long handleCount() {
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) ? count : -1;
}
long long nextHandleValue() {
    HANDLE probe = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(probe);
    return static_cast<long long>(reinterpret_cast<std::uintptr_t>(probe));
}

// One cycle; false, with the reason printed, when it went wrong.
bool cycle(int n) {
    sim::reset();
    sim::attachInstrument();
    ReboundDll dll;
    if (!loadRebound("Orvane.dll", dll)) {
        return false;
    }
    std::string reading = scenarios::callTable(tableFunction(dll, "readLuminance"), dll.release);
    std::string led = scenarios::callTable(tableFunction(dll, "lightLED"), dll.release);
    bool ok = reading == "2.048000" && led == scenarios::LED_SUCCESS && sim::unsettled().empty();
    if (!FreeLibrary(dll.module) || GetModuleHandleA("Orvane.dll") != nullptr) {
        std::printf("FAILED cycle %d: Orvane.dll still loaded after FreeLibrary\n", n);
        return false;
    }
    if (!ok) {
        std::printf("FAILED cycle %d: \"%s\", \"%s\"; left: %s\n", n, reading.c_str(), led.c_str(),
                    sim::unsettled().c_str());
    }
    return ok;
}

} // namespace

int main() {
    if (!CHECK(LoadLibraryA("setupapi.dll") != nullptr)) {
        return finish();
    }
    long long firstHeap = 0;
    long long firstHandles = 0;
    long long firstHandleValue = 0;
    int completed = 0;
    for (int n = 1; n <= CYCLES; ++n) {
        if (!CHECK(cycle(n))) {
            break;
        }
        ++completed;
        if (n == 1) {
            firstHeap = heapInUse();
            firstHandles = handleCount();
            firstHandleValue = nextHandleValue();
        }
    }
    CHECK(completed == CYCLES);
    long long lastHeap = heapInUse();
    long long lastHandles = handleCount();
    long long lastHandleValue = nextHandleValue();
    std::printf("%d cycles: heap in use %lld bytes after the first, %lld after the last (%+lld); "
                "handle count %lld and %lld (%+lld); next handle value %lld and %lld (%+lld)\n",
                completed, firstHeap, lastHeap, lastHeap - firstHeap, firstHandles, lastHandles,
                lastHandles - firstHandles, firstHandleValue, lastHandleValue,
                lastHandleValue - firstHandleValue);
    CHECK(lastHeap - firstHeap <= HEAP_MARGIN_BYTES);
    CHECK(lastHandles - firstHandles <= HANDLE_MARGIN);
    // Handle values go up in fours.
    CHECK(lastHandleValue - firstHandleValue <= 4 * HANDLE_MARGIN);
    return finish();
}
