// The turn at the instrument as the platform sees it: the mutex's name, rights and security as
// the system is handed them, and what the turn tells orvane-host's probe in each state the mutex
// can be in.
#include "external/external.h"
#include "functions/device_call.h"
#include "functions/device_turn.h"
#include "functions/led.h"
#include "functions/luminance.h"
#include "sim.h"

#include "device_fixture.h"
#include "scenarios.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

class DeviceTurnTest : public DeviceTest {};

// An ACE as text, so that a wrong one reads as what it is.
std::string aceText(const sim::AceSeen& ace) {
    char text[64];
    std::snprintf(text, sizeof(text), "type 0x%02X flags 0x%02X mask 0x%08X ", ace.type, ace.flags,
                  ace.mask);
    return text + ace.sid;
}

std::vector<std::string> aceTexts(const std::vector<sim::AceSeen>& aces) {
    std::vector<std::string> texts;
    for (const sim::AceSeen& ace : aces) {
        texts.push_back(aceText(ace));
    }
    return texts;
}

// The values are Windows' own (winnt.h), written out rather than taken from the product.
TEST_F(DeviceTurnTest, TheFirstDeviceCallMakesTheMachineWideMutexUnderTheTurnsSecurity) {
    const std::vector<std::string> dacl = {
        // Authenticated Users: SYNCHRONIZE | MUTEX_MODIFY_STATE, to wait and to release.
        "type 0x00 flags 0x00 mask 0x00100001 S-1-5-11",
        // SYSTEM and Administrators: MUTEX_ALL_ACCESS.
        "type 0x00 flags 0x00 mask 0x001F0001 S-1-5-18",
        "type 0x00 flags 0x00 mask 0x001F0001 S-1-5-32-544",
        // OWNER RIGHTS: the maker, as owner, no more than a turn (no implicit WRITE_DAC).
        "type 0x00 flags 0x00 mask 0x00100001 S-1-3-4",
    };
    // The low mandatory label, no-write-up.
    const std::vector<std::string> sacl = {"type 0x11 flags 0x00 mask 0x00000001 S-1-16-4096"};
    // SE_SELF_RELATIVE | SE_DACL_PROTECTED | SE_SACL_PRESENT | SE_DACL_PRESENT: the DACL is
    // protected, so the namespace it is made in adds nothing to it.
    constexpr SECURITY_DESCRIPTOR_CONTROL CONTROL = 0x8000 | 0x1000 | 0x0010 | 0x0004;
    struct Case {
        const char* what;
        XFunction function;
    };
    const Case cases[] = {{"readLuminance", readLuminance}, {"lightLED", lightLED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startAfresh();
        sim::attachInstrument();
        char* reply = nullptr;
        std::int32_t word4 = 0;
        std::int32_t word5 = 0;
        c.function(0, 0, &reply, &word4, &word5);
        std::free(reply);
        ASSERT_EQ(sim::mutexOpens().size(), 1u);
        const sim::MutexOpen& open = sim::mutexOpens()[0];
        EXPECT_EQ(sim::narrow(open.name), "Global\\Orvane-30E9-002B");
        EXPECT_EQ(open.access, 0x00100001u) << "SYNCHRONIZE | MUTEX_MODIFY_STATE only";
        EXPECT_EQ(open.flags, 0u);
        const sim::DescriptorSeen& security = open.security;
        ASSERT_TRUE(security.given);
        EXPECT_EQ(security.malformed, "");
        EXPECT_EQ(security.control, CONTROL);
        EXPECT_FALSE(security.hasOwner) << "the maker's own default owner";
        EXPECT_FALSE(security.hasGroup);
        EXPECT_FALSE(security.nullDacl);
        EXPECT_EQ(aceTexts(security.dacl), dacl);
        EXPECT_EQ(aceTexts(security.sacl), sacl);
    }
}

bool conversationRan = false;
int locksInConversation = 0;

char* converse() {
    conversationRan = true;
    locksInConversation = sim::locksHeld();
    return makeReply("conversed");
}

// What the probe is told, in each state of the mutex; the conversation runs only in the turn.
TEST_F(DeviceTurnTest, TheOutcomeSaysWhetherTheTurnWasHadAndWhyNot) {
    const sim::Path name = sim::widen("Global\\Orvane-30E9-002B");
    struct Case {
        const char* what;
        std::function<void()> arrange;
        TurnRefusal refusal;
        DWORD error;
        bool abandoned;
    };
    const Case cases[] = {
        {"free", [] {}, TurnRefusal::None, 0, false},
        // This process has called before, so its handle keeps the mutex through the end.
        {"abandoned by a holder that ended holding it",
         [&] {
             std::free(inDeviceTurn(converse));
             sim::holdMutexElsewhere(name, sim::now(), true);
         },
         TurnRefusal::None, 0, true},
        // The one end the turn cannot see: the mutex went with the holder that ended.
        {"gone with a holder that ended holding it, before this process's first call",
         [&] { sim::holdMutexElsewhere(name, sim::now(), true); }, TurnRefusal::None, 0, false},
        {"kept by another process", [&] { sim::holdMutexElsewhere(name, sim::NEVER); },
         TurnRefusal::Kept, 0, false},
        {"its name an event's", [&] { sim::takeMutexNameElsewhere(name, ERROR_INVALID_HANDLE); },
         TurnRefusal::CannotOpen, ERROR_INVALID_HANDLE, false},
        {"its security shuts this process out",
         [&] { sim::takeMutexNameElsewhere(name, ERROR_ACCESS_DENIED); }, TurnRefusal::CannotOpen,
         ERROR_ACCESS_DENIED, false},
        {"made elsewhere without the right to wait for it",
         [&] { sim::limitMutexAccessElsewhere(name, MUTEX_MODIFY_STATE); }, TurnRefusal::CannotOpen,
         ERROR_ACCESS_DENIED, false},
        // The mutex opened, so the error is the wait's own.
        {"the wait fails",
         [] { sim::failCall(sim::Service::WaitForSingleObject, 1, ERROR_INVALID_HANDLE); },
         TurnRefusal::WaitFailed, ERROR_INVALID_HANDLE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startAfresh();
        c.arrange();
        int releasesBefore = sim::countOf(sim::Service::ReleaseMutex);
        sim::Millis began = sim::now();
        conversationRan = false;
        locksInConversation = 0;
        TurnOutcome outcome{TurnRefusal::Kept, 12345, true};
        char* reply = inDeviceTurn(converse, &outcome);
        bool had = c.refusal == TurnRefusal::None;
        EXPECT_EQ(std::string(reply), had ? "conversed" : scenarios::NOT_FOUND);
        std::free(reply);
        EXPECT_EQ(conversationRan, had);
        if (had) {
            EXPECT_EQ(locksInConversation, 2) << "the process's lock and the mutex";
        }
        EXPECT_EQ(outcome.refusal, c.refusal);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.abandoned, c.abandoned);
        EXPECT_EQ(sim::countOf(sim::Service::ReleaseMutex) - releasesBefore, had ? 1 : 0);
        // After an end in the turn, the ended holder's last reply has its time to pass first.
        if (had) {
            EXPECT_EQ(sim::now() - began, c.abandoned ? 2000u : 0u);
        }
        EXPECT_EQ(sim::unsettled(), "") << sim::callLogText();
    }
}

} // namespace
