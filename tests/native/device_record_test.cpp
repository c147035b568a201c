// Finding the instrument and keeping the process-wide record of it.
#include "device/device_record.h"
#include "sim.h"

#include "device_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using DeviceRecordTest = DeviceTest;

std::string found() {
    return deviceRecord == nullptr ? "" : deviceRecord->devicePath;
}

TEST_F(DeviceRecordTest, WithNoInstrumentEveryCallSearchesAfreshAndNoRecordSurvives) {
    sim::attachOtherHidDevice(0x046D, 0xC52B);
    for (int call = 1; call <= 3; ++call) {
        EXPECT_EQ(ensureDevice(), 0);
        EXPECT_EQ(deviceRecord, nullptr);
        EXPECT_EQ(sim::countOf(sim::Service::SetupDiGetClassDevsW), call);
    }
    sim::Counters counters = sim::counters();
    EXPECT_EQ(counters.heapAllocations, counters.heapReleases);
}

TEST_F(DeviceRecordTest, AFoundInstrumentIsKeptWithItsDefaultsAndNeverSearchedForAgain) {
    sim::InterfaceId id = sim::attachInstrument();
    ASSERT_EQ(ensureDevice(), 1);
    ASSERT_NE(deviceRecord, nullptr);
    EXPECT_EQ(deviceRecord->status, 1);
    EXPECT_EQ(found(), sim::narrow(sim::pathOf(id)));
    EXPECT_EQ(deviceRecord->slope, 1);
    EXPECT_EQ(deviceRecord->offset, 0);
    EXPECT_STREQ(deviceRecord->serialNumber, "0000-00000000-000000000000000000");
    EXPECT_STREQ(deviceRecord->deviceName, "Orvane device not found         ");
    EXPECT_EQ(std::strlen(deviceRecord->deviceName), 32u);

    // Unplugged after discovery: not noticed here.
    DeviceRecord* record = deviceRecord;
    sim::unplug(id);
    int calls = static_cast<int>(sim::calls().size());
    EXPECT_EQ(ensureDevice(), 1);
    EXPECT_EQ(deviceRecord, record);
    EXPECT_EQ(static_cast<int>(sim::calls().size()), calls) << "no platform call at all";
}

TEST_F(DeviceRecordTest, TheFirstOfTwoInstrumentsInEnumerationOrderIsChosenForGood) {
    auto [first, second] = sim::attachTwoInstrumentsSecondEnumeratedFirst();
    ASSERT_EQ(ensureDevice(), 1);
    EXPECT_EQ(found(), sim::narrow(sim::pathOf(first)));
    sim::unplug(first);
    EXPECT_EQ(ensureDevice(), 1);
    EXPECT_EQ(found(), sim::narrow(sim::pathOf(first)));
    // The second was never even opened.
    for (const sim::Call& call : sim::callsOf(sim::Service::CreateFileW)) {
        EXPECT_NE(call.device, second);
    }
}

// Interfaces that must be passed over, each alone and each before a real instrument, with the
// verdict the search gives an observer and which of its two opens went through.
struct PassedOver {
    const char* what;
    sim::InterfaceId (*attach)();
    SearchVerdict verdict;
    bool openedForWrite = true;
    bool openedForRead = true;
};

