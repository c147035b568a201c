// The instrument functions as the platform sees them: which handles each operation opens, in
// which order, and what a reading leaves in the record.
#include "device/device_record.h"
#include "external/external.h"
#include "functions/device_call.h"
#include "functions/led.h"
#include "functions/luminance.h"
#include "sim.h"

#include "device_fixture.h"
#include "scenarios.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

class FunctionsTest : public DeviceTest {
  protected:
    // Calls a host function and returns its reply text ("(null)" for a null reply).
    static std::string call(XFunction function) {
        char* reply = nullptr;
        std::int32_t word4 = 0;
        std::int32_t word5 = 0;
        function(0, 0, &reply, &word4, &word5);
        EXPECT_EQ(word4, 1);
        EXPECT_EQ(word5, 0);
        std::string text = reply != nullptr ? reply : "(null)";
        std::free(reply);
        return text;
    }
};

// The device traffic after the search: opens (by access), transfers and closes, as letters.
//   W/R = CreateFileW for writing/reading, w/r = WriteFile/ReadFile, x = CloseHandle of a device
std::string trafficAfterSearch() {
    std::string traffic;
    std::set<HANDLE> deviceHandles;
    int from = sim::findCall(sim::Service::SetupDiDestroyDeviceInfoList);
    const std::vector<sim::Call>& calls = sim::calls();
    for (std::size_t i = from < 0 ? 0 : from + 1; i < calls.size(); ++i) {
        const sim::Call& c = calls[i];
        switch (c.service) {
        case sim::Service::CreateFileW:
            deviceHandles.insert(c.handle);
            traffic += c.access == GENERIC_WRITE ? 'W' : c.access == GENERIC_READ ? 'R' : '?';
            break;
        case sim::Service::WriteFile:
            traffic += 'w';
            break;
        case sim::Service::ReadFile:
            traffic += 'r';
            break;
        case sim::Service::CloseHandle:
            // Events are closed too; only device handles count here.
            if (deviceHandles.count(c.handle) != 0) {
                traffic += 'x';
            }
            break;
        default:
            break;
        }
    }
    return traffic;
}

TEST_F(FunctionsTest, AReadingOpensWriteThenReadBeforeEachOperationsFirstRequest) {
    sim::attachInstrument();
    EXPECT_EQ(call(readLuminance), "2.048000");
    // The three info blocks share one pair of handles; the sample read opens its own pair. Both
    // handles exist before the first request, so no reply can arrive unseen.
    EXPECT_EQ(trafficAfterSearch(), "WRwrwrwrxx"
                                    "WRwrxx");
}

TEST_F(FunctionsTest, TheLedCommandOpensForWritingOnlyAndReadsNothing) {
    sim::attachInstrument();
    EXPECT_EQ(call(lightLED), scenarios::LED_SUCCESS);
    EXPECT_EQ(trafficAfterSearch(), "Wwx"
                                    "Wwx");
}

TEST_F(FunctionsTest, AReadingLeavesTheInstrumentsIdentityCalibrationAndReadingInTheRecord) {
    sim::Instrument instrument =
        sim::withCalibration(sim::withSamples(sim::plausibleInstrument(), 0xFFFF), 2000, -500);
    instrument.serialNumber = sim::textBlock("SN-0042");
    instrument.name = sim::textBlock("Bench photometer");
    sim::attachInstrument(instrument);
    EXPECT_EQ(call(readLuminance), "523.780029");
    ASSERT_NE(deviceRecord, nullptr);
    EXPECT_EQ(std::string(deviceRecord->serialNumber), "SN-0042" + std::string(25, ' '));
    EXPECT_EQ(std::string(deviceRecord->deviceName), "Bench photometer" + std::string(16, ' '));
    EXPECT_EQ(deviceRecord->slope, 2000);
    EXPECT_EQ(deviceRecord->offset, -500);
    // Five counts of 65535 at 4.096 V per 5120; then 2000 × volts / 1000 − 500 / 1000.
    EXPECT_EQ(deviceRecord->volts, static_cast<float>(327675.0 * 4.096 / 5120.0));
    EXPECT_FLOAT_EQ(deviceRecord->luminance, 523.78f);
}

