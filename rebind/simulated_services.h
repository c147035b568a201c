// The simulated Windows HID stack built for Windows, as replacements for the shipped DLL's
// imports: every service of sim::serviceTable() under the name the DLL imports it by.
#pragma once

#include "rebind/import_rebinding.h"

#include <vector>

std::vector<ImportReplacement> simulatedServices();