const PassedOver passedOver[] = {
    {"right vendor, other product", [] { return sim::attachOtherHidDevice(0x30E9, 0x002C); },
     SearchVerdict::OtherDevice},
    {"right product, other vendor", [] { return sim::attachOtherHidDevice(0x30EA, 0x002B); },
     SearchVerdict::OtherDevice},
    {"vendor and product swapped", [] { return sim::attachOtherHidDevice(0x002B, 0x30E9); },
     SearchVerdict::OtherDevice},
    {"opens for writing only", sim::attachInstrumentOpeningOnlyForWriting,
     SearchVerdict::NotOpenedBothWays, true, false},
    {"opens for reading only", sim::attachInstrumentOpeningOnlyForReading,
     SearchVerdict::NotOpenedBothWays, false, true},
    {"opens neither way",
     [] {
         sim::InterfaceSpec spec;
         spec.path = sim::devicePathFor(1);
         spec.opensForRead = spec.opensForWrite = false;
         return sim::addInterface(spec);
     },
     SearchVerdict::NotOpenedBothWays, false, false},
    {"a path of 256 characters", [] { return sim::attachInstrumentAt(sim::Path(256, u'p')); },
     SearchVerdict::PathNotKept},
    {"reports of 9 and 9 bytes", [] { return sim::attachCollectionWithReports(9, 9); },
     SearchVerdict::OtherReports},
    {"an output report of 64 bytes", [] { return sim::attachCollectionWithReports(65, 64); },
     SearchVerdict::OtherReports},
    {"an input report of 129 bytes", [] { return sim::attachCollectionWithReports(129, 65); },
     SearchVerdict::OtherReports},
    {"a path with a character above 0xFF",
     [] {
         return sim::attachInstrumentAt(sim::widen("\\\\?\\hid#vid_30e9&pid_002b#") + u"\u0100");
     },
     SearchVerdict::PathNotKept},
};

TEST_F(DeviceRecordTest, InterfacesThatAreNotAUsableInstrumentArePassedOver) {
    for (const PassedOver& candidate : passedOver) {
        SCOPED_TRACE(candidate.what);
        sim::reset();
        candidate.attach();
        char path[DEVICE_PATH_SIZE] = "stale";
        EXPECT_EQ(findDevice(path), 0);
        EXPECT_STREQ(path, "");
        EXPECT_EQ(ensureDevice(), 0);
        EXPECT_EQ(sim::unsettled(), "");

        sim::reset();
        candidate.attach();
        sim::InterfaceId instrument = sim::attachInstrument();
        EXPECT_EQ(findDevice(path), 1);
        EXPECT_EQ(std::string(path), sim::narrow(sim::pathOf(instrument)));
        EXPECT_EQ(sim::unsettled(), "");
    }
}

std::vector<SearchStep> stepsSeen;
void recordStep(const SearchStep& step) {
    stepsSeen.push_back(step);
}

// What orvane-host --probe learns of the search: the verdict on each interface it looks at, from
// the search itself, which makes the very same calls with an observer as without.
TEST_F(DeviceRecordTest, AnObserverHearsEveryVerdictAndTheSearchMakesTheSameCalls) {
    for (const PassedOver& candidate : passedOver) {
        SCOPED_TRACE(candidate.what);
        std::vector<sim::Service> unobserved;
        for (bool observe : {false, true}) {
            sim::reset();
            candidate.attach();
            sim::attachInstrument();
            stepsSeen.clear();
            searchObserver = observe ? recordStep : nullptr;
            char path[DEVICE_PATH_SIZE];
            EXPECT_EQ(findDevice(path), 1);
            searchObserver = nullptr;
            std::vector<sim::Service> services;
            for (const sim::Call& call : sim::calls()) {
                services.push_back(call.service);
            }
            if (!observe) {
                unobserved = services;
            } else {
                EXPECT_EQ(services, unobserved);
            }
        }
        ASSERT_EQ(stepsSeen.size(), 2u);
        EXPECT_EQ(stepsSeen[0].index, 0u);
        EXPECT_EQ(stepsSeen[0].verdict, candidate.verdict);
        EXPECT_EQ(stepsSeen[0].openedForWrite, candidate.openedForWrite);
        EXPECT_EQ(stepsSeen[0].openedForRead, candidate.openedForRead);
        EXPECT_EQ(stepsSeen[1].index, 1u);
        EXPECT_EQ(stepsSeen[1].verdict, SearchVerdict::Taken);
        EXPECT_EQ(stepsSeen[1].attributes.ProductID, 0x002B);
    }
}

