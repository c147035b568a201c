#include "functions/device_call.h"
#include "functions/hold_bound.h"

#include "device/device_record.h"
#include "device/hid_io.h"
#include "external/external.h"
#include "platform/win32.h"

bool attemptWithRetries(std::int32_t (*attempt)()) {
    ULONGLONG firstBegan = GetTickCount64();
    for (int attempts = 0; attempts < RETRY_MAX_ATTEMPTS; ++attempts) {
        if (attempts > 0) {
            Sleep(RETRY_DELAY_MS);
            if (GetTickCount64() - firstBegan >= RETRY_WINDOW_MS) {
                return false;
            }
        }
        if (attempt() == TRANSFER_DONE) {
            return true;
        }
    }
    return false;
}

char* giveUpOnDevice() {
    forgetDevice();
    return makeReply(NOT_FOUND_TEXT);
}
