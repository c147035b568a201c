// The virtual clock and what it makes happen: replies produced, writes completed, unplugs.
#include "world.h"

#include <algorithm>
#include <limits>

namespace sim::detail {

void schedule(Happening happening) {
    happening.order = world().nextOrder++;
    world().happenings.push_back(happening);
}

// Windows' default timer interrupts every 15.625 ms (64 a second): the k-th at k * 125 / 8 ms.
// The clock runs in whole milliseconds, so an interrupt counts from the millisecond it falls in.
constexpr Millis TIMER_NUMERATOR = 125;
constexpr Millis TIMER_DENOMINATOR = 8;

Millis timerExpiry(Millis due) {
    if (!world().windowsTimer || due == FOREVER) {
        return due;
    }
    Millis k = (due * TIMER_DENOMINATOR + TIMER_NUMERATOR - 1) / TIMER_NUMERATOR;
    return (k * TIMER_NUMERATOR + TIMER_DENOMINATOR - 1) / TIMER_DENOMINATOR;
}

// The tick count: the time of the last interrupt, in whole milliseconds, as GetTickCount64 gives.
Millis tickCount() {
    Millis now = world().now;
    if (!world().windowsTimer) {
        return now;
    }
    Millis k = now * TIMER_DENOMINATOR / TIMER_NUMERATOR;
    return k * TIMER_NUMERATOR / TIMER_DENOMINATOR;
}

std::optional<Millis> nextHappeningTime() {
    std::optional<Millis> earliest;
    for (const Happening& happening : world().happenings) {
        if (!earliest || happening.at < *earliest) {
            earliest = happening.at;
        }
    }
    return earliest;
}

bool runOne(Millis target) {
    World& w = world();
    auto earliest = std::min_element(w.happenings.begin(), w.happenings.end(),
                                     [](const Happening& a, const Happening& b) {
                                         return a.at != b.at ? a.at < b.at : a.order < b.order;
                                     });
    if (earliest == w.happenings.end() || earliest->at > target) {
        return false;
    }
    Happening happening = *earliest;
    w.happenings.erase(earliest);
    w.now = std::max(w.now, happening.at);
    switch (happening.kind) {
    case HappeningKind::Deliver:
        deliver(happening.device, happening.delivery);
        break;
    case HappeningKind::CompleteWrite:
        if (Transfer* transfer = findTransfer(happening.transfer);
            transfer && !transfer->completed &&
            transfer->behaviour.response == Response::FailWrite) {
            // Taken as it was made; only its failure is left to report.
            completeTransfer(
                *transfer,
                transfer->behaviour.error != 0 ? transfer->behaviour.error : ERROR_GEN_FAILURE, 0);
        } else if (Transfer* transfer = findTransfer(happening.transfer);
                   transfer && !transfer->completed) {
            Millis handOver = interfaceOf(transfer->device)->writeHandOverMs;
            if (handOver != 0) {
                // Taken by the device now; its caller hears of it later.
                transfer->taken = true;
                Happening handing{};
                handing.at = w.now + handOver;
                handing.kind = HappeningKind::HandOverRead;
                handing.device = transfer->device;
                handing.transfer = transfer->id;
                schedule(handing);
            } else {
                completeTransfer(*transfer, 0, transfer->size);
            }
            reportTaken(transfer->device, transfer->report, transfer->behaviour);
        }
        break;
    case HappeningKind::HandOverRead:
        if (Transfer* transfer = findTransfer(happening.transfer);
            transfer && !transfer->completed) {
            completeTransfer(*transfer, happening.delivery.isError ? happening.delivery.error : 0,
                             happening.delivery.isError ? 0 : REPORT_SIZE);
        }
        break;
    case HappeningKind::Unplug:
        unplugNow(happening.device);
        break;
    case HappeningKind::RequestElsewhere:
        reportTaken(happening.device, happening.delivery.report, happening.behaviour);
        break;
    }
    return true;
}

} // namespace sim::detail

namespace sim {

using namespace detail;

Millis now() {
    return world().now;
}

void advance(Millis ms) {
    runUntil(world().now + ms, [] { return false; });
}

void useWindowsTimer(bool on) {
    world().windowsTimer = on;
}

bool windowsTimer() {
    return world().windowsTimer;
}

Millis tickCountNow() {
    return detail::tickCount();
}

} // namespace sim

void SIM_SERVICE(Sleep)(DWORD milliseconds) {
    sim::detail::WorldLock locked;
    using namespace sim::detail;
    CallFrame frame = beginCall(sim::Service::Sleep);
    callAt(frame).milliseconds = milliseconds;
    if (milliseconds == INFINITE) {
        recordProblem(sim::ProblemKind::Hang, "Sleep(INFINITE)");
        return;
    }
    runUntil(timerExpiry(world().now + milliseconds), [] { return false; });
}

ULONGLONG SIM_SERVICE(GetTickCount64)() {
    sim::detail::WorldLock locked;
    using namespace sim::detail;
    CallFrame frame = beginCall(sim::Service::GetTickCount64);
    sim::Millis tick = tickCount();
    callAt(frame).result = tick;
    return tick;
}
