#include "device/device_record.h"
#include "functions/device_turn.h"
#include "platform/win32.h"

// The DLL's entry point, called by the loader with nothing of the run-time's around it (the link
// names it as the entry). Loading does no work: the first device call sets up what it needs.
//
// When the host unloads the DLL (a null reserved argument), the device record goes back to the
// heap and the handle on the turn's mutex is closed, so a host that loads and unloads its
// externals loses nothing each time. At process exit
// (reserved non-null) nothing is done: the process's memory goes with it, and other threads may
// have been stopped anywhere, so touching shared state then is unsafe.
//
// hid.dll is not freed here: FreeLibrary from an entry point may run another DLL's detach after
// its termination code, which Windows' rules for DllMain forbid. None is held at this point
// anyway: the search holds hid.dll only while it runs (device/device_record.cpp).
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        forgetDevice();
        closeDeviceTurn();
    }
    return TRUE;
}
