// hid.dll, loaded from the system folder only (cross build).
//
// hid.dll is not one of Windows' KnownDLLs, so importing it would let the loader find it through
// the search path, whose first folder is the host program's: a hid.dll planted there would run
// inside the host. It is loaded here instead, by its place in the system folder, and its
// functions are taken by name. platform/win32.h maps the HidD_ and HidP_ names the product calls
// to the pointers below, so call sites read as plain Windows calls.
#pragma once

#include <windows.h>
extern "C" {
#include <hidsdi.h>
}

// The hid.dll functions the product and orvane-host call, valid while the library is held.
struct HidServices {
    decltype(&::HidD_GetHidGuid) getHidGuid;
    decltype(&::HidD_GetAttributes) getAttributes;
    decltype(&::HidD_GetPreparsedData) getPreparsedData;
    decltype(&::HidP_GetCaps) getCaps;
    decltype(&::HidD_FreePreparsedData) freePreparsedData;
};
extern HidServices hidServices;

// Takes a hold on hid.dll: the first hold loads it from the system folder and takes every
// function of HidServices; later holds only count. Returns false, holding nothing and with the
// functions null, when it cannot be loaded or lacks a function. Never call it from DllMain (it
// loads a library). Not for two threads at once: the DLL holds it only inside a device turn.
bool holdHidLibrary();

// Lets go of one hold; the last one frees hid.dll and nulls the functions.
void releaseHidLibrary();
