// The reply rule's guards and the retry window, each at the corner where a slip shows: a drain
// that failures keep interrupting, each drain at the rule's boundary (a reply exactly 2000 ms
// after its request), a drain on Windows' coarse timer, a write that never started, and an
// attempt due 1 ms before the window ends.
#include "device/commands.h"
#include "device/hid_io.h"
#include "observed_call.h"
#include "sim.h"

#include "device_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using sim::Millis;

constexpr const char* PLAUSIBLE = "2.048000";
constexpr const char* NOT_FOUND =
    "Error: Unable to find attached USB device. Please reattach the device and try again.";
constexpr const char* LED_SUCCESS = "Success writing LED to device.";
// The worst hold of a call, as the contract states it.
constexpr Millis HOLD_BOUND = 11192;
// A drain's span on any clock: 2000 ms, and at most three timer steps more.
constexpr Millis DRAIN_MS = 2000;
constexpr Millis DRAIN_MOST_MS = 2048;

struct Outcome {
    std::string reply;
    Millis took;
};

Outcome call(const char* function) {
    scenarios::ObservedCall observed =
        scenarios::observeCall(scenarios::functionNamed(Xtable, function));
    Outcome outcome{observed.reply != nullptr ? observed.reply : "(null)", observed.took};
    std::free(observed.reply);
    return outcome;
}

class ReplyRuleGuard : public DeviceTest {};

// Failures that keep coming while a conversation drains (another request's, every 300 ms for
// 12 s) end neither the drain early nor hold it longer: each is dropped, and the drain ends its
// span from where it began.
TEST_F(ReplyRuleGuard, FailuresThatKeepComingDuringADrainNeitherEndNorStretchIt) {
    struct Case {
        const char* what;
        int request; // the call's request that meets the fault
        sim::Behaviour fault;
        Millis least; // the call's hold: its drain, and what follows it
        Millis most;
    };
    const Case cases[] = {
        // The sample read fails at once: the call gives up when its drain is over.
        {"the sample read fails at once", 4, sim::failRead(ERROR_GEN_FAILURE), DRAIN_MS,
         DRAIN_MOST_MS},
        // The first block's write fails though taken: drained, then the window is spent after
        // the pause.
        {"the first write fails though taken", 1, sim::failWrite(ERROR_GEN_FAILURE), DRAIN_MS + 100,
         DRAIN_MOST_MS + 116},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startAfresh();
        sim::InterfaceId id = sim::attachInstrument();
        ASSERT_EQ(call("readLuminance").reply, PLAUSIBLE);
        sim::onRequest(id, sim::requestsSeen(id) + c.request, c.fault);
        sim::Behaviour strays = sim::failRead(ERROR_GEN_FAILURE, 1);
        strays.failsAgain = 40;
        strays.againEveryMs = 300;
        sim::requestElsewhere(id, sampleRequest(), sim::now(), strays);
        Outcome faulty = call("readLuminance");
        EXPECT_EQ(faulty.reply, NOT_FOUND);
        EXPECT_GE(faulty.took, c.least);
        EXPECT_LE(faulty.took, c.most);
        EXPECT_LE(faulty.took, HOLD_BOUND);
        EXPECT_EQ(sim::unsettled(), "") << sim::callLogText();
        sim::advance(13000); // the strays go to no handle now
    }
}

// The bound's own corner: the last attempt as late as refusals let it begin (nine refused at
// once, the tenth at 900 ms), every write taken 999 ms late, each info block answered 999 ms after
// its request, then the sample read failing 999 ms into its wait, and its drain. On the precise
// clock that is 900 + 3 x (999 + 999) + 999 + 999 + 2000 ms; on Windows' timer the waits may end
// later, and the call stays within the stated bound on both.
TEST_F(ReplyRuleGuard, TheWorstCaseOfTheBoundsDerivationStaysWithinIt) {
    for (bool windowsTimer : {false, true}) {
        SCOPED_TRACE(windowsTimer ? "on Windows' timer" : "on the precise clock");
        startAfresh();
        sim::useWindowsTimer(windowsTimer);
        sim::InterfaceId id = sim::attachInstrument();
        for (int request = 1; request <= 9; ++request) {
            sim::onRequest(id, request, sim::refuseWrite(ERROR_SHARING_VIOLATION));
        }
        for (int request = 10; request <= 12; ++request) {
            sim::onRequest(id, request, sim::answerAfter(999));
        }
        sim::onRequest(id, 13, sim::failRead(ERROR_GEN_FAILURE, 999));
        sim::setWriteLatency(id, 999);
        Outcome outcome = call("readLuminance");
        EXPECT_EQ(outcome.reply, NOT_FOUND);
        if (!windowsTimer) {
            EXPECT_EQ(outcome.took, 10892u);
        }
        EXPECT_GE(outcome.took, 10892u);
        EXPECT_LE(outcome.took, HOLD_BOUND);
    }
}