TEST_F(FunctionsTest, ADeviceFunctionThatGivesUpForgetsTheInstrument) {
    sim::InterfaceId id = sim::attachInstrument();
    EXPECT_EQ(call(readLuminance), "2.048000");
    sim::unplug(id);
    EXPECT_EQ(call(lightLED), scenarios::NOT_FOUND);
    EXPECT_EQ(deviceRecord, nullptr);
}

// The platform calls of the last host call, the run-time heap left out.
std::vector<sim::Call> platformCalls() {
    std::vector<sim::Call> calls;
    for (const sim::Call& c : sim::calls()) {
        if (c.service != sim::Service::HeapAlloc) {
            calls.push_back(c);
        }
    }
    return calls;
}

TEST_F(FunctionsTest, EveryDeviceCallIsOneTurnUnderTheProcessLockAndTheMachineMutex) {
    struct Case {
        const char* what;
        XFunction function;
        bool attach;
        const char* reply;
    };
    const Case cases[] = {
        {"a reading", readLuminance, true, "2.048000"},
        {"the LED", lightLED, true, scenarios::LED_SUCCESS},
        {"no instrument", readLuminance, false, scenarios::NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startAfresh();
        if (c.attach) {
            sim::attachInstrument();
        }
        EXPECT_EQ(call(c.function), c.reply);
        std::vector<sim::Call> calls = platformCalls();
        ASSERT_GE(calls.size(), 6u);
        const sim::Call& lock = calls[0];
        const sim::Call& create = calls[1];
        const sim::Call& wait = calls[2];
        EXPECT_EQ(lock.service, sim::Service::AcquireSRWLockExclusive);
        EXPECT_EQ(create.service, sim::Service::CreateMutexExW);
        // Only the rights a turn needs: a mutex another host made may grant no more.
        EXPECT_EQ(create.access, SYNCHRONIZE | MUTEX_MODIFY_STATE);
        EXPECT_EQ(create.flags, 0u) << "not taken at creation";
        EXPECT_EQ(wait.service, sim::Service::WaitForSingleObject);
        EXPECT_EQ(wait.handle, create.handle);
        EXPECT_EQ(wait.milliseconds, 10000u);
        // Everything else happens inside; the mutex is released, then the lock. The handle stays
        // open for the next call, so that an end of another holder in its turn is seen.
        const sim::Call* last = &calls[calls.size() - 2];
        EXPECT_EQ(last[0].service, sim::Service::ReleaseMutex);
        EXPECT_EQ(last[0].handle, create.handle);
        EXPECT_EQ(last[1].service, sim::Service::ReleaseSRWLockExclusive);
        EXPECT_EQ(last[1].handle, lock.handle);
        for (std::size_t i = 3; i + 2 < calls.size(); ++i) {
            EXPECT_NE(calls[i].service, sim::Service::AcquireSRWLockExclusive);
            EXPECT_NE(calls[i].service, sim::Service::CreateMutexExW);
            EXPECT_FALSE(calls[i].service == sim::Service::CloseHandle &&
                         calls[i].handle == create.handle);
        }
        EXPECT_EQ(sim::openMutexes(), 1);
        // The next call waits on the same handle, and makes no other.
        EXPECT_EQ(call(c.function), c.reply);
        EXPECT_EQ(sim::countOf(sim::Service::CreateMutexExW), 1);
        int first = sim::findCall(sim::Service::AcquireSRWLockExclusive);
        int second = sim::findCall(sim::Service::AcquireSRWLockExclusive, first + 1);
        ASSERT_GT(second, first);
        int nextWait = sim::findCall(sim::Service::WaitForSingleObject, second);
        ASSERT_GT(nextWait, second);
        EXPECT_EQ(sim::calls()[static_cast<std::size_t>(nextWait)].handle, create.handle);
        EXPECT_EQ(sim::openMutexes(), 1);
    }
}

} // namespace
