// The fault injector's rules. beginCall (calls.cpp) consults them on every call.
#include "world.h"

#include <climits>

namespace sim {

using namespace detail;

void failCall(Service service, int k, DWORD error) {
    world().faults.push_back(FaultRule{false, service, k, k, error});
}

void failCallsFrom(Service service, int k, DWORD error) {
    world().faults.push_back(FaultRule{false, service, k, INT_MAX, error});
}

void failPlatformCall(int k, DWORD error) {
    world().faults.push_back(FaultRule{true, Service::CreateFileW, k, k, error});
}

void failHeapAlloc(int k) {
    failCall(Service::HeapAlloc, k, ERROR_NOT_ENOUGH_MEMORY);
}

} // namespace sim