// Each drain lasts through the rule's boundary: a reply exactly 2000 ms after its request's write
// is dropped, and the call made back to back after it, its reads pending then, reads its own.
TEST_F(ReplyRuleGuard, AReplyExactly2000MsAfterItsRequestReachesNoLaterRead) {
    struct Case {
        const char* what;
        sim::Behaviour fault; // for the sample exchange, which then gives up
    };
    const Case cases[] = {
        {"a write that fails though taken", sim::failWrite(ERROR_GEN_FAILURE, 0, 2000)},
        {"a read that fails at once", sim::failRead(ERROR_GEN_FAILURE, 0, 2000)},
        {"a read that runs out", sim::answerAfter(2000)},
    };
    for (const Case& c : cases) {
        for (bool windowsTimer : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (windowsTimer ? ", on Windows' timer" : ""));
            startAfresh();
            sim::useWindowsTimer(windowsTimer);
            sim::InterfaceId id = sim::attachInstrument(sim::withSamples(
                sim::withCalibration(sim::plausibleInstrument(), 1000, 0), 0x0200));
            // Replies 20 ms after their requests: the next call's reads are pending when the
            // late reply comes.
            sim::setDefaultBehaviour(id, sim::answerAfter(20));
            ASSERT_EQ(call("readLuminance").reply, PLAUSIBLE);
            sim::onRequest(id, sim::requestsSeen(id) + 4, c.fault);
            EXPECT_EQ(call("readLuminance").reply, NOT_FOUND);
            Outcome next = call("readLuminance");
            EXPECT_EQ(next.reply, PLAUSIBLE) << "the late sample reply was taken for a block";
            EXPECT_EQ(sim::unsettled(), "") << sim::callLogText();
        }
    }
}

// On Windows' default timer the tick count moves in 15.625 ms steps, so a span measured with it
// can seem a step longer than it was. A drain that a failure interrupts still lasts a full
// 2000 ms of the system's clock from its start, at every phase of the timer and wherever in the
// drain the failure comes.
TEST_F(ReplyRuleGuard, ADrainLastsItsFullSpanOnWindowsTimer) {
    std::vector<std::string> wrong;
    for (Millis phase = 0; phase < 16; ++phase) {
        for (Millis againAt : {1, 8, 15, 16, 400, 1984, 1990, 1999}) {
            startAfresh();
            sim::useWindowsTimer(true);
            sim::InterfaceId id = sim::attachInstrument();
            std::string path = sim::narrow(sim::pathOf(id));
            sim::advance(phase);
            sim::Behaviour fault = sim::failRead(ERROR_GEN_FAILURE);
            fault.failsAgain = 1;
            fault.againEveryMs = againAt;
            sim::onRequest(id, 1, fault);
            HANDLE writer = openDeviceForWrite(path.c_str());
            HANDLE reader = openDeviceForRead(path.c_str());
            ReportBuffer buffer = sampleRequest();
            EXPECT_EQ(writeReport(writer, buffer, nullptr), TRANSFER_DONE);
            Millis began = sim::now();
            EXPECT_EQ(readReport(reader, buffer, nullptr), TRANSFER_FAILED);
            Millis drained = sim::now() - began;
            if (drained < DRAIN_MS || drained > DRAIN_MOST_MS) {
                wrong.push_back("phase " + std::to_string(phase) + " ms, failing again after " +
                                std::to_string(againAt) + " ms: drained " +
                                std::to_string(drained) + " ms");
            }
            closeDevice(writer);
            closeDevice(reader);
        }
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
}

// A write whose event cannot be made is never started, so no reply can be on its way: the
// attempt fails at once, without a drain, and the next one 100 ms later reads.
TEST_F(ReplyRuleGuard, AWriteWhoseEventCannotBeMadeIsNotDrained) {
    sim::attachInstrument();
    sim::failCall(sim::Service::CreateEventW, 1);
    Outcome outcome = call("readLuminance");
    EXPECT_EQ(outcome.reply, PLAUSIBLE);
    EXPECT_EQ(outcome.took, 100u);
}

// An attempt due 1 ms before the retry window ends is made: the first attempt ends 899 ms after
// it began, the second begins 100 ms later.
TEST_F(ReplyRuleGuard, AnAttemptDue1MsBeforeTheWindowEndsIsMade) {
    struct Case {
        const char* function;
        const char* expected;
        std::vector<std::pair<int, sim::Behaviour>> faults; // by request
    };
    const Case cases[] = {
        // The first LED write fails 899 ms after it was made (no reply to wait out).
        {"lightLED", LED_SUCCESS, {{1, sim::failWrite(ERROR_GEN_FAILURE, 899)}}},
        // The first block is answered after 899 ms, the second's write refused at once.
        {"readLuminance",
         PLAUSIBLE,
         {{1, sim::answerAfter(899)}, {2, sim::refuseWrite(ERROR_GEN_FAILURE)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        startAfresh();
        sim::InterfaceId id = sim::attachInstrument();
        for (const auto& [request, behaviour] : c.faults) {
            sim::onRequest(id, request, behaviour);
        }
        Outcome outcome = call(c.function);
        EXPECT_EQ(outcome.reply, c.expected);
        std::vector<sim::ReceivedReport> received = sim::reportsReceived(id);
        ASSERT_GE(received.size(), 2u);
        // The second attempt's first request, 999 ms after the first attempt began.
        EXPECT_EQ(received[1].at, 999u);
        EXPECT_EQ(received[1].bytes[1], received[0].bytes[1]);
    }
}

} // namespace
