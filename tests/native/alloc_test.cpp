// Every allocation the library makes, failing on demand, seen from the host: the record, a search's
// detail record, the wide copy of the path behind every open, and the reply. Each failure has the
// outcome the product's rules give it, and leaves nothing behind.
#include "device/device_record.h"
#include "external/external.h"
#include "functions/device_turn.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr const char* NOT_FOUND =
    "Error: Unable to find attached USB device. Please reattach the device and try again.";
constexpr const char* LED_SUCCESS = "Success writing LED to device.";
constexpr const char* TEST_TEXT = "Orvane External Successfully Integrated.";
constexpr const char* PLAUSIBLE_READING = "2.048000";

XFunction functionNamed(const char* name) {
    for (const XtableRow* row = Xtable; row->name[0] != '\0'; ++row) {
        if (std::strcmp(row->name, name) == 0) {
            return row->function;
        }
    }
    return nullptr;
}

// What the library allocates, told apart by the calls around each allocation.
enum class Role { Record, Detail, WideCopy, Reply };

const char* roleName(Role role) {
    switch (role) {
    case Role::Record:
        return "record";
    case Role::Detail:
        return "detail record";
    case Role::WideCopy:
        return "wide path copy";
    case Role::Reply:
        return "reply";
    }
    return "?";
}

// The role of each allocation in the call log, in order. The reply is the call's last allocation;
// the record is made just before the search begins; a detail record right after the size query;
// a wide copy right before its open.
std::vector<Role> rolesOfAllocations() {
    const std::vector<sim::Call>& log = sim::calls();
    auto neighbour = [&log](std::size_t from, int step) {
        for (auto i = static_cast<std::ptrdiff_t>(from) + step;
             i >= 0 && i < static_cast<std::ptrdiff_t>(log.size()); i += step) {
            if (log[static_cast<std::size_t>(i)].service != sim::Service::HeapAlloc) {
                return log[static_cast<std::size_t>(i)].service;
            }
        }
        return sim::Service::HeapAlloc; // none
    };
    std::vector<Role> roles;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].service != sim::Service::HeapAlloc) {
            continue;
        }
        sim::Service before = neighbour(i, -1);
        sim::Service after = neighbour(i, +1);
        if (after == sim::Service::HidD_GetHidGuid) {
            roles.push_back(Role::Record);
        } else if (before == sim::Service::SetupDiGetDeviceInterfaceDetailW) {
            roles.push_back(Role::Detail);
        } else if (after == sim::Service::CreateFileW) {
            roles.push_back(Role::WideCopy);
        } else {
            roles.push_back(Role::Reply);
        }
    }
    return roles;
}

struct Call {
    bool nullReply;
    std::string reply;
    std::int32_t word4;
    std::int32_t word5;
    sim::Millis took;
};

Call callHost(const char* function) {
    char junk = '?';
    char* reply = &junk;
    Call call{false, "", 0x5A5A5A5A, 0x5A5A5A5A, 0};
    sim::Millis began = sim::now();
    functionNamed(function)(0, 0, &reply, &call.word4, &call.word5);
    call.took = sim::now() - began;
    if (reply == nullptr) {
        call.nullReply = true;
    } else if (reply == &junk) {
        call.reply = "(reply slot not written)";
    } else {
        call.reply = reply;
        std::free(reply);
    }
    return call;
}

struct Case {
    const char* name;
    std::function<std::vector<sim::InterfaceId>()> arrange;
    const char* function;
    Role fails;
    int nth; // the nth allocation of that role in the call fails
    const char* reply;
    bool recordKept;
    sim::Millis took;
    // What the instruments took, each as "D7 C7" (LED values) or "C8 C8 C8 C2" (commands).
    std::vector<std::string> taken;
    const char* nextReply; // a following call with nothing failing; nullptr: none made
};

std::vector<sim::InterfaceId> oneInstrument() {
    return {sim::attachInstrument()};
}

