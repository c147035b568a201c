// The host boundary: the table a host walks, the entry point and the device-free self test.
#include "external/external.h"
#include "functions/device_turn.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> FUNCTION_NAMES = {"readLuminance", "lightLED", "testExternal"};

struct Handout {
    const char* name = nullptr;
    XtableRow* table = nullptr;
    ReleaseFunction release = nullptr;
};

Handout callGetXtable() {
    Handout handout;
    getXtable(0x5A5A5A5A, -1, &handout.name, &handout.table, &handout.release);
    return handout;
}

TEST(FunctionTable, HostWalksRowsInOrderToTheTerminatingRow) {
    Handout handout = callGetXtable();
    EXPECT_STREQ(handout.name, "Brindlecot");
    std::vector<std::string> names;
    const XtableRow* row = handout.table;
    // A host knows no row count; it stops at the empty name.
    for (; row->name[0] != '\0'; ++row) {
        ASSERT_LT(names.size(), FUNCTION_NAMES.size()) << "no terminating row";
        names.push_back(row->name);
        EXPECT_STREQ(row->descriptor, "F") << row->name;
        EXPECT_EQ(row->reserved3, 0u) << row->name;
        EXPECT_NE(row->function, nullptr) << row->name;
        EXPECT_EQ(row->reserved5, 0u) << row->name;
    }
    EXPECT_EQ(names, FUNCTION_NAMES);
    // Every mark of the end, whichever one a host tests.
    ASSERT_NE(row->name, nullptr);
    ASSERT_NE(row->descriptor, nullptr);
    EXPECT_STREQ(row->descriptor, "");
    EXPECT_EQ(row->function, nullptr);
    EXPECT_EQ(row->reserved3, 0u);
    EXPECT_EQ(row->reserved5, 0u);
    EXPECT_EQ(row, &Xtable[3]);
}

TEST(FunctionTable, GetXtableHandsOutTheSameThingsEveryTime) {
    Handout first = callGetXtable();
    Handout second = callGetXtable();
    EXPECT_EQ(first.name, second.name);
    EXPECT_EQ(first.table, second.table);
    EXPECT_EQ(first.release, second.release);
    EXPECT_EQ(first.release, &std::free);
}

TEST(TestExternal, WritesBothStatusWordsAndAFreshReplyEachCall) {
    ReleaseFunction release = callGetXtable().release;
    char junk = 'x';
    char* replies[2] = {&junk, &junk};
    for (char*& reply : replies) {
        std::int32_t word4 = 0x5A5A5A5A;
        std::int32_t word5 = 0x5A5A5A5A;
        testExternal(7, 9, &reply, &word4, &word5);
        EXPECT_EQ(word4, 1);
        EXPECT_EQ(word5, 0);
        ASSERT_NE(reply, &junk);
        EXPECT_STREQ(reply, "Orvane External Successfully Integrated.");
    }
    EXPECT_NE(replies[0], replies[1]);
    release(replies[0]);
    EXPECT_STREQ(replies[1], "Orvane External Successfully Integrated.");
    release(replies[1]);
    release(nullptr); // a null reply, left by a failed allocation, is harmless to release
}

// getXtable and testExternal may be called from any thread at any time, also while a device call
// holds the instrument: they take no lock, make no platform call and touch no device, with an
// instrument present or not. testExternal's one allocation is its reply.
TEST(TestExternal, TouchesNoDeviceAndTakesNoLockAndGetXtableNeitherAllocates) {
    for (bool attached : {false, true}) {
        SCOPED_TRACE(attached ? "instrument attached" : "no instrument");
        closeDeviceTurn();
        sim::reset();
        if (attached) {
            sim::attachInstrument();
        }
        Handout handout = callGetXtable();
        sim::Counters afterGetXtable = sim::counters();
        EXPECT_EQ(afterGetXtable.platformCalls, 0) << sim::callLogText();
        EXPECT_EQ(afterGetXtable.heapAllocations, 0);

        char* reply = nullptr;
        std::int32_t word4 = 0;
        std::int32_t word5 = 0;
        testExternal(0, 0, &reply, &word4, &word5);
        sim::Counters afterTest = sim::counters();
        EXPECT_EQ(afterTest.platformCalls, 0) << sim::callLogText();
        EXPECT_EQ(afterTest.heapAllocations, 1);
        EXPECT_EQ(afterTest.heapReleases, 0);
        ASSERT_NE(reply, nullptr);
        EXPECT_STREQ(reply, "Orvane External Successfully Integrated.");
        handout.release(reply);
        EXPECT_EQ(sim::unsettled(), "");
    }
}

TEST(MakeReply, CopiesTheTextWithItsTerminator) {
    char* copy = makeReply("");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "");
    std::free(copy);
    const char* text = "a text";
    copy = makeReply(text);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_EQ(std::memcmp(copy, text, std::strlen(text) + 1), 0);
    std::free(copy);
}

} // namespace
