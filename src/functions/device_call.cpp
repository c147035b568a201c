#include "functions/device_call.h"

#include "device/device_record.h"
#include "device/hid_io.h"
#include "external/external.h"
#include "platform/win32.h"

namespace {

// A read that gives up is drained for up to IO_TIMEOUT_MS more (readReport), and the call may then
// sleep once more before it stops: an attempt begun `late` ms into the window could hold the host
// late + 2 * IO_TIMEOUT_MS + RETRY_DELAY_MS. Its reads wait that much less, so a fault still
// holds the host at most 2200 ms from the first attempt, with RETRY_DELAY_MS to spare for the
// exchanges before the one whose read gives up.
DWORD readWaitFor(ULONGLONG late) {
    return IO_TIMEOUT_MS - static_cast<DWORD>(late);
}

} // namespace

bool attemptWithRetries(std::int32_t (*attempt)()) {
    ULONGLONG firstBegan = GetTickCount64();
    for (int attempts = 0; attempts < RETRY_MAX_ATTEMPTS; ++attempts) {
        ULONGLONG late = 0;
        if (attempts > 0) {
            Sleep(RETRY_DELAY_MS);
            late = GetTickCount64() - firstBegan;
            if (late >= RETRY_WINDOW_MS) {
                return false;
            }
        }
        pendingReadWaitMs = readWaitFor(late);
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