std::vector<sim::InterfaceId> noInstrument() {
    return {sim::attachOtherHidDevice(0x046D, 0xC52B)};
}

// The first enumerated replies 3.596000, the second 2.048000.
std::vector<sim::InterfaceId> twoInstruments() {
    sim::InterfaceId first =
        sim::attachInstrument(sim::withCalibration(sim::plausibleInstrument(), 2000, -500));
    return {first, sim::attachInstrument()};
}

std::string takenBy(sim::InterfaceId id) {
    std::string text;
    char byte[4];
    for (const sim::ReceivedReport& report : sim::reportsReceived(id)) {
        std::uint8_t shown =
            report.bytes[1] == sim::COMMAND_LED_WRITE ? report.bytes[2] : report.bytes[1];
        std::snprintf(byte, sizeof byte, "%02X", shown);
        text += (text.empty() ? "" : " ") + std::string(byte);
    }
    return text;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        // The record: not found, the pointer stays null, no search; the next call tries again.
        {"record, reading",
         oneInstrument,
         "readLuminance",
         Role::Record,
         1,
         NOT_FOUND,
         false,
         0,
         {""},
         PLAUSIBLE_READING},
        {"record, LED",
         oneInstrument,
         "lightLED",
         Role::Record,
         1,
         NOT_FOUND,
         false,
         0,
         {""},
         LED_SUCCESS},
        // A detail record: that interface is passed over and the search goes on.
        {"detail of the first of two instruments, reading",
         twoInstruments,
         "readLuminance",
         Role::Detail,
         1,
         PLAUSIBLE_READING,
         true,
         0,
         {"", "C8 C8 C8 C2"},
         PLAUSIBLE_READING},
        {"detail of the first of two instruments, LED",
         twoInstruments,
         "lightLED",
         Role::Detail,
         1,
         LED_SUCCESS,
         true,
         100,
         {"", "D7 C7"},
         LED_SUCCESS},
        {"detail of the only instrument",
         oneInstrument,
         "readLuminance",
         Role::Detail,
         1,
         NOT_FOUND,
         false,
         0,
         {""},
         PLAUSIBLE_READING},
        // A wide copy: that open fails. The info-block read and the first LED write are retried
        // 100 ms later; the sample exchange and the second LED write are not, and give up.
        {"wide copy of the info read's write open",
         oneInstrument,
         "readLuminance",
         Role::WideCopy,
         1,
         PLAUSIBLE_READING,
         true,
         100,
         {"C8 C8 C8 C2"},
         nullptr},
        {"wide copy of the info read's read open",
         oneInstrument,
         "readLuminance",
         Role::WideCopy,
         2,
         PLAUSIBLE_READING,
         true,
         100,
         {"C8 C8 C8 C2"},
         nullptr},
        {"wide copy of the sample exchange's write open",
         oneInstrument,
         "readLuminance",
         Role::WideCopy,
         3,
         NOT_FOUND,
         false,
         0,
         {"C8 C8 C8"},
         PLAUSIBLE_READING},
        {"wide copy of the sample exchange's read open",
         oneInstrument,
         "readLuminance",
         Role::WideCopy,
         4,
         NOT_FOUND,
         false,
         0,
         {"C8 C8 C8"},
         PLAUSIBLE_READING},
        {"wide copy of the first LED write's open",
         oneInstrument,
         "lightLED",
         Role::WideCopy,
         1,
         LED_SUCCESS,
         true,
         200,
         {"D7 C7"},
         nullptr},
        {"wide copy of the second LED write's open",
         oneInstrument,
         "lightLED",
         Role::WideCopy,
         2,
         NOT_FOUND,
         false,
         100,
         {"D7"},
         LED_SUCCESS},
        // The reply: null, and everything else as it would have been.
        {"reply of a reading",
         oneInstrument,
         "readLuminance",
         Role::Reply,
         1,
         nullptr,
         true,
         0,
         {"C8 C8 C8 C2"},
         PLAUSIBLE_READING},
        {"reply of the LED command",
         oneInstrument,
         "lightLED",
         Role::Reply,
         1,
         nullptr,
         true,
         100,
         {"D7 C7"},
         LED_SUCCESS},
        {"not-found reply of a reading",
         noInstrument,
         "readLuminance",
         Role::Reply,
         1,
         nullptr,
         false,
         0,
         {""},
         NOT_FOUND},
        {"not-found reply of the LED command",
         noInstrument,
         "lightLED",
         Role::Reply,
         1,
         nullptr,
         false,
         0,
         {""},
         NOT_FOUND},
        {"reply of the self test",
         noInstrument,
         "testExternal",
         Role::Reply,
         1,
         nullptr,
         false,
         0,
         {""},
         TEST_TEXT},
    };
    return all;
}

