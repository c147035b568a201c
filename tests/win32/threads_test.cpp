// The shipped Orvane.dll with host threads calling at once, rebound to the simulated stack built
// for Windows: the instrument answers, goes mute, is unplugged and plugged back meanwhile. Every
// reply must be one a lone caller could have had (the right one while the instrument answered
// throughout), and nothing may be left open. Once with the machine's mutex, once with its name
// taken, so that no call ever has a turn: every one is refused and nothing reaches the
// instrument. The DLL's heap is counted through its rebound malloc and free: once the threads
// are done and the instrument given up, every block it allocated has been freed, by itself or
// by the host. Prints the closing "N passed, N failed" line.
//
//   orvane_threads_test [--dll PATH]
#include "check.h"
#include "counted_heap.h"
#include "observed_call.h"
#include "rebound_dll.h"
#include "sim.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int DEVICE_THREADS = 4;
constexpr int CALLS_PER_THREAD = 150;
constexpr int CALLS_PER_CHANGE = 8;
// How long the host threads may take to end: a bound on a hang (a call that never returns, a lock
// never released), not on speed. The run takes well under a second under Wine; the bound stays
// below the test's CTest timeout, so that a hang is reported with what the threads were doing.
constexpr DWORD THREADS_END_BOUND_MS = 60000;
constexpr const char* READING = "2.048000";
constexpr const char* LED_SUCCESS = "Success writing LED to device.";
constexpr const char* NOT_FOUND =
    "Error: Unable to find attached USB device. Please reattach the device and try again.";
constexpr const char* TEST_TEXT = "Orvane External Successfully Integrated.";

enum class State { Answering, Mute, Unplugged };

struct Run {
    const ReboundDll* dll;
    bool refused; // the mutex's name is taken: every device call replies not-found
    sim::InterfaceId instrument;
    std::atomic<int> epoch{0};
    std::atomic<State> state{State::Answering};
    std::atomic<int> callsDone{0};
    std::atomic<int> workersLeft{DEVICE_THREADS};
    // Counted by the threads, judged by the main thread.
    std::atomic<int> steadyCalls{0};
    std::atomic<int> notFound{0};
    std::atomic<int> wrong{0};
    std::atomic<int> selfTests{0};
};

struct Worker {
    Run* run;
    int seed;
    std::string firstWrong;
};

void changeWorld(Run& run, int change) {
    const State cycle[] = {State::Mute, State::Answering, State::Unplugged, State::Answering};
    State to = cycle[change % 4];
    sim::whileServicesWait([&] {
        if (run.state.load() == State::Unplugged) {
            sim::plugBack(run.instrument);
        }
        sim::setDefaultBehaviour(run.instrument,
                                 to == State::Mute ? sim::mute() : sim::answerAtOnce());
        if (to == State::Unplugged) {
            sim::unplug(run.instrument);
        }
        run.state = to;
        ++run.epoch;
    });
}

DWORD WINAPI deviceThread(LPVOID argument) {
    Worker& worker = *static_cast<Worker*>(argument);
    Run& run = *worker.run;
    const char* names[] = {"readLuminance", "lightLED"};
    const char* successes[] = {READING, LED_SUCCESS};
    for (int i = 0; i < CALLS_PER_THREAD; ++i) {
        int which = (i + worker.seed) % 2;
        int epochBefore = run.epoch.load();
        bool answeringBefore = run.state.load() == State::Answering;
        std::string reply =
            scenarios::callTable(tableFunction(*run.dll, names[which]), run.dll->release);
        bool steady = answeringBefore && run.epoch.load() == epochBefore;
        bool right = run.refused ? reply == NOT_FOUND
                                 : reply == successes[which] || (!steady && reply == NOT_FOUND);
        run.steadyCalls += steady;
        run.notFound += reply == NOT_FOUND;
        if (!right) {
            ++run.wrong;
            if (worker.firstWrong.empty()) {
                worker.firstWrong = std::string(names[which]) + ": \"" + reply + "\"" +
                                    (steady ? " while the instrument answered throughout" : "");
            }
        }
        int done = ++run.callsDone;
        if (done % CALLS_PER_CHANGE == 0) {
            changeWorld(run, done / CALLS_PER_CHANGE - 1);
        }
    }
    --run.workersLeft;
    return 0;
}

// testExternal beside the device calls: no lock, no wait.
DWORD WINAPI selfTestThread(LPVOID argument) {
    Run& run = *static_cast<Run*>(argument);
    XFunction testExternal = tableFunction(*run.dll, "testExternal");
    while ((run.selfTests.load() < 100 || run.workersLeft.load() > 0) &&
           run.selfTests.load() < 2000) {
        if (scenarios::callTable(testExternal, run.dll->release) != TEST_TEXT) {
            ++run.wrong;
        }
        ++run.selfTests;
        SwitchToThread();
    }
    return 0;
}

