// The stack-wide lock that lets host threads call the services at once, and what tells threads
// apart. The one part of the stack that is written twice: the cross build of the stack runs in a
// Windows program (its own threads are Windows threads, and MinGW's win32 thread model has no
// std::mutex), the native build has the standard library's.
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
} // namespace sim::detail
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
} // namespace sim::detail
#endif

namespace sim::detail {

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

namespace sim {

void whileServicesWait(const std::function<void()>& change) {
    detail::WorldLock locked;
    change();
}

} // namespace sim
