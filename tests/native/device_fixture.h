// The fixture of every test that drives the device layer: a fresh simulated world and no known
// instrument before each test; afterwards nothing may be left open, pending or recorded as a
// problem by the stack.
#pragma once

#include "device/device_record.h"
#include "sim.h"

#include <gtest/gtest.h>

class DeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::reset();
        forgetDevice();
    }
    void TearDown() override {
        EXPECT_EQ(sim::unsettled(), "") << sim::callLogText();
        forgetDevice();
    }
};
