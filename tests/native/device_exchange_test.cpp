// Moving single reports: the opens, writeReport and readReport, their waits on the virtual clock,
// their cancels, and what they leave behind.
#include "device/commands.h"
#include "device/hid_io.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sim::Service;

class ExchangeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::reset();
        instrument = sim::attachInstrument();
        path = sim::narrow(sim::pathOf(instrument));
    }
    void TearDown() override { EXPECT_EQ(sim::unsettled(), "") << sim::callLogText(); }

    // Opens both handles, as every exchange does, and starts the call log from there.
    void openBoth() {
        writer = openDeviceForWrite(path.c_str());
        reader = openDeviceForRead(path.c_str());
        ASSERT_NE(writer, INVALID_HANDLE_VALUE);
        ASSERT_NE(reader, INVALID_HANDLE_VALUE);
        from = static_cast<int>(sim::calls().size());
    }
    void closeBoth() {
        closeDevice(writer);
        closeDevice(reader);
    }
    // The services called since openBoth, heap and error queries left out.
    std::vector<Service> servicesSince() const {
        std::vector<Service> services;
        for (std::size_t i = static_cast<std::size_t>(from); i < sim::calls().size(); ++i) {
            Service service = sim::calls()[i].service;
            if (service != Service::HeapAlloc && service != Service::GetLastError) {
                services.push_back(service);
            }
        }
        return services;
    }

    sim::InterfaceId instrument = -1;
    std::string path;
    HANDLE writer = INVALID_HANDLE_VALUE;
    HANDLE reader = INVALID_HANDLE_VALUE;
    int from = 0;
};

// The request and read of one exchange, the reply read into the request's buffer.
std::int32_t exchange(HANDLE writer, HANDLE reader, ReportBuffer& buffer, std::uint32_t* bytesOut) {
    writeReport(writer, buffer, nullptr);
    return readReport(reader, buffer, bytesOut);
}

TEST_F(ExchangeTest, OpensAreOverlappedSharedAndByTheStoredPathWidenedBytePerCharacter) {
    // Bytes above 0x7F must widen to the same code, not sign-extend.
    sim::Path wide = sim::widen("\\\\?\\hid#vid_30e9&pid_002b#\x80\xe9\xff");
    sim::InterfaceId id = sim::attachInstrumentAt(wide);
    std::string narrow = sim::narrow(wide);
    HANDLE w = openDeviceForWrite(narrow.c_str());
    HANDLE r = openDeviceForRead(narrow.c_str());
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    ASSERT_NE(r, INVALID_HANDLE_VALUE);
    std::vector<sim::Call> opens = sim::callsOf(Service::CreateFileW);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].access, GENERIC_WRITE);
    EXPECT_EQ(opens[1].access, GENERIC_READ);
    for (const sim::Call& open : opens) {
        EXPECT_EQ(open.flags, FILE_FLAG_OVERLAPPED) << "a write must be abandonable as a read is";
        EXPECT_EQ(open.device, id);
    }
    closeDevice(w);
    closeDevice(r);
    EXPECT_EQ(sim::counters().heapAllocations, sim::counters().heapReleases);
}