// The lengths are what the search tells an observer, input first; an interface whose lengths
// cannot be read is passed over like one whose lengths are wrong, its preparsed data freed.
TEST_F(DeviceRecordTest, TheReportLengthsAreToldAndLengthsThatCannotBeReadArePassedOver) {
    sim::attachCollectionWithReports(129, 64);
    sim::attachInstrument();
    stepsSeen.clear();
    searchObserver = recordStep;
    char path[DEVICE_PATH_SIZE];
    EXPECT_EQ(findDevice(path), 1);
    ASSERT_EQ(stepsSeen.size(), 2u);
    EXPECT_EQ(stepsSeen[0].inputReportLength, 129);
    EXPECT_EQ(stepsSeen[0].outputReportLength, 64);
    EXPECT_EQ(stepsSeen[1].inputReportLength, 65);
    EXPECT_EQ(stepsSeen[1].outputReportLength, 65);

    for (sim::Service failing : {sim::Service::HidD_GetPreparsedData, sim::Service::HidP_GetCaps}) {
        SCOPED_TRACE(sim::serviceName(failing));
        sim::reset();
        sim::attachInstrument();
        sim::InterfaceId second = sim::attachInstrument();
        sim::failCall(failing, 1);
        stepsSeen.clear();
        EXPECT_EQ(findDevice(path), 1);
        EXPECT_EQ(std::string(path), sim::narrow(sim::pathOf(second)));
        ASSERT_EQ(stepsSeen.size(), 2u);
        EXPECT_EQ(stepsSeen[0].verdict, SearchVerdict::ReportsUnreadable);
        EXPECT_EQ(sim::countOf(sim::Service::HidD_FreePreparsedData),
                  failing == sim::Service::HidP_GetCaps ? 2 : 1);
        EXPECT_EQ(sim::unsettled(), "");
    }
    searchObserver = nullptr;
}

TEST_F(DeviceRecordTest, APathOf255CharactersIsKeptWholeAndOpensAgain) {
    sim::Path path = sim::widen("\\\\?\\hid#vid_30e9&pid_002b#\xe9\xff#");
    path += sim::Path(255 - path.size(), u'q');
    sim::InterfaceId id = sim::attachInstrumentAt(path);
    ASSERT_EQ(ensureDevice(), 1);
    EXPECT_EQ(std::strlen(deviceRecord->devicePath), 255u);
    EXPECT_EQ(sim::widen(deviceRecord->devicePath), sim::pathOf(id));
}

