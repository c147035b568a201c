// The performance counter on the virtual clock: a microsecond count, so that what a caller times
// is exactly how long the simulated stack made it wait. Only orvane-host's --probe reads it.
#include "world.h"

namespace {

constexpr LONGLONG COUNTS_PER_SECOND = 1000000;
constexpr LONGLONG COUNTS_PER_MILLISECOND = COUNTS_PER_SECOND / 1000;

} // namespace

BOOL SIM_SERVICE(QueryPerformanceCounter)(LARGE_INTEGER* count) {
    using namespace sim::detail;
    WorldLock locked;
    CallFrame frame = beginCall(sim::Service::QueryPerformanceCounter);
    count->QuadPart = static_cast<LONGLONG>(world().now) * COUNTS_PER_MILLISECOND;
    callAt(frame).result = static_cast<std::uint64_t>(count->QuadPart);
    return TRUE;
}

BOOL SIM_SERVICE(QueryPerformanceFrequency)(LARGE_INTEGER* frequency) {
    using namespace sim::detail;
    WorldLock locked;
    CallFrame frame = beginCall(sim::Service::QueryPerformanceFrequency);
    frequency->QuadPart = COUNTS_PER_SECOND;
    callAt(frame).result = static_cast<std::uint64_t>(COUNTS_PER_SECOND);
    return TRUE;
}
