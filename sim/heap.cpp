// The native build's run-time heap: malloc and free, with allocations that fail on demand.
#include "world.h"

#include <cstdlib>

void* heapAlloc(std::size_t size) {
    sim::detail::WorldLock locked;
    sim::detail::CallFrame frame = sim::detail::beginCall(sim::Service::HeapAlloc);
    ++sim::detail::world().counters.heapAllocations;
    sim::detail::callAt(frame).size = static_cast<DWORD>(size);
    if (frame.fail) {
        sim::detail::callAt(frame).error = frame.error;
        return nullptr;
    }
    void* block = std::malloc(size);
    sim::detail::callAt(frame).result = reinterpret_cast<std::uintptr_t>(block);
    return block;
}

void heapFree(void* block) {
    sim::detail::WorldLock locked;
    if (block != nullptr) {
        ++sim::detail::world().counters.heapReleases;
    }
    std::free(block);
}
