// The instrument's protocol: request layouts, and the info-block read into the record.
#include "device/commands.h"
#include "device/device_record.h"
#include "sim.h"

#include "device_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using sim::Service;

class CommandsTest : public DeviceTest {
  protected:
    // Finds `instrument` (already attached) and starts the call log after the search.
    void find() {
        ASSERT_EQ(ensureDevice(), 1);
        from = static_cast<int>(sim::calls().size());
    }
    std::vector<sim::Call> callsSince(Service service) const {
        std::vector<sim::Call> found;
        for (std::size_t i = static_cast<std::size_t>(from); i < sim::calls().size(); ++i) {
            if (sim::calls()[i].service == service) {
                found.push_back(sim::calls()[i]);
            }
        }
        return found;
    }
    // The block addresses the instrument was asked for, in order.
    std::vector<int> blocksRequested() const {
        std::vector<int> blocks;
        for (const sim::ReceivedReport& report :
             sim::reportsReceived(instrument, sim::COMMAND_INFO_READ)) {
            blocks.push_back(report.bytes[4]);
        }
        return blocks;
    }
    void expectRecordUntouched() const {
        EXPECT_STREQ(deviceRecord->serialNumber, "0000-00000000-000000000000000000");
        EXPECT_STREQ(deviceRecord->deviceName, "Orvane device not found         ");
        EXPECT_EQ(deviceRecord->slope, 1);
        EXPECT_EQ(deviceRecord->offset, 0);
    }

    sim::InterfaceId instrument = -1;
    int from = 0;
};

TEST_F(CommandsTest, RequestsNameOnlyTheirOwnBytesAndTheRestIsZero) {
    struct Case {
        ReportBuffer request;
        std::vector<std::uint8_t> named;
    };
    const Case cases[] = {
        {infoBlockRequest(BLOCK_SERIAL_NUMBER), {0x00, 0xC8, 0x20, 0x1E, 0x00}},
        {infoBlockRequest(BLOCK_DEVICE_NAME), {0x00, 0xC8, 0x20, 0x1E, 0x20}},
        {infoBlockRequest(BLOCK_CALIBRATION), {0x00, 0xC8, 0x20, 0x1E, 0x40}},
        {sampleRequest(), {0x00, 0xC2}},
        {ledRequest(LED_FIRST_VALUE), {0x00, 0xC1, 0xD7}},
        {ledRequest(LED_SECOND_VALUE), {0x00, 0xC1, 0xC7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.named));
        for (std::size_t i = 0; i < REPORT_SIZE; ++i) {
            EXPECT_EQ(c.request[i], i < c.named.size() ? c.named[i] : 0) << "byte " << i;
        }
    }
    EXPECT_EQ(LED_FIRST_VALUE ^ LED_SECOND_VALUE, 0x10);
}

