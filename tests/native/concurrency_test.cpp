// Host threads calling at once, while the instrument answers, goes mute, and is unplugged and
// plugged back. The device functions take turns, so every reply is one a lone caller could have
// had, and a call made while the instrument answered throughout is right. Run under
// ThreadSanitizer too (the tsan preset), where any unguarded touch of shared state is reported.
#include "device/device_record.h"
#include "external/external.h"
#include "functions/device_call.h"
#include "functions/device_turn.h"
#include "functions/led.h"
#include "observed_call.h"
#include "scenarios.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int DEVICE_THREADS = 4;
constexpr int CALLS_PER_THREAD = 150;
// The world changes every this many device calls.
constexpr int CALLS_PER_CHANGE = 8;
// How long the host threads may take to end: a bound on a hang (a call that never returns, a lock
// never released), not on speed. The run takes milliseconds, a few seconds under
// ThreadSanitizer on a busy machine; the bound stays below the test's CTest timeout, so that a
// hang is reported with what the threads were doing.
constexpr std::chrono::seconds THREADS_END_BOUND{60};
constexpr const char* READING = "2.048000";

enum class State { Answering, Mute, Unplugged };

// What the world is now; changed only while no service runs.
struct Shared {
    std::atomic<int> epoch{0};
    std::atomic<State> state{State::Answering};
    std::atomic<int> callsDone{0};
    std::atomic<int> workersLeft{DEVICE_THREADS};
    // Threads that have ended, told to the main thread as each one does.
    std::mutex endedLock;
    std::condition_variable endedChanged;
    int threadsEnded = 0;
};

void threadEnded(Shared& shared) {
    std::lock_guard<std::mutex> locked(shared.endedLock);
    ++shared.threadsEnded;
    shared.endedChanged.notify_all();
}

