#include "platform/win32.h"

// Loading and unloading do no work of their own: the first device call sets up what it needs.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
