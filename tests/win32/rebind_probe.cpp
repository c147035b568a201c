// A second module beside Orvane.dll for the rebinding checks: it imports some of the same
// services (CreateFileW, GetLastError, CloseHandle) and none of the HID or device-setup ones, so a
// check can see that rebinding Orvane.dll leaves it alone and that it cannot itself be rebound.
#include <windows.h>

extern "C" __declspec(dllexport) DWORD probeOpenError(const wchar_t* path) {
    HANDLE handle =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return ERROR_SUCCESS;
    }
    return GetLastError();
}