TEST_F(CommandsTest, ReplyFieldsAreTakenFromTheirBytes) {
    ReportBuffer reply{};
    // Calibration: slope E8 03 00 00 (1000), offset FF FF FF FF (-1), least significant first.
    const std::uint8_t calibration[] = {0xE8, 0x03, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(&reply[5], calibration, sizeof calibration);
    EXPECT_EQ(calibrationSlope(reply), 1000);
    EXPECT_EQ(calibrationOffset(reply), -1);
    reply[8] = 0x80; // the slope's top byte
    EXPECT_EQ(calibrationSlope(reply), static_cast<std::int32_t>(0x800003E8u));

    // Samples: five big-endian unsigned 16-bit values at bytes 5-14.
    ReportBuffer samples{};
    for (std::size_t i = 0; i < 5; ++i) {
        samples[5 + 2 * i] = 0xFF;
        samples[6 + 2 * i] = 0xFF;
    }
    samples[15] = 0x12; // past the samples: not read
    EXPECT_EQ(sampleSum(samples), 5u * 65535u);
    samples.fill(0);
    samples[5] = 0x02;  // 0x0200
    samples[14] = 0x01; // 0x0001
    EXPECT_EQ(sampleSum(samples), 0x0201u);
}

TEST_F(CommandsTest, AnAnsweringInstrumentFillsTheRecordOverOnePairOfHandles) {
    sim::Instrument stored = sim::withCalibration(sim::plausibleInstrument(), 2000, -500);
    stored.serialNumber = sim::textBlock("ABCD-12345678-ABCDEFGHIJKLMNOPQR");
    stored.name[31] = 0xFE; // taken as sent, unchecked
    instrument = sim::attachInstrument(stored);
    ASSERT_NO_FATAL_FAILURE(find());
    EXPECT_EQ(readDeviceInfo(), 1);
    EXPECT_EQ(std::memcmp(deviceRecord->serialNumber, stored.serialNumber.data(), 32), 0);
    EXPECT_EQ(deviceRecord->serialNumber[32], '\0');
    EXPECT_EQ(std::memcmp(deviceRecord->deviceName, stored.name.data(), 32), 0);
    EXPECT_EQ(deviceRecord->deviceName[32], '\0');
    EXPECT_EQ(deviceRecord->slope, 2000);
    EXPECT_EQ(deviceRecord->offset, -500);
    EXPECT_EQ(blocksRequested(), (std::vector<int>{0x00, 0x20, 0x40}));
    for (const sim::ReceivedReport& request : sim::reportsReceived(instrument)) {
        EXPECT_EQ(std::count(request.bytes.begin() + 5, request.bytes.end(), 0), 60)
            << "bytes a request does not name are zero";
    }

    // Write handle, then read handle, both before the first request; both closed at the end.
    std::vector<sim::Call> opens = callsSince(Service::CreateFileW);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].access, GENERIC_WRITE);
    EXPECT_EQ(opens[1].access, GENERIC_READ);
    int secondOpen =
        sim::findCall(Service::CreateFileW, sim::findCall(Service::CreateFileW, from) + 1);
    EXPECT_LT(secondOpen, sim::findCall(Service::WriteFile, from));
    std::vector<sim::Call> writes = callsSince(Service::WriteFile);
    std::vector<sim::Call> reads = callsSince(Service::ReadFile);
    ASSERT_EQ(writes.size(), 3u);
    ASSERT_EQ(reads.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(writes[i].handle, opens[0].handle);
        EXPECT_EQ(reads[i].handle, opens[1].handle);
    }
    std::vector<sim::Call> closes = callsSince(Service::CloseHandle);
    ASSERT_GE(closes.size(), 2u);
    EXPECT_EQ(closes[closes.size() - 2].handle, opens[0].handle);
    EXPECT_EQ(closes.back().handle, opens[1].handle);
    EXPECT_EQ(sim::calls().back().service, Service::CloseHandle) << "nothing after the closes";
}

TEST_F(CommandsTest, BlankBlocksReplaceTheDefaultsAndReplyHeadersAreNotLookedAt) {
    sim::Instrument blank{};
    blank.garbledReplyHeaders = true;
    instrument = sim::attachInstrument(blank);
    ASSERT_NO_FATAL_FAILURE(find());
    EXPECT_EQ(readDeviceInfo(), 1);
    EXPECT_EQ(std::memcmp(deviceRecord->serialNumber, std::string(33, '\0').data(), 33), 0);
    EXPECT_EQ(std::memcmp(deviceRecord->deviceName, std::string(33, '\0').data(), 33), 0);
    EXPECT_EQ(deviceRecord->slope, 0);
    EXPECT_EQ(deviceRecord->offset, 0);
}

