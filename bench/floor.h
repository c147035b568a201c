// The floor the library is measured against: the platform calls one steady-state call of
// readLuminance or lightLED makes on the happy path (the same lock and mutex, opens, transfers,
// waits, cancels and closes, through the same simulated services, in the same order), with
// nothing of the library around them: no record, no retry loop, no reply, no conversion, no
// result checks beyond what decides which call comes next. Like the library, the floor makes its
// handle on the turn's mutex at its first call and keeps it, so its steady state is the
// library's; make one untimed call first.
#pragma once

#include "sim.h"

// The instrument's path, as the library found it (UTF-16, NUL-terminated).
void floorReadLuminance(const WCHAR* path);
void floorLightLED(const WCHAR* path);
// Closes the floor's handle on the turn's mutex, once the floor's last call is made.
void closeFloorTurn();