TEST_F(ExchangeTest, AnOpenFailsForARemovedDeviceAndWhenThePathCannotBeWidened) {
    sim::unplug(instrument);
    EXPECT_EQ(openDeviceForWrite(path.c_str()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(openDeviceForRead(path.c_str()), INVALID_HANDLE_VALUE);
    sim::plugBack(instrument);
    sim::failHeapAlloc(sim::counters().heapAllocations + 1);
    int opens = sim::countOf(Service::CreateFileW);
    EXPECT_EQ(openDeviceForRead(path.c_str()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(sim::countOf(Service::CreateFileW), opens);
}

TEST_F(ExchangeTest, AReplyAtHandCompletesAtOnceWithoutAWaitOrACancel) {
    openBoth();
    ReportBuffer buffer = infoBlockRequest(BLOCK_SERIAL_NUMBER);
    writeReport(writer, buffer, nullptr);
    from = static_cast<int>(sim::calls().size());
    std::uint32_t bytes = 7;
    EXPECT_EQ(readReport(reader, buffer, &bytes), TRANSFER_DONE);
    EXPECT_EQ(bytes, REPORT_SIZE);
    EXPECT_EQ(buffer[5], 'S');
    EXPECT_EQ(servicesSince(), (std::vector<Service>{Service::CreateEventW, Service::ReadFile,
                                                     Service::CloseHandle}));
    EXPECT_EQ(sim::now(), 0u);
    closeBoth();
}

TEST_F(ExchangeTest, AReplyThatComesWithinTheTimeoutCompletesThePendingRead) {
    sim::onRequest(instrument, 1, sim::answerAfter(999));
    openBoth();
    ReportBuffer buffer = infoBlockRequest(BLOCK_DEVICE_NAME);
    std::uint32_t bytes = 7;
    EXPECT_EQ(exchange(writer, reader, buffer, &bytes), TRANSFER_DONE);
    EXPECT_EQ(sim::now(), 999u);
    EXPECT_EQ(bytes, REPORT_SIZE);
    EXPECT_EQ(buffer[5], 'O');
    const sim::Call wait = sim::callsOf(Service::WaitForSingleObject).back();
    EXPECT_EQ(wait.milliseconds, IO_TIMEOUT_MS);
    EXPECT_EQ(wait.result, WAIT_OBJECT_0);
    const sim::Call outcome = sim::callsOf(Service::GetOverlappedResult).back();
    EXPECT_FALSE(outcome.wait) << "the event said it is done: the outcome is fetched, not awaited";
    int fetched = sim::findCall(Service::GetOverlappedResult, from);
    EXPECT_EQ(sim::findCall(Service::CancelIo, fetched), fetched + 1);
    closeBoth();
}

// A read with no reply: 258 after exactly the timeout, the read cancelled and then awaited
// before the event goes, so no late completion can land in released memory; then, on the same
// handle, a second read waits as long again for the reply on its way, and is cancelled and
// awaited in turn.
TEST_F(ExchangeTest, ANeverAnsweredReadTimesOutThenIsCancelledAwaitedAndDrained) {
    sim::setDefaultBehaviour(instrument, sim::mute());
    openBoth();
    ReportBuffer buffer = infoBlockRequest(BLOCK_CALIBRATION);
    writeReport(writer, buffer, nullptr);
    sim::Millis began = sim::now();
    from = static_cast<int>(sim::calls().size());
    std::uint32_t bytes = 7;
    EXPECT_EQ(readReport(reader, buffer, &bytes), READ_TIMED_OUT);
    EXPECT_EQ(sim::now() - began, 2 * IO_TIMEOUT_MS);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(servicesSince(),
              (std::vector<Service>{
                  Service::CreateEventW, Service::ReadFile, Service::WaitForSingleObject,
                  Service::CancelIo, Service::GetOverlappedResult, Service::GetTickCount64,
                  Service::ReadFile, Service::WaitForSingleObject, Service::CancelIo,
                  Service::GetOverlappedResult, Service::CloseHandle}));
    for (std::size_t i = static_cast<std::size_t>(from); i < sim::calls().size(); ++i) {
        const sim::Call& call = sim::calls()[i];
        if (call.service == Service::GetOverlappedResult) {
            EXPECT_TRUE(call.wait);
        } else if (call.service == Service::WaitForSingleObject) {
            EXPECT_EQ(call.milliseconds, IO_TIMEOUT_MS);
        } else if (call.service == Service::ReadFile) {
            EXPECT_EQ(call.handle, reader);
        }
    }
    EXPECT_EQ(sim::callsOf(Service::CancelIo).back().handle, reader);
    EXPECT_EQ(sim::counters().transfersCancelled, 2);
    closeBoth();
}

// A reply that comes after its read gave up, but within the drain, is taken off the handle and
// dropped: the next exchange on the same handles reads its own reply, not the late one. Within
// the drain it ends at once when the report comes, leaving the caller's buffer alone.
TEST_F(ExchangeTest, AReplyLaterThanTheTimeoutIsDrainedAndNeverTheNextExchangesReply) {
    for (sim::Millis late : {sim::Millis{IO_TIMEOUT_MS + 10}, sim::Millis{1500},
                             sim::Millis{2 * IO_TIMEOUT_MS - 10}}) {
        SCOPED_TRACE("the serial number's reply " + std::to_string(late) + " ms late");
        sim::reset();
        instrument = sim::attachInstrument();
        sim::onRequest(instrument, 1, sim::answerAfter(late));
        openBoth();
        ReportBuffer buffer = infoBlockRequest(BLOCK_SERIAL_NUMBER);
        EXPECT_EQ(exchange(writer, reader, buffer, nullptr), READ_TIMED_OUT);
        EXPECT_EQ(sim::now(), late);
        EXPECT_EQ(buffer, infoBlockRequest(BLOCK_SERIAL_NUMBER)) << "the late reply was kept";
        buffer = infoBlockRequest(BLOCK_DEVICE_NAME);
        EXPECT_EQ(exchange(writer, reader, buffer, nullptr), TRANSFER_DONE);
        EXPECT_EQ(buffer[5], 'O') << "the name exchange took the serial number's late reply";
        sim::advance(2000);
        EXPECT_TRUE(sim::problems().empty()) << sim::problemsText();
        closeBoth();
    }
}

// The reply came in time, but its caller was handed it only after the wait ran out (a loaded
// machine): the cancel finds the read already done, and its report is the reply.
TEST_F(ExchangeTest, AReadDoneWhenItsWaitRanOutIsTheReplyNotATimeout) {
    sim::onRequest(instrument, 1, sim::answerAfter(980));
    sim::setReadHandOver(instrument, 50);
    openBoth();
    ReportBuffer buffer = infoBlockRequest(BLOCK_DEVICE_NAME);
    writeReport(writer, buffer, nullptr);
    from = static_cast<int>(sim::calls().size());
    std::uint32_t bytes = 7;
    EXPECT_EQ(readReport(reader, buffer, &bytes), TRANSFER_DONE);
    EXPECT_EQ(bytes, REPORT_SIZE);
    EXPECT_EQ(buffer[5], 'O');
    EXPECT_EQ(sim::now(), 1030u);
    EXPECT_EQ(servicesSince(),
              (std::vector<Service>{Service::CreateEventW, Service::ReadFile,
                                    Service::WaitForSingleObject, Service::CancelIo,
                                    Service::GetOverlappedResult, Service::CloseHandle}));
    EXPECT_EQ(sim::callsOf(Service::WaitForSingleObject).back().result, WAIT_TIMEOUT);
    EXPECT_EQ(sim::counters().transfersCancelled, 0);
    closeBoth();
}

// The write's twin of the case above: the instrument took the report before the wait ran out,
// but the completion reached its caller after: the cancel finds it done, and the write counts as
// done, so the exchange goes on to read its reply.
TEST_F(ExchangeTest, AWriteDoneWhenItsWaitRanOutCountsAsDone) {
    sim::setWriteLatency(instrument, 990);
    sim::setWriteHandOver(instrument, 30);
    openBoth();
    ReportBuffer buffer = infoBlockRequest(BLOCK_DEVICE_NAME);
    std::uint32_t bytes = 7;
    EXPECT_EQ(writeReport(writer, buffer, &bytes), TRANSFER_DONE);
    EXPECT_EQ(bytes, REPORT_SIZE);
    EXPECT_EQ(sim::now(), 1020u);
    EXPECT_EQ(sim::callsOf(Service::WaitForSingleObject).back().result, WAIT_TIMEOUT);
    EXPECT_EQ(sim::counters().transfersCancelled, 0);
    EXPECT_EQ(sim::reportsReceived(instrument).size(), 1u);
    EXPECT_EQ(readReport(reader, buffer, &bytes), TRANSFER_DONE);
    EXPECT_EQ(buffer[5], 'O');
    closeBoth();
}

TEST_F(ExchangeTest, AFailedWaitGivesZeroNotTimedOut) {
    sim::setDefaultBehaviour(instrument, sim::mute());
    openBoth();
    ReportBuffer buffer = infoBlockRequest(BLOCK_SERIAL_NUMBER);
    writeReport(writer, buffer, nullptr);
    from = static_cast<int>(sim::calls().size());
    sim::failCall(Service::WaitForSingleObject, sim::countOf(Service::WaitForSingleObject) + 1,
                  ERROR_INVALID_HANDLE);
    std::uint32_t bytes = 7;
    EXPECT_EQ(readReport(reader, buffer, &bytes), TRANSFER_FAILED);
    // The read gave up at once; the reply it asked for may still come, and is waited for as
    // long as the read would have waited, and as long again.
    EXPECT_EQ(sim::now(), 2 * IO_TIMEOUT_MS);
    EXPECT_EQ(bytes, 0u);
    int wait = sim::findCall(Service::WaitForSingleObject, from);
    EXPECT_EQ(sim::calls()[static_cast<std::size_t>(wait) + 1].service, Service::CancelIo);
    EXPECT_GT(sim::findCall(Service::ReadFile, wait), wait);
    EXPECT_TRUE(sim::callsOf(Service::GetOverlappedResult).back().wait);
    closeBoth();
}

// ERROR_HANDLE_EOF at once: failure, nothing of its own to cancel or wait for. The read's request
// was written, so the read handle is then drained as for any read that gave up before its bound.
TEST_F(ExchangeTest, HandleEofFailsAtOnceWithoutACancelOfItsOwn) {
    openBoth();
    sim::onRequest(instrument, 1, sim::failRead(ERROR_HANDLE_EOF));
    ReportBuffer buffer = infoBlockRequest(BLOCK_SERIAL_NUMBER);
    writeReport(writer, buffer, nullptr);
    from = static_cast<int>(sim::calls().size());
    std::uint32_t bytes = 7;
    EXPECT_EQ(readReport(reader, buffer, &bytes), TRANSFER_FAILED);
    EXPECT_EQ(bytes, 0u);
    sim::failCall(Service::WriteFile, sim::countOf(Service::WriteFile) + 1, ERROR_HANDLE_EOF);
    EXPECT_EQ(writeReport(writer, buffer, &bytes), TRANSFER_FAILED);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(
        servicesSince(),
        (std::vector<Service>{Service::CreateEventW, Service::ReadFile, Service::GetTickCount64,
                              Service::ReadFile, Service::WaitForSingleObject, Service::CancelIo,
                              Service::GetOverlappedResult, Service::CloseHandle,
                              Service::CreateEventW, Service::WriteFile, Service::CloseHandle}));
    EXPECT_EQ(sim::now(), 2 * IO_TIMEOUT_MS) << "the read's bound and the drain's";
    closeBoth();
}

// Any other immediate error: failure and a cancel, but no wait for a transfer that never started.
// A read's request was written, so the read then drains the handle: one more read, cancelled and
// awaited when nothing comes.
TEST_F(ExchangeTest, AnyOtherImmediateErrorFailsWithACancelAndNoWaitOfItsOwn) {
    openBoth();
    for (Service service : {Service::ReadFile, Service::WriteFile}) {
        SCOPED_TRACE(sim::serviceName(service));
        int drained = service == Service::ReadFile ? 1 : 0;
        sim::failCall(service, sim::countOf(service) + 1, ERROR_GEN_FAILURE);
        int cancels = sim::countOf(Service::CancelIo);
        int results = sim::countOf(Service::GetOverlappedResult);
        ReportBuffer buffer = infoBlockRequest(BLOCK_SERIAL_NUMBER);
        std::uint32_t bytes = 7;
        std::int32_t result = service == Service::ReadFile ? readReport(reader, buffer, &bytes)
                                                           : writeReport(writer, buffer, &bytes);
        EXPECT_EQ(result, TRANSFER_FAILED);
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(sim::countOf(Service::CancelIo), cancels + 1 + drained);
        EXPECT_EQ(sim::countOf(Service::GetOverlappedResult), results + drained);
    }
    EXPECT_FALSE(sim::hangRecorded());
    closeBoth();
}

// A pending transfer signalled done whose outcome cannot be fetched: "Error: <code>" on standard
// output, without a line end, a cancel, and failure.
TEST_F(ExchangeTest, AnOutcomeThatCannotBeFetchedIsPrintedWithItsErrorCode) {
    struct Case {
        const char* what;
        void (*arrange)(sim::InterfaceId);
        const char* printed;
    };
    const Case cases[] = {
        {"the read completes with an error",
         [](sim::InterfaceId id) { sim::onRequest(id, 1, sim::failRead(ERROR_GEN_FAILURE, 20)); },
         "Error: 31"},
        {"the device goes while the read is pending",
         [](sim::InterfaceId id) {
             sim::onRequest(id, 1, sim::mute());
             sim::unplugAt(id, 300);
         },
         "Error: 1167"},
        {"the outcome query fails",
         [](sim::InterfaceId id) {
             sim::onRequest(id, 1, sim::answerAfter(20));
             sim::failCall(Service::GetOverlappedResult, 2, ERROR_INVALID_USER_BUFFER);
         },
         "Error: 1784"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::reset();
        instrument = sim::attachInstrument();
        sim::setWriteLatency(instrument, 1); // both transfers go the pending way
        c.arrange(instrument);
        openBoth();
        ReportBuffer buffer = infoBlockRequest(BLOCK_SERIAL_NUMBER);
        std::uint32_t bytes = 7;
        ::testing::internal::CaptureStdout();
        std::int32_t result = exchange(writer, reader, buffer, &bytes);
        std::fflush(stdout);
        std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, TRANSFER_FAILED);
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(printed, c.printed);
        // The read's outcome query, not awaited, and right after it the cancel.
        int fetched =
            sim::findCall(Service::GetOverlappedResult, sim::findCall(Service::ReadFile, from));
        ASSERT_GE(fetched, 0);
        EXPECT_FALSE(sim::calls()[static_cast<std::size_t>(fetched)].wait);
        EXPECT_EQ(sim::findCall(Service::CancelIo, fetched), fetched + 2) << "after GetLastError";
        closeBoth();
        EXPECT_EQ(sim::unsettled(), "");
    }
}

// Writes go the pending way on the overlapped write handle and are bounded like reads.
TEST_F(ExchangeTest, APendingWriteCompletesAndAStalledOneIsAbandonedAfterTheTimeout) {
    sim::setWriteLatency(instrument, 40);
    openBoth();
    ReportBuffer buffer = ledRequest(LED_FIRST_VALUE);
    std::uint32_t bytes = 7;
    EXPECT_EQ(writeReport(writer, buffer, &bytes), TRANSFER_DONE);
    EXPECT_EQ(bytes, REPORT_SIZE);
    EXPECT_EQ(sim::now(), 40u);
    ASSERT_EQ(sim::ledWrites(instrument).size(), 1u);
    EXPECT_EQ(sim::ledWrites(instrument)[0].at, 40u);

    sim::setDefaultBehaviour(instrument, sim::stallWrite());
    from = static_cast<int>(sim::calls().size());
    EXPECT_EQ(writeReport(writer, buffer, &bytes), TRANSFER_FAILED);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(sim::now(), 40u + IO_TIMEOUT_MS);
    EXPECT_EQ(servicesSince(),
              (std::vector<Service>{Service::CreateEventW, Service::WriteFile,
                                    Service::WaitForSingleObject, Service::CancelIo,
                                    Service::GetOverlappedResult, Service::CloseHandle}));
    EXPECT_EQ(sim::callsOf(Service::CancelIo).back().handle, writer);
    EXPECT_EQ(sim::ledWrites(instrument).size(), 1u) << "the stalled write was never taken";
    EXPECT_FALSE(sim::hangRecorded());

    // A refused write fails, with the cancel every error but EOF gets.
    sim::setDefaultBehaviour(instrument, sim::refuseWrite(ERROR_GEN_FAILURE));
    int cancels = sim::countOf(Service::CancelIo);
    EXPECT_EQ(writeReport(writer, buffer, &bytes), TRANSFER_FAILED);
    EXPECT_EQ(sim::countOf(Service::CancelIo), cancels + 1);
    closeBoth();
}

// Each transfer has its own auto-reset, unsignalled, unnamed event, closed before it returns.
TEST_F(ExchangeTest, EachTransferHasItsOwnEventClosedBeforeItReturns) {
    openBoth();
    ReportBuffer buffer = infoBlockRequest(BLOCK_SERIAL_NUMBER);
    EXPECT_EQ(exchange(writer, reader, buffer, nullptr), TRANSFER_DONE);
    std::vector<sim::Call> events = sim::callsOf(Service::CreateEventW);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0].handle, events[1].handle);
    EXPECT_EQ(sim::openEvents(), 0);
    // Without an event the transfer is not attempted at all.
    sim::failCall(Service::CreateEventW, 3);
    int reads = sim::countOf(Service::ReadFile);
    std::uint32_t bytes = 7;
    EXPECT_EQ(readReport(reader, buffer, &bytes), TRANSFER_FAILED);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(sim::countOf(Service::ReadFile), reads);
    closeBoth();
}

// The sanity sweep over one exchange: whatever single platform call fails, the exchange ends
// with a known code, no hang, nothing left pending or open, and no memory written late.
TEST_F(ExchangeTest, EveryFailurePointOfAnExchangeEndsSanely) {
    for (sim::Behaviour behaviour : {sim::answerAtOnce(), sim::answerAfter(300), sim::mute()}) {
        auto run = [&](int k) {
            sim::reset();
            instrument = sim::attachInstrument();
            sim::setWriteLatency(instrument, 5);
            sim::setDefaultBehaviour(instrument, behaviour);
            if (k > 0) {
                sim::failPlatformCall(k);
            }
            HANDLE w = openDeviceForWrite(path.c_str());
            HANDLE r = openDeviceForRead(path.c_str());
            std::int32_t result = -1;
            if (w != INVALID_HANDLE_VALUE && r != INVALID_HANDLE_VALUE) {
                ReportBuffer buffer = infoBlockRequest(BLOCK_SERIAL_NUMBER);
                std::fflush(stdout);
                ::testing::internal::CaptureStdout();
                result = exchange(w, r, buffer, nullptr);
                std::fflush(stdout);
                ::testing::internal::GetCapturedStdout();
            }
            closeDevice(w);
            closeDevice(r);
            return result;
        };
        run(0);
        int points = sim::counters().failableCalls;
        for (int k = 1; k <= points; ++k) {
            SCOPED_TRACE("response " + std::to_string(static_cast<int>(behaviour.response)) +
                         ", delay " + std::to_string(behaviour.delayMs) + ", failing call " +
                         std::to_string(k));
            std::int32_t result = run(k);
            EXPECT_TRUE(result == -1 || result == TRANSFER_DONE || result == TRANSFER_FAILED ||
                        result == READ_TIMED_OUT);
            EXPECT_EQ(sim::unsettled(), "") << sim::callLogText();
        }
    }
}

} // namespace