TEST_F(DeviceRecordTest,
       TheSearchOpensWriteThenReadAsksAttributesAndReportLengthsOnTheWriteHandleAndClosesAll) {
    sim::attachOtherHidDevice(0x046D, 0xC52B);
    sim::InterfaceId id = sim::attachInstrument();
    char path[DEVICE_PATH_SIZE];
    ASSERT_EQ(findDevice(path), 1);

    const sim::Call classDevs = sim::callsOf(sim::Service::SetupDiGetClassDevsW).at(0);
    EXPECT_EQ(classDevs.flags, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    std::vector<sim::Call> opens = sim::callsOf(sim::Service::CreateFileW);
    ASSERT_EQ(opens.size(), 4u);
    for (std::size_t i = 0; i < opens.size(); ++i) {
        EXPECT_EQ(opens[i].access, i % 2 == 0 ? GENERIC_WRITE : GENERIC_READ);
        EXPECT_EQ(opens[i].flags, 0u) << "the search opens without flags";
    }
    std::vector<sim::Call> attributes = sim::callsOf(sim::Service::HidD_GetAttributes);
    ASSERT_EQ(attributes.size(), 2u);
    EXPECT_EQ(attributes[1].handle, opens[2].handle);
    EXPECT_EQ(attributes[1].device, id);
    // The report lengths of the instrument only, read through the same handle, the preparsed
    // data freed at once; then nothing but the releases.
    int match = sim::findCall(sim::Service::HidD_GetAttributes,
                              sim::findCall(sim::Service::HidD_GetAttributes) + 1);
    const sim::Service lengths[] = {sim::Service::HidD_GetPreparsedData, sim::Service::HidP_GetCaps,
                                    sim::Service::HidD_FreePreparsedData};
    ASSERT_EQ(sim::countOf(sim::Service::HidD_GetPreparsedData), 1);
    for (std::size_t k = 0; k < 3; ++k) {
        const sim::Call& made = sim::calls().at(static_cast<std::size_t>(match) + 1 + k);
        EXPECT_EQ(made.service, lengths[k]) << k;
        EXPECT_EQ(made.device, k < 2 ? id : -1) << k;
    }
    EXPECT_EQ(sim::calls().at(static_cast<std::size_t>(match) + 1).handle, opens[2].handle);
    for (std::size_t i = static_cast<std::size_t>(match) + 4; i < sim::calls().size(); ++i) {
        sim::Service service = sim::calls()[i].service;
        EXPECT_TRUE(service == sim::Service::CloseHandle ||
                    service == sim::Service::SetupDiDestroyDeviceInfoList ||
                    service == sim::Service::HeapAlloc)
            << sim::serviceName(service);
    }
    EXPECT_EQ(sim::counters().heapAllocations, sim::counters().heapReleases);
}

TEST_F(DeviceRecordTest, EnumerationThatCannotStartGivesTwoAndNoRecord) {
    sim::attachInstrument();
    sim::failCall(sim::Service::SetupDiGetClassDevsW, 1);
    char path[DEVICE_PATH_SIZE] = "stale";
    EXPECT_EQ(findDevice(path), 2); // the enumeration could not start
    EXPECT_STREQ(path, "");
    sim::failCall(sim::Service::SetupDiGetClassDevsW, 2);
    EXPECT_EQ(ensureDevice(), 0);
    EXPECT_EQ(deviceRecord, nullptr);
    EXPECT_EQ(ensureDevice(), 1) << "the next call searches again";
}

TEST_F(DeviceRecordTest, ARecordThatCannotBeAllocatedIsTriedAgainNextCall) {
    sim::attachInstrument();
    sim::failHeapAlloc(1);
    EXPECT_EQ(ensureDevice(), 0);
    EXPECT_EQ(deviceRecord, nullptr);
    EXPECT_EQ(sim::countOf(sim::Service::SetupDiGetClassDevsW), 0);
    EXPECT_EQ(ensureDevice(), 1);
}

// Whatever single call fails, the search ends sanely: a known result, a path that is empty or the
// instrument's, nothing left open; and a found instrument is always the real one.
TEST_F(DeviceRecordTest, EveryFailurePointOfTheSearchEndsSanely) {
    auto world = [] {
        sim::reset();
        sim::attachOtherHidDevice(0x046D, 0xC52B);
        return sim::attachInstrument();
    };
    world();
    char path[DEVICE_PATH_SIZE];
    ASSERT_EQ(findDevice(path), 1);
    int points = sim::counters().failableCalls;
    int allocations = sim::counters().heapAllocations;
    ASSERT_GT(points, 10);

    for (int k = 1; k <= points + allocations; ++k) {
        SCOPED_TRACE(k <= points ? "platform call " + std::to_string(k)
                                 : "heap allocation " + std::to_string(k - points));
        sim::InterfaceId id = world();
        if (k <= points) {
            sim::failPlatformCall(k);
        } else {
            sim::failHeapAlloc(k - points);
        }
        std::memset(path, 'x', sizeof path);
        std::int32_t result = findDevice(path);
        // 1 found, 0 not found, 2 the enumeration could not start.
        EXPECT_TRUE(result == 1 || result == 0 || result == 2);
        EXPECT_EQ(std::string(path), result == 1 ? sim::narrow(sim::pathOf(id)) : "");
        EXPECT_EQ(sim::unsettled(), "");
        EXPECT_EQ(sim::counters().heapAllocations - sim::counters().heapReleases,
                  k > points ? 1 : 0); // only the failed allocation is unmatched
    }
}

} // namespace
