// A hid.dll planted beside a program, as an attacker would drop one into a Downloads folder or a
// plug-in folder. When it is loaded it leaves a mark, a file named after itself plus ".loaded",
// and it exports the HID functions Orvane and orvane-host use, each doing nothing useful, so a
// program that takes it goes on running and the mark is the only sign.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        static const WCHAR suffix[] = L".loaded";
        WCHAR path[MAX_PATH + sizeof(suffix) / sizeof(WCHAR)];
        DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
        if (length > 0 && length < MAX_PATH) {
            for (DWORD i = 0; i < sizeof(suffix) / sizeof(WCHAR); ++i) {
                path[length + i] = suffix[i];
            }
            HANDLE mark = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            if (mark != INVALID_HANDLE_VALUE) {
                CloseHandle(mark);
            }
        }
    }
    return TRUE;
}

// The real signatures, with plain pointers for the HID types (this file must not import them).
extern "C" __declspec(dllexport) void WINAPI HidD_GetHidGuid(GUID* guid) {
    *guid = GUID{};
}
extern "C" __declspec(dllexport) BOOLEAN WINAPI HidD_GetAttributes(HANDLE, void*) {
    return FALSE;
}
extern "C" __declspec(dllexport) BOOLEAN WINAPI HidD_GetPreparsedData(HANDLE, void**) {
    return FALSE;
}
extern "C" __declspec(dllexport) LONG WINAPI HidP_GetCaps(void*, void*) {
    return static_cast<LONG>(0xC0110001); // HIDP_STATUS_INVALID_PREPARSED_DATA
}
extern "C" __declspec(dllexport) BOOLEAN WINAPI HidD_FreePreparsedData(void*) {
    return FALSE;
}