void freshWorld() {
    forgetDevice();
    closeDeviceTurn();
    sim::reset();
}

// Blocks the library holds now beyond what the host was handed: zero, or one for the record.
int heldBlocks() {
    int succeeded = 0;
    for (const sim::Call& call : sim::calls()) {
        succeeded += call.service == sim::Service::HeapAlloc && call.result != 0;
    }
    return succeeded - sim::counters().heapReleases;
}

class AllocationFailure : public testing::TestWithParam<std::size_t> {
  protected:
    void TearDown() override { freshWorld(); }
};

TEST_P(AllocationFailure, HasTheOutcomeTheRulesGive) {
    const Case& c = cases()[GetParam()];

    // A clean run finds which allocation of the call has the role.
    freshWorld();
    c.arrange();
    callHost(c.function);
    std::vector<Role> roles = rolesOfAllocations();
    int k = 0;
    for (int i = 0, seen = 0; i < static_cast<int>(roles.size()) && k == 0; ++i) {
        if (roles[static_cast<std::size_t>(i)] == c.fails && ++seen == c.nth) {
            k = i + 1;
        }
    }
    ASSERT_NE(k, 0) << "the call makes no allocation " << c.nth << " of a " << roleName(c.fails)
                    << "\n"
                    << sim::callLogText();

    freshWorld();
    std::vector<sim::InterfaceId> ids = c.arrange();
    sim::failHeapAlloc(k);
    Call call = callHost(c.function);
    int replies = !call.nullReply;
    EXPECT_EQ(sim::counters().injectedFailures, 1);
    EXPECT_EQ(call.word4, 1);
    EXPECT_EQ(call.word5, 0);
    if (c.reply == nullptr) {
        EXPECT_TRUE(call.nullReply) << "reply \"" << call.reply << "\"";
    } else {
        EXPECT_FALSE(call.nullReply);
        EXPECT_EQ(call.reply, c.reply);
    }
    EXPECT_EQ(deviceRecord != nullptr, c.recordKept);
    EXPECT_EQ(call.took, c.took);
    ASSERT_EQ(ids.size(), c.taken.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(takenBy(ids[i]), c.taken[i]) << "interface " << i + 1;
    }
    if (c.fails == Role::Record) {
        EXPECT_EQ(sim::countOf(sim::Service::SetupDiGetClassDevsW), 0) << "searched without a "
                                                                          "record";
    }
    EXPECT_EQ(sim::unsettled(), "");
    EXPECT_EQ(heldBlocks() - replies, deviceRecord != nullptr ? 1 : 0)
        << "a block leaked or was released twice";

    if (c.nextReply != nullptr) {
        Call next = callHost(c.function);
        EXPECT_FALSE(next.nullReply);
        EXPECT_EQ(next.reply, c.nextReply) << "the call after the failure";
        EXPECT_EQ(sim::unsettled(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Each, AllocationFailure, testing::Range<std::size_t>(0, cases().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             std::string name;
                             for (const char* c = cases()[info.param].name; *c != '\0'; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

} // namespace
