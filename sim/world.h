// The simulated world's state and the helpers the service files share. Internal to sim/.
#pragma once

#include "sim.h"

#include <deque>
#include <map>
#include <optional>

namespace sim::detail {

// NTSTATUS values Windows leaves in OVERLAPPED::Internal.
inline constexpr ULONG_PTR STATUS_PENDING_VALUE = 0x103;
inline constexpr ULONG_PTR STATUS_SUCCESS_VALUE = 0;
inline constexpr ULONG_PTR STATUS_CANCELLED_VALUE = 0xC0000120;
inline constexpr ULONG_PTR STATUS_FAILED_VALUE = 0xC0000001;

// A wait without a bound: runUntil does not move the clock there.
inline constexpr Millis FOREVER = ~Millis{0};
// The error a call returns instead of hanging (besides recording the hang).
inline constexpr DWORD HANG_ERROR = ERROR_GEN_FAILURE;

// Windows HID keeps this many input reports per handle; older ones are dropped.
inline constexpr std::size_t INPUT_QUEUE_LIMIT = 32;

// What a read handle receives: a report, or a read failure in its place.
struct Delivery {
    bool isError;
    DWORD error;
    Report report;
};

struct InterfaceState {
    InterfaceSpec spec;
    bool plugged = true;
    int generation = 0; // bumped on every unplug; handles of an older generation are dead
    std::map<int, Behaviour> byRequest;
    std::map<std::uint8_t, Behaviour> byCommand;
    Behaviour fallback;
    Millis writeLatencyMs = 0;
    Millis readHandOverMs = 0;
    Millis writeHandOverMs = 0;
    int requests = 0;
    int reportsTaken = 0;
    int unplugAfterReport = 0; // 0: none
    std::vector<ReceivedReport> received;
};

enum class HandleKind { File, Event, DeviceSet, Mutex };

struct FileState {
    InterfaceId device;
    int generation;
    DWORD access;
    DWORD share;
    bool overlapped;
    std::deque<Delivery> input;
};

struct EventState {
    bool manualReset;
    bool signalled;
};

struct DeviceSetState {
    std::vector<InterfaceId> members;
    std::vector<Path> paths; // as they were when the set was made
};

struct HandleState {
    HandleKind kind;
    FileState file{};
    EventState event{};
    DeviceSetState set{};
    Path mutex{};          // the named mutex a Mutex handle opens ...
    DWORD mutexAccess = 0; // ... and the rights it was opened with
};

// A named mutex of the machine (sync.cpp). It lives while this process has a handle to it or
// another process has one.
struct MutexState {
    int handles = 0;          // this process's open handles to it
    std::uintptr_t owner = 0; // the thread of this process that owns it (currentThread()), or 0
    int recursion = 0;
    bool heldElsewhere = false; // another process owns it ...
    Millis elsewhereUntil = 0;  // ... until the clock reaches this (NEVER: for good)
    bool diesElsewhere = false; // ... and then ends holding it instead of releasing it
    bool abandoned = false;     // its last owner ended holding it: the next wait is told so
    bool openElsewhere = false; // another process has a handle to it, for the rest of the world
    DWORD refusal = 0; // CreateMutexW's and CreateMutexExW's error for this name (taken), or 0
    DWORD granted = MUTEX_ALL_ACCESS; // the rights its security grants this process
};

struct Transfer {
    int id;
    HANDLE file;
    InterfaceId device;
    bool isRead;
    OVERLAPPED* overlapped;
    HANDLE event;
    std::uint8_t* buffer;
    DWORD size;
    bool completed = false;
    bool cancelRequested = false;
    bool taken = false;    // a report reached it and is being handed over: no cancel stops it now
    bool released = false; // its event was closed: its memory may be gone
    DWORD error = 0;
    DWORD count = 0;
    // A write: the report and when it completes (never, for a stall).
    Report report{};
    std::optional<Millis> completesAt;
    Behaviour behaviour{};
};

// Things the clock makes happen.
// HandOverRead hands a taken transfer's completion to its caller: a read's report, or a write's
// completion (with no error).
// RequestElsewhere: another process's request (delivery.report) reaches the instrument, which
// does `behaviour` with it.
enum class HappeningKind { Deliver, CompleteWrite, HandOverRead, Unplug, RequestElsewhere };
struct Happening {
    Millis at;
    std::uint64_t order; // ties keep their scheduling order
    HappeningKind kind;
    InterfaceId device;
    Delivery delivery;
    int transfer;
    Behaviour behaviour;
};

struct FaultRule {
    bool anyService; // counts failable calls of every service
    Service service;
    int from;
    int to; // inclusive; INT_MAX for "from k on"
    DWORD error;
};

struct World {
    Millis now = 0;
    bool windowsTimer = false; // useWindowsTimer's: the tick and timed waits move in steps
    std::vector<InterfaceState> interfaces;
    std::vector<InterfaceId> order; // enumeration order
    std::map<std::uintptr_t, HandleState> handles;
    std::uintptr_t nextHandle = 0x1000;
    std::vector<Transfer> transfers;
    int nextTransfer = 1;
    std::vector<Happening> happenings;
    std::uint64_t nextOrder = 0;
    std::vector<Call> calls;
    std::vector<Problem> problems;
    std::map<Service, int> callCounts;
    Counters counters{};
    std::vector<FaultRule> faults;
    std::vector<int> heapFailures;
    std::map<Path, MutexState> mutexes;
    std::vector<MutexOpen> mutexOpens;
    Path turnGuard;                                      // guardTurn's mutex, or empty
    std::map<const void*, std::uintptr_t> lockOwners;    // SRW locks held now, by their owner
    std::map<std::uintptr_t, InterfaceId> preparsedData; // HidD_GetPreparsedData's, not yet freed
    int libraryHolds = 0;                                // on the simulated hid.dll (cross build)
    bool systemFolderFlagRefused = false; // as a Windows 7 without LOAD_LIBRARY_SEARCH_SYSTEM32
    Path systemFolder;                    // set by setSystemFolder; empty: SIMULATED_SYSTEM_FOLDER
};

World& world();

// The stack-wide lock (threads.cpp). Every service holds it for its whole call, so that host
// threads may call at once; a service that must wait for another thread's lock or mutex lets go
// of it while it waits (waitForOtherThreads). The control side of sim.h does not take it: see
// whileServicesWait.
void lockWorld();
void unlockWorld();
struct WorldLock {
    WorldLock() { lockWorld(); }
    ~WorldLock() { unlockWorld(); }
    WorldLock(const WorldLock&) = delete;
    WorldLock& operator=(const WorldLock&) = delete;
};
// With the world locked: lets go of it until another thread releases a lock or mutex (or a
// spurious wake-up), then takes it again.
void waitForOtherThreads();
// Wakes the threads in waitForOtherThreads; called with the world locked.
void wakeWaitingThreads();
// The calling thread, as owners of locks and mutexes are told apart; never 0.
std::uintptr_t currentThread();
// The calling thread's last error (per thread, as on Windows).
DWORD& lastError();

// Handles
HANDLE newHandle(HandleKind kind);
HandleState* lookup(HANDLE handle);
HandleState* lookup(HANDLE handle, HandleKind kind);
InterfaceState* interfaceOf(InterfaceId id);
// A file handle whose interface is plugged in and of the handle's generation.
bool connected(const FileState& file);
void setEvent(HANDLE event);

// The call log: begin a call (counting it and consulting the fault injector), then finish it.
// `injected` is set when this call is to fail, with the error to give.
struct CallFrame {
    std::size_t index;
    bool fail;
    DWORD error;
};
CallFrame beginCall(Service service);
Call& callAt(const CallFrame& frame);
// Sets the last error to `error` and records it as the call's.
void failWith(const CallFrame& frame, DWORD error);
void recordProblem(ProblemKind kind, std::string what);
// A handle's value as problems name it.
std::string handleText(HANDLE handle);
// How a query of a device handle (HidD_GetAttributes, HidD_GetPreparsedData) starts, with the call
// begun: records `device` as the call's handle, then fails the call as the fault injector says,
// or with ERROR_INVALID_HANDLE and a bad-handle problem when `device` is not an open device
// handle, or with ERROR_DEVICE_NOT_CONNECTED when its interface is gone. Returns the handle's
// file, with the call's device recorded, or null with the call failed.
FileState* queriedDevice(const CallFrame& frame, HANDLE device);

// Named mutexes (sync.cpp): the waits and closes that WaitForSingleObject and CloseHandle leave
// to them, with the call already begun.
DWORD waitForMutex(const CallFrame& frame, HANDLE object, DWORD milliseconds);
// What a mutex's security attributes hold (security.cpp).
DescriptorSeen readSecurity(const SECURITY_ATTRIBUTES* security);
void closeMutexHandle(const HandleState& handle);
// Records an OutsideTurn problem when guardTurn named a mutex this thread does not own.
void checkInTurn(const char* service);

// Transfers
Transfer* findTransfer(int id);
Transfer* pendingTransferFor(const OVERLAPPED* overlapped);
void completeTransfer(Transfer& transfer, DWORD error, DWORD count);
// Completes cancelled transfers (on a wait or when time passes), all or those signalling `event`.
void finishCancellations(HANDLE event = nullptr);

// The instrument: a write reached it (returns the behaviour chosen), it took a report.
Behaviour requestArrives(InterfaceId id, const Report& report);
void reportTaken(InterfaceId id, const Report& report, const Behaviour& behaviour);
void deliver(InterfaceId id, const Delivery& delivery);
// deliver() `delayMs` from now (at once for 0).
void deliverAfter(InterfaceId id, const Delivery& delivery, Millis delayMs);
void unplugNow(InterfaceId id);

// The clock
void schedule(Happening happening);
// When a timed wait or Sleep due at `due` ends: then, or with the Windows timer, at its first
// interrupt at or after `due`.
Millis timerExpiry(Millis due);
// What GetTickCount64 gives now.
Millis tickCount();
// Runs happenings due up to `target` in time order and moves the clock there; stops early, with
// the clock at that happening's time, as soon as `done` holds. Returns whether `done` held.
template <typename Done>
bool runUntil(Millis target, Done done);
bool runOne(Millis target); // internal step: runs the earliest happening due by target
std::optional<Millis> nextHappeningTime();

template <typename Done>
bool runUntil(Millis target, Done done) {
    finishCancellations();
    if (done()) {
        return true;
    }
    while (runOne(target)) {
        if (done()) {
            return true;
        }
    }
    if (target != FOREVER && world().now < target) {
        world().now = target;
    }
    return done();
}

} // namespace sim::detail
