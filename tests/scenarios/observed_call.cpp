#include "observed_call.h"

#include <cstring>
#include <vector>

namespace scenarios {

namespace {
// A slot value no function would store, so an unwritten slot shows.
char junk = '?';
} // namespace

ObservedCall observeCall(XFunction function) {
    ObservedCall call{};
    std::size_t firstCall = sim::calls().size();
    std::size_t problemsBefore = sim::problems().size();
    int releasesBefore = sim::counters().heapReleases;
    char* reply = &junk;
    call.word4 = 0x5A5A5A5A;
    call.word5 = 0x5A5A5A5A;
    call.began = sim::now();
    function(0, 0, &reply, &call.word4, &call.word5);
    call.took = sim::now() - call.began;
    call.replyWritten = reply != &junk;
    call.reply = call.replyWritten ? reply : nullptr;
    call.problemsAdded = sim::problems().size() - problemsBefore;
    const std::vector<sim::Call>& log = sim::calls();
    for (std::size_t i = firstCall; i < log.size(); ++i) {
        if (log[i].service == sim::Service::HeapAlloc) {
            ++call.allocationsMade;
            call.lastAllocationFailed = log[i].result == 0;
            call.allocationsSucceeded += !call.lastAllocationFailed;
        }
    }
    call.blocksReleased = sim::counters().heapReleases - releasesBefore;
    return call;
}

std::string callTable(XFunction function, ReleaseFunction release) {
    char* reply = nullptr;
    std::int32_t word4 = 0;
    std::int32_t word5 = 0;
    function(0, 0, &reply, &word4, &word5);
    std::string text = reply != nullptr ? reply : "(null)";
    release(reply);
    if (word4 != 1 || word5 != 0) {
        text += " (status words wrong)";
    }
    return text;
}

XFunction functionNamed(const XtableRow* table, const char* name) {
    for (const XtableRow* row = table; row->name[0] != '\0'; ++row) {
        if (std::strcmp(row->name, name) == 0) {
            return row->function;
        }
    }
    return nullptr;
}

} // namespace scenarios
