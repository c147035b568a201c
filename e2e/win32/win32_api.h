// The Windows services the e2e test program uses, in one place.
#pragma once

#include <windows.h>

extern "C" {
#include <hidsdi.h>
#include <setupapi.h>
}
