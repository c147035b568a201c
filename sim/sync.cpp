// Locks: the in-process SRW lock and the machine's named mutexes, with other processes that hold
// a mutex on the virtual clock.
#include "world.h"

namespace {

using namespace sim;
using namespace sim::detail;

// Another process lets go of the mutex once the clock has reached the moment it was given; one
// that dies takes its handle with it.
void settleElsewhere(MutexState& mutex) {
    if (mutex.heldElsewhere && mutex.elsewhereUntil != NEVER &&
        world().now >= mutex.elsewhereUntil) {
        mutex.heldElsewhere = false;
        mutex.abandoned = mutex.diesElsewhere;
        if (mutex.diesElsewhere) {
            mutex.openElsewhere = false;
        }
    }
}

void forgetIfUnused(const Path& name) {
    auto found = world().mutexes.find(name);
    if (found != world().mutexes.end() && found->second.handles == 0 && found->second.owner == 0 &&
        !found->second.openElsewhere) {
        world().mutexes.erase(found);
    }
}

void noteOpen(LPCWSTR name, DWORD access, DWORD flags, const SECURITY_ATTRIBUTES* security) {
    world().mutexOpens.push_back({world().now, name == nullptr ? Path{} : Path{name}, access, flags,
                                  readSecurity(security)});
}

// Makes or opens the mutex `name` with `access`, as CreateMutexW and CreateMutexExW do.
HANDLE openMutex(const CallFrame& frame, const WCHAR* name, bool initialOwner, DWORD access) {
    callAt(frame).access = access;
    callAt(frame).result = 0;
    if (frame.fail) {
        failWith(frame, frame.error);
        return nullptr;
    }
    // Only what the product asks for: a named mutex, not taken at creation.
    if (name == nullptr || initialOwner) {
        failWith(frame, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Path text = name;
    auto found = world().mutexes.find(text);
    if (found != world().mutexes.end()) {
        // A mutex whose only other holder has died meanwhile went with it, abandonment and all.
        settleElsewhere(found->second);
        forgetIfUnused(text);
        found = world().mutexes.find(text);
    }
    bool existed = found != world().mutexes.end();
    if (existed && found->second.refusal != 0) {
        failWith(frame, found->second.refusal);
        return nullptr;
    }
    // The security of a mutex that exists decides; one this call makes is its own.
    if (existed && (access & ~found->second.granted) != 0) {
        failWith(frame, ERROR_ACCESS_DENIED);
        return nullptr;
    }
    MutexState& mutex = world().mutexes[text];
    ++mutex.handles;
    HANDLE handle = newHandle(HandleKind::Mutex);
    lookup(handle)->mutex = text;
    lookup(handle)->mutexAccess = access;
    // As Windows does: success either way, and the last error tells an existing mutex.
    lastError() = existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
    callAt(frame).handle = handle;
    callAt(frame).result = reinterpret_cast<std::uintptr_t>(handle);
    return handle;
}

} // namespace

namespace sim::detail {

DWORD waitForMutex(const CallFrame& frame, HANDLE object, DWORD milliseconds) {
    if ((lookup(object)->mutexAccess & SYNCHRONIZE) == 0) {
        failWith(frame, ERROR_ACCESS_DENIED);
        return WAIT_FAILED;
    }
    Path name = lookup(object)->mutex;
    Millis deadline = milliseconds == INFINITE ? FOREVER : timerExpiry(world().now + milliseconds);
    for (;;) {
        MutexState& mutex = world().mutexes[name];
        settleElsewhere(mutex);
        if (mutex.heldElsewhere) {
            Millis until = mutex.elsewhereUntil == NEVER ? FOREVER : mutex.elsewhereUntil;
            if (until <= deadline && until != FOREVER) {
                runUntil(until, [] { return false; });
                continue;
            }
            if (deadline == FOREVER) {
                recordProblem(ProblemKind::Hang,
                              "WaitForSingleObject(INFINITE) on a mutex another process never "
                              "lets go of");
                failWith(frame, HANG_ERROR);
                return WAIT_FAILED;
            }
            runUntil(deadline, [] { return false; });
            callAt(frame).result = WAIT_TIMEOUT;
            return WAIT_TIMEOUT;
        }
        std::uintptr_t self = currentThread();
        if (mutex.owner == self) {
            ++mutex.recursion;
            callAt(frame).result = WAIT_OBJECT_0;
            return WAIT_OBJECT_0;
        }
        if (mutex.owner != 0) {
            // Another thread of this process owns it: that thread runs the clock meanwhile.
            waitForOtherThreads();
            if (world().now > deadline) {
                callAt(frame).result = WAIT_TIMEOUT;
                return WAIT_TIMEOUT;
            }
            continue;
        }
        mutex.owner = self;
        mutex.recursion = 1;
        DWORD result = mutex.abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
        mutex.abandoned = false;
        callAt(frame).result = result;
        return result;
    }
}

void checkInTurn(const char* service) {
    const Path& name = world().turnGuard;
    if (name.empty()) {
        return;
    }
    auto found = world().mutexes.find(name);
    if (found == world().mutexes.end() || found->second.owner != currentThread()) {
        recordProblem(ProblemKind::OutsideTurn, std::string(service) +
                                                    " on a device by a thread that does not own "
                                                    "mutex \"" +
                                                    narrow(name) + "\"");
    }
}

void closeMutexHandle(const HandleState& handle) {
    MutexState& mutex = world().mutexes[handle.mutex];
    --mutex.handles;
    if (mutex.handles == 0 && mutex.owner == currentThread()) {
        recordProblem(ProblemKind::LockMisuse,
                      "the last handle of mutex \"" + narrow(handle.mutex) +
                          "\" was closed while this thread owns it: other processes wait for it "
                          "until the thread ends");
    }
    forgetIfUnused(handle.mutex);
}

} // namespace sim::detail

namespace sim {

const std::vector<MutexOpen>& mutexOpens() {
    return world().mutexOpens;
}

void holdMutexElsewhere(const Path& name, Millis until, bool dies) {
    MutexState& mutex = world().mutexes[name];
    mutex.heldElsewhere = true;
    mutex.elsewhereUntil = until;
    mutex.diesElsewhere = dies;
    mutex.openElsewhere = true;
}

void takeMutexNameElsewhere(const Path& name, DWORD error) {
    MutexState& mutex = world().mutexes[name];
    mutex.refusal = error;
    mutex.openElsewhere = true;
}

void limitMutexAccessElsewhere(const Path& name, DWORD granted) {
    MutexState& mutex = world().mutexes[name];
    mutex.granted = granted;
    mutex.openElsewhere = true;
}

void guardTurn(const Path& name) {
    world().turnGuard = name;
}

void giveBackMutexName(const Path& name) {
    MutexState& mutex = world().mutexes[name];
    mutex.refusal = 0;
    mutex.granted = MUTEX_ALL_ACCESS;
    if (mutex.heldElsewhere) {
        mutex.heldElsewhere = false;
        mutex.abandoned = mutex.diesElsewhere;
    }
    mutex.openElsewhere = false;
    forgetIfUnused(name);
}

} // namespace sim

void SIM_SERVICE(AcquireSRWLockExclusive)(PSRWLOCK lock) {
    WorldLock locked;
    CallFrame frame = beginCall(Service::AcquireSRWLockExclusive);
    callAt(frame).handle = lock;
    std::uintptr_t self = currentThread();
    for (;;) {
        auto owner = world().lockOwners.find(lock);
        if (owner == world().lockOwners.end()) {
            break;
        }
        if (owner->second == self) {
            recordProblem(ProblemKind::LockMisuse,
                          "AcquireSRWLockExclusive by the thread that holds the lock: it would "
                          "wait for itself for ever");
            return;
        }
        waitForOtherThreads();
    }
    world().lockOwners[lock] = self;
}

void SIM_SERVICE(ReleaseSRWLockExclusive)(PSRWLOCK lock) {
    WorldLock locked;
    CallFrame frame = beginCall(Service::ReleaseSRWLockExclusive);
    callAt(frame).handle = lock;
    auto owner = world().lockOwners.find(lock);
    if (owner == world().lockOwners.end() || owner->second != currentThread()) {
        recordProblem(ProblemKind::LockMisuse,
                      "ReleaseSRWLockExclusive by a thread that does not hold the lock");
        return;
    }
    world().lockOwners.erase(owner);
    wakeWaitingThreads();
}

// CreateMutexW asks for every right.
HANDLE SIM_SERVICE(CreateMutexW)(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCWSTR name) {
    WorldLock locked;
    CallFrame frame = beginCall(Service::CreateMutexW);
    noteOpen(name, MUTEX_ALL_ACCESS, initialOwner != FALSE ? 1u : 0u, security);
    return openMutex(frame, name, initialOwner != FALSE, MUTEX_ALL_ACCESS);
}

// The security a made mutex would carry is recorded (mutexOpens), not enforced: the shipped
// DLL's tests under Wine read it back from the system's own mutex.
HANDLE SIM_SERVICE(CreateMutexExW)(LPSECURITY_ATTRIBUTES security, LPCWSTR name, DWORD flags,
                                   DWORD access) {
    WorldLock locked;
    CallFrame frame = beginCall(Service::CreateMutexExW);
    noteOpen(name, access, flags, security);
    callAt(frame).flags = flags;
    // CREATE_MUTEX_INITIAL_OWNER.
    constexpr DWORD INITIAL_OWNER = 0x1;
    return openMutex(frame, name, (flags & INITIAL_OWNER) != 0, access);
}

BOOL SIM_SERVICE(ReleaseMutex)(HANDLE object) {
    WorldLock locked;
    CallFrame frame = beginCall(Service::ReleaseMutex);
    callAt(frame).handle = object;
    callAt(frame).result = FALSE;
    HandleState* state = lookup(object, HandleKind::Mutex);
    if (state == nullptr) {
        recordProblem(ProblemKind::BadHandle,
                      "ReleaseMutex(" + handleText(object) + "): not an open mutex");
        failWith(frame, ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((state->mutexAccess & MUTEX_MODIFY_STATE) == 0) {
        failWith(frame, ERROR_ACCESS_DENIED);
        return FALSE;
    }
    MutexState& mutex = world().mutexes[state->mutex];
    if (mutex.owner != currentThread()) {
        recordProblem(ProblemKind::LockMisuse, "ReleaseMutex by a thread that does not own it");
        failWith(frame, ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--mutex.recursion == 0) {
        mutex.owner = 0;
        wakeWaitingThreads();
    }
    if (frame.fail) {
        failWith(frame, frame.error);
        return FALSE;
    }
    callAt(frame).result = TRUE;
    return TRUE;
}
