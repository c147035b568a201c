#include "counted_heap.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

using Malloc = void* (*)(std::size_t);
using Calloc = void* (*)(std::size_t, std::size_t);
using Realloc = void* (*)(void*, std::size_t);
using Free = void (*)(void*);

// msvcrt's own, looked up once (the test program runs on msvcrt too, so it is loaded).
template <typename Function>
Function runtime(const char* name) {
    static HMODULE msvcrt = GetModuleHandleA("msvcrt.dll");
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(msvcrt, name)));
}

std::atomic<long> allocated{0};
std::atomic<long> freed{0};

void* countingMalloc(std::size_t size) {
    static Malloc real = runtime<Malloc>("malloc");
    void* block = real(size);
    allocated += block != nullptr;
    return block;
}

void* countingCalloc(std::size_t count, std::size_t size) {
    static Calloc real = runtime<Calloc>("calloc");
    void* block = real(count, size);
    allocated += block != nullptr;
    return block;
}

// realloc(null, n) allocates, realloc(p, 0) frees (msvcrt returns null then), and a resize keeps
// one block whether or not it moves.
void* countingRealloc(void* block, std::size_t size) {
    static Realloc real = runtime<Realloc>("realloc");
    void* moved = real(block, size);
    if (block == nullptr) {
        allocated += moved != nullptr;
    } else if (size == 0) {
        ++freed;
    }
    return moved;
}

void countingFree(void* block) {
    static Free real = runtime<Free>("free");
    freed += block != nullptr;
    real(block);
}

const ImportReplacement COUNTERS[] = {
    {"malloc", reinterpret_cast<void*>(&countingMalloc)},
    {"calloc", reinterpret_cast<void*>(&countingCalloc)},
    {"realloc", reinterpret_cast<void*>(&countingRealloc)},
    {"free", reinterpret_cast<void*>(&countingFree)},
};

} // namespace

bool countHeapOf(HMODULE module, Rebinding& rebinding) {
    // Only the names the module imports: a DLL that makes no use of calloc or realloc need not
    // import them, while malloc and free it must.
    const char* expected[sizeof COUNTERS / sizeof COUNTERS[0]] = {};
    std::size_t count = 0;
    bool mallocAndFree = true;
    for (const ImportReplacement& counter : COUNTERS) {
        void** slot = nullptr;
        bool imported = findImportSlots(module, counter.name, {&slot, 1}) > 0;
        if (imported) {
            expected[count++] = counter.name;
        } else if (std::strcmp(counter.name, "malloc") == 0 ||
                   std::strcmp(counter.name, "free") == 0) {
            mallocAndFree = false;
        }
    }
    if (!mallocAndFree) {
        rebinding.count = 0;
        std::snprintf(rebinding.error, sizeof rebinding.error,
                      "the module imports no malloc or no free: its heap cannot be counted");
        return false;
    }
    return rebindImports(module, {expected, count}, COUNTERS, rebinding);
}

HeapCount heapCount() {
    return {allocated.load(), freed.load()};
}

void* countingFreeAddress() {
    return reinterpret_cast<void*>(&countingFree);
}

ReleaseFunction releaseHandedOut(HMODULE module) {
    using GetXtable =
        void (*)(std::int32_t, std::int32_t, const char**, XtableRow**, ReleaseFunction*);
    auto getXtable =
        reinterpret_cast<GetXtable>(reinterpret_cast<void*>(GetProcAddress(module, "getXtable")));
    if (getXtable == nullptr) {
        return nullptr;
    }
    const char* name = nullptr;
    XtableRow* table = nullptr;
    ReleaseFunction release = nullptr;
    getXtable(0, 0, &name, &table, &release);
    return release;
}
