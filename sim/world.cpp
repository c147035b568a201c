// The world itself, its handles, and reset().
#include "world.h"

namespace sim::detail {

World& world() {
    static World theWorld;
    return theWorld;
}

HANDLE newHandle(HandleKind kind) {
    World& w = world();
    // Handles are never reused within a world, so a stale one is always recognised as such.
    std::uintptr_t value = w.nextHandle;
    w.nextHandle += 4;
    HandleState state{};
    state.kind = kind;
    w.handles[value] = state;
    return reinterpret_cast<HANDLE>(value);
}

HandleState* lookup(HANDLE handle) {
    auto found = world().handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == world().handles.end()) {
        return nullptr;
    }
    return &found->second;
}

HandleState* lookup(HANDLE handle, HandleKind kind) {
    HandleState* state = lookup(handle);
    return state != nullptr && state->kind == kind ? state : nullptr;
}

InterfaceState* interfaceOf(InterfaceId id) {
    World& w = world();
    if (id < 0 || static_cast<std::size_t>(id) >= w.interfaces.size()) {
        return nullptr;
    }
    return &w.interfaces[static_cast<std::size_t>(id)];
}

bool connected(const FileState& file) {
    InterfaceState* device = interfaceOf(file.device);
    return device != nullptr && device->plugged && device->generation == file.generation;
}

void setEvent(HANDLE event) {
    if (HandleState* state = lookup(event, HandleKind::Event)) {
        state->event.signalled = true;
    }
}

void recordProblem(ProblemKind kind, std::string what) {
    world().problems.push_back(Problem{kind, world().now, std::move(what)});
}

} // namespace sim::detail

namespace sim {

using namespace detail;

void reset() {
    // The process lives on through a reset: its handles on named mutexes stay open, each on a
    // mutex of the new world that nothing else holds.
    World fresh{};
    for (const auto& [value, state] : world().handles) {
        if (state.kind == HandleKind::Mutex) {
            fresh.handles[value] = state;
            ++fresh.mutexes[state.mutex].handles;
        }
    }
    fresh.nextHandle = world().nextHandle; // handle values are never given out twice
    world() = std::move(fresh);
    lastError() = 0;
}

int openFiles() {
    int count = 0;
    for (const auto& [value, state] : world().handles) {
        count += state.kind == HandleKind::File;
    }
    return count;
}

int openEvents() {
    int count = 0;
    for (const auto& [value, state] : world().handles) {
        count += state.kind == HandleKind::Event;
    }
    return count;
}

int openDeviceSets() {
    int count = 0;
    for (const auto& [value, state] : world().handles) {
        count += state.kind == HandleKind::DeviceSet;
    }
    return count;
}

int openMutexes() {
    int count = 0;
    for (const auto& [value, state] : world().handles) {
        count += state.kind == HandleKind::Mutex;
    }
    return count;
}

int mutexesKept() {
    int count = 0;
    for (const auto& [name, mutex] : world().mutexes) {
        count += mutex.handles > 0;
    }
    return count;
}

int mutexHandlesOn(const Path& name) {
    auto found = world().mutexes.find(name);
    return found != world().mutexes.end() ? found->second.handles : 0;
}

int openHandles() {
    return openFiles() + openEvents() + openDeviceSets() + openMutexes() - mutexesKept();
}

int locksHeld() {
    int count = static_cast<int>(world().lockOwners.size());
    for (const auto& [name, mutex] : world().mutexes) {
        count += mutex.owner != 0;
    }
    return count;
}

int pendingTransfers() {
    int count = 0;
    for (const Transfer& transfer : world().transfers) {
        count += !transfer.completed;
    }
    return count;
}

Counters counters() {
    return world().counters;
}

const std::vector<Problem>& problems() {
    return world().problems;
}

bool hangRecorded() {
    for (const Problem& problem : world().problems) {
        if (problem.kind == ProblemKind::Hang) {
            return true;
        }
    }
    return false;
}

std::string problemsText() {
    static const char* const kinds[] = {"hang",
                                        "event closed while pending",
                                        "handle closed while pending",
                                        "late completion",
                                        "OVERLAPPED reused",
                                        "bad handle",
                                        "lock misuse",
                                        "unsafe load",
                                        "outside the turn"};
    std::string text;
    for (const Problem& problem : world().problems) {
        text += "  at " + std::to_string(problem.at) + " ms, " +
                kinds[static_cast<int>(problem.kind)] + ": " + problem.what + "\n";
    }
    return text;
}

std::string unsettled() {
    std::string text;
    if (openHandles() != 0) {
        text += std::to_string(openFiles()) + " device handles, " + std::to_string(openEvents()) +
                " events, " + std::to_string(openDeviceSets()) + " device sets, " +
                std::to_string(openMutexes()) + " mutex handles open (on " +
                std::to_string(mutexesKept()) + " mutexes)\n";
    }
    if (openPreparsedData() != 0) {
        text += std::to_string(openPreparsedData()) + " preparsed data not freed\n";
    }
    if (locksHeld() != 0) {
        text += std::to_string(locksHeld()) + " locks or mutexes held\n";
    }
    if (pendingTransfers() != 0) {
        text += std::to_string(pendingTransfers()) + " transfers pending\n";
    }
    if (world().libraryHolds != 0) {
        text += std::to_string(world().libraryHolds) + " holds on hid.dll\n";
    }
    return text + problemsText();
}

} // namespace sim

DWORD SIM_SERVICE(GetLastError)() {
    sim::detail::WorldLock locked;
    sim::detail::CallFrame frame = sim::detail::beginCall(sim::Service::GetLastError);
    DWORD error = sim::detail::lastError();
    sim::detail::callAt(frame).result = error;
    return error;
}

void SIM_SERVICE(SetLastError)(DWORD error) {
    sim::detail::WorldLock locked;
    sim::detail::beginCall(sim::Service::SetLastError);
    sim::detail::lastError() = error;
}
