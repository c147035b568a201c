// One host call made the way the checks need it: the slots filled with junk, so that what the
// function writes shows, and what the call did to the stack, the clock and the heap measured
// around it.
#pragma once

#include "external/external.h"
#include "sim.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace scenarios {

struct ObservedCall {
    char* reply;       // as the function stored it; the caller releases it
    bool replyWritten; // false when the slot still holds the junk it was given
    std::int32_t word4;
    std::int32_t word5;
    sim::Millis began; // on the virtual clock
    sim::Millis took;
    std::size_t problemsAdded; // problems the stack recorded during the call
    // The allocations of the call (the native build's heapAlloc; none are seen on Windows).
    int allocationsMade;
    int allocationsSucceeded;
    bool lastAllocationFailed; // the reply is always a call's last allocation
    int blocksReleased;
};

// Calls `function` with junk in every slot and measures it. Never releases the reply.
ObservedCall observeCall(XFunction function);

// Calls `function` as a host does and releases the reply with `release`: its text ("(null)" for
// none), with " (status words wrong)" after it unless the call wrote word4 1 and word5 0.
std::string callTable(XFunction function, ReleaseFunction release);

// The function the table `table` gives for `name`, or null.
XFunction functionNamed(const XtableRow* table, const char* name);

} // namespace scenarios
