// The stack-wide lock that lets host threads call the services at once, and what tells threads
// apart. The one part of the stack that is written twice: the cross build of the stack runs in a
// Windows program (its own threads are Windows threads, and MinGW's win32 thread model has no
// std::mutex), the native build has the standard library's.
//
// The cross build keeps its per-thread state in the system's TLS slots, not in thread_local:
// MinGW's thread_local asks GetLastError on every access, and orvane-host --simulate --probe
// rebinds its own GetLastError to this stack, whose GetLastError would then call itself. For the
// same reason the stack calls no Windows service but those of sim::ownServices().
#include "world.h"

#if defined(_WIN32)
namespace {
SRWLOCK worldLock = SRWLOCK_INIT;
CONDITION_VARIABLE ownersChanged = CONDITION_VARIABLE_INIT;
} // namespace

namespace sim::detail {
void lockWorld() {
    ::AcquireSRWLockExclusive(&worldLock);
}
void unlockWorld() {
    ::ReleaseSRWLockExclusive(&worldLock);
}
void waitForOtherThreads() {
    ::SleepConditionVariableSRW(&ownersChanged, &worldLock, INFINITE, 0);
}
void wakeWaitingThreads() {
    ::WakeAllConditionVariable(&ownersChanged);
}

std::uintptr_t currentThread() {
    return ::GetCurrentThreadId() + std::uintptr_t{1};
}

DWORD& lastError() {
    // The slot is taken on the stack's first use (sim::reset), before anything is rebound. Each
    // thread's error lives as long as the program; the stack's threads are few.
    static const DWORD slot = ::TlsAlloc();
    auto* error = static_cast<DWORD*>(::TlsGetValue(slot));
    if (error == nullptr) {
        error = new DWORD(0);
        ::TlsSetValue(slot, error);
    }
    return *error;
}
} // namespace sim::detail

namespace sim {
std::span<const char* const> ownServices() {
    static const char* const services[] = {
        "AcquireSRWLockExclusive",
        "ReleaseSRWLockExclusive",
        "SleepConditionVariableSRW",
        "WakeAllConditionVariable",
        "GetCurrentThreadId",
        "TlsAlloc",
        "TlsGetValue",
        "TlsSetValue",
    };
    return services;
}
} // namespace sim
#else
#include <condition_variable>
#include <mutex>

namespace {
std::mutex worldMutex;
std::condition_variable ownersChanged;
} // namespace

namespace sim::detail {
void lockWorld() {
    worldMutex.lock();
}
void unlockWorld() {
    worldMutex.unlock();
}
void waitForOtherThreads() {
    // The caller holds the lock and keeps holding it afterwards; the wait only borrows it.
    std::unique_lock<std::mutex> held(worldMutex, std::adopt_lock);
    ownersChanged.wait(held);
    held.release();
}
void wakeWaitingThreads() {
    ownersChanged.notify_all();
}

std::uintptr_t currentThread() {
    // Each live thread has its own copy, so its address names the thread.
    static thread_local char marker;
    return reinterpret_cast<std::uintptr_t>(&marker);
}

DWORD& lastError() {
    static thread_local DWORD error = 0;
    return error;
}
} // namespace sim::detail
#endif

namespace sim {

void whileServicesWait(const std::function<void()>& change) {
    detail::WorldLock locked;
    change();
}

} // namespace sim