void runThreads(const ReboundDll& dll, bool mutexUsable) {
    std::printf("-- %d threads, %d device calls each, %s\n", DEVICE_THREADS, CALLS_PER_THREAD,
                mutexUsable ? "with the machine's mutex"
                            : "the mutex's name taken: every call refused");
    sim::reset(); // the DLL is freshly loaded: it knows no instrument and has made no mutex
    Run run;
    run.dll = &dll;
    run.refused = !mutexUsable;
    run.instrument = sim::attachInstrument();
    if (!mutexUsable) {
        sim::takeMutexNameElsewhere(sim::widen("Global\\Orvane-30E9-002B"), ERROR_INVALID_HANDLE);
    }
    std::vector<Worker> workers(DEVICE_THREADS);
    std::vector<HANDLE> threads;
    for (int t = 0; t < DEVICE_THREADS; ++t) {
        workers[t] = {&run, t, ""};
        threads.push_back(CreateThread(nullptr, 0, deviceThread, &workers[t], 0, nullptr));
    }
    threads.push_back(CreateThread(nullptr, 0, selfTestThread, &run, 0, nullptr));
    for (HANDLE thread : threads) {
        CHECK(thread != nullptr);
    }
    DWORD ended = WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE,
                                         THREADS_END_BOUND_MS);
    if (ended == WAIT_TIMEOUT) {
        // A thread still in a call by now will not return, and cannot be waited for: the run
        // ends here, saying what it waited for.
        std::printf("host threads did not end within %lu s: %d of %d device calls done (a call "
                    "that never returns: a lock or wait never released)\n",
                    THREADS_END_BOUND_MS / 1000, run.callsDone.load(),
                    DEVICE_THREADS * CALLS_PER_THREAD);
        CHECK(ended == WAIT_OBJECT_0);
        finish();
        std::fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 1);
    }
    CHECK(ended == WAIT_OBJECT_0);
    for (HANDLE thread : threads) {
        CloseHandle(thread);
    }
    std::printf("   %d calls: %d while the instrument answered throughout, %d not found, %d wrong; "
                "%d testExternal\n",
                run.callsDone.load(), run.steadyCalls.load(), run.notFound.load(), run.wrong.load(),
                run.selfTests.load());
    CHECK(run.callsDone.load() == DEVICE_THREADS * CALLS_PER_THREAD);
    CHECK(run.wrong.load() == 0);
    for (const Worker& worker : workers) {
        if (!worker.firstWrong.empty()) {
            std::printf("   first wrong reply: %s\n", worker.firstWrong.c_str());
        }
    }
    CHECK(run.notFound.load() > 0);
    CHECK(!mutexUsable || run.steadyCalls.load() > 0);
    std::string left = sim::unsettled();
    if (!CHECK(left.empty())) {
        std::printf("   left behind:\n%s", left.c_str());
    }
    CHECK(mutexUsable || (sim::countOf(sim::Service::ReleaseMutex) == 0 &&
                          sim::reportsReceived(run.instrument).empty()));
    // The instrument given up: the record goes too, and no block of the DLL's is left.
    sim::reset();
    scenarios::callTable(tableFunction(dll, "readLuminance"), dll.release);
    std::printf("   the DLL's heap: %ld blocks allocated, %ld freed\n", heapCount().allocated,
                heapCount().freed);
    CHECK(heapBlocksHeld() == 0);
}

// getXtable and testExternal make no platform call: they take no lock and touch no device.
void checkSelfTestTouchesNothing(const ReboundDll& dll) {
    sim::reset();
    sim::attachInstrument();
    using GetXtable =
        void (*)(std::int32_t, std::int32_t, const char**, XtableRow**, ReleaseFunction*);
    auto getXtable = reinterpret_cast<GetXtable>(
        reinterpret_cast<void*>(GetProcAddress(dll.module, "getXtable")));
    const char* name = nullptr;
    XtableRow* table = nullptr;
    ReleaseFunction release = nullptr;
    getXtable(0, 0, &name, &table, &release);
    CHECK_TEXT(scenarios::callTable(tableFunction(dll, "testExternal"), dll.release).c_str(),
               TEST_TEXT);
    CHECK(sim::counters().platformCalls == 0);
}

} // namespace

int main(int argc, char** argv) {
    const char* path = argc == 3 && std::strcmp(argv[1], "--dll") == 0 ? argv[2] : "Orvane.dll";
    // Each run on a freshly loaded DLL: one that has had its turn keeps its handle on the mutex,
    // and would not meet the name taken.
    for (bool mutexUsable : {true, false}) {
        ReboundDll dll;
        if (!loadRebound(path, dll)) {
            return finish();
        }
        Rebinding heapRebinding{};
        if (!CHECK(countHeapOf(dll.module, heapRebinding))) {
            std::printf("cannot count the heap of %s: %s\n", path, heapRebinding.error);
            return finish();
        }
        // The free the DLL's import table now holds: the counting one.
        dll.release = releaseHandedOut(dll.module);
        CHECK(reinterpret_cast<void*>(dll.release) == countingFreeAddress());
        if (mutexUsable) {
            checkSelfTestTouchesNothing(dll);
        }
        runThreads(dll, mutexUsable);
        // Its import table goes with it; its DllMain closes its mutex handle on the stack.
        CHECK(FreeLibrary(dll.module));
        CHECK(sim::openMutexes() == 0);
    }
    sim::reset();
    return finish();
}
