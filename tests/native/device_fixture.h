// The fixture of every test that drives the device layer: a fresh simulated world and no known
// instrument before each test; afterwards nothing may be left open, pending or recorded as a
// problem by the stack.
#pragma once

#include "device/device_record.h"
#include "functions/device_turn.h"
#include "sim.h"

#include <gtest/gtest.h>

// A fresh world, and the library as a host that has just loaded it finds it: no instrument known
// and no handle kept on the turn's mutex (as DllMain leaves it when the host unloads the DLL).
inline void startAfresh() {
    closeDeviceTurn();
    sim::reset();
    forgetDevice();
}

class DeviceTest : public ::testing::Test {
  protected:
    void SetUp() override { startAfresh(); }
    void TearDown() override {
        EXPECT_EQ(sim::unsettled(), "") << sim::callLogText();
        forgetDevice();
    }
};