// The first exchange that does not complete ends the attempt with its code; the record changes
// only when all three blocks were read, so it never mixes a reply with a buffer that got none.
TEST_F(CommandsTest, TheFirstIncompleteExchangeEndsTheAttemptAndLeavesTheRecordAlone) {
    struct Case {
        const char* what;
        void (*arrange)(sim::InterfaceId);
        std::int32_t result;
        std::vector<int> requested;
        sim::Millis took;
    };
    const Case cases[] = {
        // A read that gives up waits as long again for the reply on its way, and drops it.
        {"never answers",
         [](sim::InterfaceId id) { sim::setDefaultBehaviour(id, sim::mute()); },
         258, // timed out
         {0x00},
         2000},
        {"the third read times out",
         [](sim::InterfaceId id) { sim::onRequest(id, 3, sim::mute()); },
         258, // timed out
         {0x00, 0x20, 0x40},
         2000},
        // A read the system fails at once drains for 2000 ms.
        {"the second read fails",
         [](sim::InterfaceId id) { sim::onRequest(id, 2, sim::failRead(ERROR_GEN_FAILURE)); },
         0,
         {0x00, 0x20},
         2000},
        {"the third read ends of file",
         [](sim::InterfaceId id) { sim::onRequest(id, 3, sim::failRead(ERROR_HANDLE_EOF)); },
         0,
         {0x00, 0x20, 0x40},
         2000},
        // A failure may be another request's: the reply is waited out for 2000 ms after
        // it, since when within the wait it came is not known.
        {"the second read fails after 300 ms",
         [](sim::InterfaceId id) { sim::onRequest(id, 2, sim::failRead(ERROR_GEN_FAILURE, 300)); },
         0,
         {0x00, 0x20},
         2300},
        {"the second write is refused",
         [](sim::InterfaceId id) { sim::onRequest(id, 2, sim::refuseWrite(ERROR_GEN_FAILURE)); },
         0,
         {0x00},
         0},
        // Cancelled after its wait, it may have reached the instrument all the same: its reply
        // is waited out for 2000 ms.
        {"the first write stalls",
         [](sim::InterfaceId id) { sim::onRequest(id, 1, sim::stallWrite()); },
         0,
         {},
         3000},
        // Its reply comes after the read gave up: it is drained as it comes, and must not pass
        // for the next block's.
        {"the first reply comes too late",
         [](sim::InterfaceId id) { sim::onRequest(id, 1, sim::answerAfter(1200)); },
         258, // timed out
         {0x00},
         1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startAfresh();
        instrument = sim::attachInstrument(sim::withCalibration(sim::plausibleInstrument(), 7, 8));
        c.arrange(instrument);
        ASSERT_NO_FATAL_FAILURE(find());
        sim::Millis began = sim::now();
        EXPECT_EQ(readDeviceInfo(), c.result);
        EXPECT_EQ(sim::now() - began, c.took);
        EXPECT_EQ(blocksRequested(), c.requested);
        expectRecordUntouched();
        EXPECT_EQ(sim::unsettled(), "") << sim::callLogText();
        sim::advance(2000); // nothing may land afterwards either
        EXPECT_TRUE(sim::problems().empty()) << sim::problemsText();
    }
}

TEST_F(CommandsTest, AnInstrumentThatCannotBeOpenedGivesZeroWithoutATransfer) {
    struct Case {
        const char* what;
        int failingOpen; // which of the two opens fails; 0: both (unplugged)
    };
    for (Case c : {Case{"unplugged after discovery", 0}, Case{"the write open fails", 1},
                   Case{"the read open fails", 2}}) {
        SCOPED_TRACE(c.what);
        startAfresh();
        instrument = sim::attachInstrument();
        ASSERT_NO_FATAL_FAILURE(find());
        if (c.failingOpen == 0) {
            sim::unplug(instrument);
        } else {
            sim::failCall(Service::CreateFileW, sim::countOf(Service::CreateFileW) + c.failingOpen);
        }
        EXPECT_EQ(readDeviceInfo(), 0);
        EXPECT_EQ(callsSince(Service::CreateFileW).size(), 2u) << "both opens are tried";
        EXPECT_TRUE(callsSince(Service::WriteFile).empty());
        EXPECT_TRUE(callsSince(Service::ReadFile).empty());
        expectRecordUntouched();
        EXPECT_EQ(sim::unsettled(), "");
    }
}

TEST_F(CommandsTest, AChangedCalibrationIsReadOnTheNextCall) {
    instrument = sim::attachInstrument();
    ASSERT_NO_FATAL_FAILURE(find());
    ASSERT_EQ(readDeviceInfo(), 1);
    EXPECT_EQ(deviceRecord->slope, 1000);
    sim::setCalibration(instrument, -1, -1);
    ASSERT_EQ(readDeviceInfo(), 1);
    EXPECT_EQ(deviceRecord->slope, -1);
    EXPECT_EQ(deviceRecord->offset, -1);
}

} // namespace
