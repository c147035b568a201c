#include "functions/led.h"

#include "device/commands.h"
#include "device/device_record.h"
#include "external/external.h"
#include "functions/device_call.h"
#include "functions/device_turn.h"
#include "platform/win32.h"

namespace {

// One LED write on its own write-only handle. The instrument answers no LED write, so a write
// that fails though it may have reached it leaves no reply to drain (the reply rule,
// device/hid_io.h): no read handle is opened.
std::int32_t writeLed(std::uint8_t value) {
    HANDLE handle = openDeviceForWrite(deviceRecord->devicePath);
    if (handle == INVALID_HANDLE_VALUE) {
        return TRANSFER_FAILED;
    }
    std::int32_t result = writeReport(handle, ledRequest(value), nullptr);
    closeDevice(handle);
    return result;
}

std::int32_t writeFirstLed() {
    return writeLed(LED_FIRST_VALUE);
}

char* driveLed() {
    if (!ensureDevice()) {
        return makeReply(NOT_FOUND_TEXT);
    }
    if (!attemptWithRetries(writeFirstLed)) {
        return giveUpOnDevice();
    }
    Sleep(LED_PULSE_MS);
    if (writeLed(LED_SECOND_VALUE) != TRANSFER_DONE) {
        return giveUpOnDevice();
    }
    return makeReply(LED_SUCCESS_TEXT);
}

} // namespace

void lightLED(std::int32_t, std::int32_t, char** reply, std::int32_t* word4, std::int32_t* word5) {
    setStatusWords(word4, word5);
    *reply = inDeviceTurn(driveLed);
}