// Waits until all `threads` have ended, or THREADS_END_BOUND has passed. A thread still in a call
// by then will not return: the process ends, saying what it waited for, since such a thread can
// be neither joined nor left behind.
void joinWithinBound(Shared& shared, std::vector<std::thread>& threads) {
    std::unique_lock<std::mutex> locked(shared.endedLock);
    bool ended = shared.endedChanged.wait_for(locked, THREADS_END_BOUND, [&] {
        return shared.threadsEnded == static_cast<int>(threads.size());
    });
    locked.unlock();
    if (!ended) {
        std::fprintf(stderr,
                     "host threads did not end within %lld s: %d of %zu still in a call after "
                     "%d of %d device calls (a call that never returns: a lock or wait never "
                     "released)\n",
                     static_cast<long long>(THREADS_END_BOUND.count()),
                     static_cast<int>(threads.size()) - shared.threadsEnded, threads.size(),
                     shared.callsDone.load(), DEVICE_THREADS * CALLS_PER_THREAD);
        std::fflush(stderr);
        std::_Exit(1);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

struct Outcome {
    int function; // 0 readLuminance, 1 lightLED
    std::string reply;
    bool steadyAnswering; // the instrument answered from before the call until after it
};

// Cycles the instrument through mute, answering, unplugged, plugged back and answering: the
// `change`-th step of it.
void changeWorld(Shared& shared, sim::InterfaceId instrument, int change) {
    const State cycle[] = {State::Mute, State::Answering, State::Unplugged, State::Answering};
    State to = cycle[change % 4];
    sim::whileServicesWait([&] {
        if (shared.state.load() == State::Unplugged) {
            sim::plugBack(instrument);
        }
        sim::setDefaultBehaviour(instrument, to == State::Mute ? sim::mute() : sim::answerAtOnce());
        if (to == State::Unplugged) {
            sim::unplug(instrument);
        }
        shared.state = to;
        ++shared.epoch;
    });
}

// One host thread's calls. Every CALLS_PER_CHANGE-th call made in all, its thread changes the
// world while the others are in the middle of theirs.
void deviceThread(Shared& shared, sim::InterfaceId instrument, int seed,
                  std::vector<Outcome>& outcomes) {
    const char* name = nullptr;
    XtableRow* table = nullptr;
    ReleaseFunction release = nullptr;
    getXtable(0, 0, &name, &table, &release);
    for (int i = 0; i < CALLS_PER_THREAD; ++i) {
        int function = (i + seed) % 2;
        int epochBefore = shared.epoch.load();
        bool answeringBefore = shared.state.load() == State::Answering;
        std::string reply = scenarios::callTable(table[function].function, release);
        bool steady = answeringBefore && shared.epoch.load() == epochBefore;
        outcomes.push_back({function, reply, steady});
        int done = ++shared.callsDone;
        if (done % CALLS_PER_CHANGE == 0) {
            changeWorld(shared, instrument, done / CALLS_PER_CHANGE - 1);
        }
    }
    --shared.workersLeft;
    threadEnded(shared);
}

// testExternal and getXtable beside the device calls: no lock, no wait. At least LEAST calls,
// and more while the device threads run, up to MOST.
void selfTestThread(Shared& shared, std::vector<std::string>& replies) {
    constexpr std::size_t LEAST = 100;
    constexpr std::size_t MOST = 2000;
    while ((replies.size() < LEAST || shared.workersLeft.load() > 0) && replies.size() < MOST) {
        const char* name = nullptr;
        XtableRow* table = nullptr;
        ReleaseFunction release = nullptr;
        getXtable(0, 0, &name, &table, &release);
        replies.push_back(scenarios::callTable(table[2].function, release));
        std::this_thread::yield();
    }
    threadEnded(shared);
}

void expectOnlyRightReplies(const std::vector<std::vector<Outcome>>& byThread,
                            const std::vector<std::string>& selfTests) {
    int steadyCalls = 0;
    int notFound = 0;
    for (const std::vector<Outcome>& outcomes : byThread) {
        ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(CALLS_PER_THREAD));
        for (const Outcome& outcome : outcomes) {
            const char* success = outcome.function == 0 ? READING : scenarios::LED_SUCCESS;
            if (outcome.steadyAnswering) {
                ++steadyCalls;
                EXPECT_EQ(outcome.reply, success) << "while the instrument answered throughout";
            } else if (outcome.reply != success) {
                EXPECT_EQ(outcome.reply, scenarios::NOT_FOUND);
            }
            notFound += outcome.reply == scenarios::NOT_FOUND;
        }
    }
    // The run saw both sides: calls in calm spells and calls the changes broke.
    EXPECT_GT(steadyCalls, 0);
    EXPECT_GT(notFound, 0);
    for (const std::string& reply : selfTests) {
        EXPECT_EQ(reply, "Orvane External Successfully Integrated.");
    }
}

// The mutex usable, or its name taken by another object of the machine, so that no thread ever
// has a turn: each is refused on its own, and nothing reaches the instrument.
class ConcurrentCalls : public ::testing::TestWithParam<bool> {};

TEST_P(ConcurrentCalls, TakeTurnsSoEveryReplyIsRightAndNothingIsLeftOpen) {
    closeDeviceTurn();
    sim::reset();
    forgetDevice();
    sim::InterfaceId instrument = sim::attachInstrument();
    if (!GetParam()) {
        sim::takeMutexNameElsewhere(sim::widen("Global\\Orvane-30E9-002B"), ERROR_INVALID_HANDLE);
    }
    Shared shared;
    std::vector<std::vector<Outcome>> byThread(DEVICE_THREADS);
    std::vector<std::string> selfTests;
    std::vector<std::thread> threads;
    for (int t = 0; t < DEVICE_THREADS; ++t) {
        threads.emplace_back(deviceThread, std::ref(shared), instrument, t, std::ref(byThread[t]));
    }
    threads.emplace_back(selfTestThread, std::ref(shared), std::ref(selfTests));
    joinWithinBound(shared, threads);
    if (GetParam()) {
        expectOnlyRightReplies(byThread, selfTests);
    } else {
        for (const std::vector<Outcome>& outcomes : byThread) {
            for (const Outcome& outcome : outcomes) {
                EXPECT_EQ(outcome.reply, scenarios::NOT_FOUND);
            }
        }
        EXPECT_TRUE(sim::reportsReceived(instrument).empty());
        EXPECT_EQ(sim::countOf(sim::Service::ReleaseMutex), 0);
        EXPECT_EQ(sim::countOf(sim::Service::SetupDiGetClassDevsW), 0);
    }
    EXPECT_EQ(sim::unsettled(), "");
    forgetDevice();
}

INSTANTIATE_TEST_SUITE_P(Mutex, ConcurrentCalls, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "usable" : "nameTaken";
                         });

} // namespace
