#include "functions/luminance.h"

#include "device/commands.h"
#include "device/device_record.h"
#include "external/external.h"
#include "functions/decimal_text.h"
#include "functions/device_call.h"
#include "functions/device_turn.h"

namespace {

constexpr double VOLTS_SCALE = 4.096;
constexpr double VOLTS_DIVISOR = 5120.0;
constexpr float CALIBRATION_DIVISOR = 1000.0f;

static_assert(DECIMAL_TEXT_MAX < LUMINANCE_REPLY_SIZE);

// Printed by our own formatter: the run-time's takes its decimal point from the locale, which the
// host sets for the whole process.
char* formatReading(float luminance) {
    auto* text = static_cast<char*>(heapAlloc(LUMINANCE_REPLY_SIZE));
    if (text != nullptr) {
        printDecimal(luminance, text);
    }
    return text;
}

char* takeReading() {
    if (!ensureDevice()) {
        return makeReply(NOT_FOUND_TEXT);
    }
    if (!attemptWithRetries(readDeviceInfo) || readSamples() != TRANSFER_DONE) {
        return giveUpOnDevice();
    }
    return formatReading(deviceRecord->luminance);
}

} // namespace

float voltsFromSum(std::uint32_t sum) {
    double counts = static_cast<double>(static_cast<float>(sum));
    return static_cast<float>(counts * VOLTS_SCALE / VOLTS_DIVISOR);
}

float calibratedValue(std::int32_t slope, std::int32_t offset, float volts) {
    float product = static_cast<float>(slope) * volts;
    float slopeTerm = product / CALIBRATION_DIVISOR;
    float offsetTerm = static_cast<float>(offset) / CALIBRATION_DIVISOR;
    return slopeTerm + offsetTerm;
}

std::int32_t readSamples() {
    // Its exchange keeps the reply rule (device/hid_io.h) on its own pair of handles: both stay
    // open until any reply still on its way has been drained.
    HANDLE writeHandle = openDeviceForWrite(deviceRecord->devicePath);
    HANDLE readHandle = openDeviceForRead(deviceRecord->devicePath);
    std::int32_t result = TRANSFER_FAILED;
    if (writeHandle != INVALID_HANDLE_VALUE && readHandle != INVALID_HANDLE_VALUE) {
        ReportBuffer buffer = sampleRequest();
        result = exchange(writeHandle, readHandle, buffer);
        if (result == TRANSFER_DONE) {
            float volts = voltsFromSum(sampleSum(buffer));
            deviceRecord->volts = volts;
            deviceRecord->luminance =
                calibratedValue(deviceRecord->slope, deviceRecord->offset, volts);
        }
    }
    closeDevice(writeHandle);
    closeDevice(readHandle);
    return result;
}

void readLuminance(std::int32_t, std::int32_t, char** reply, std::int32_t* word4,
                   std::int32_t* word5) {
    setStatusWords(word4, word5);
    *reply = inDeviceTurn(takeReading);
}
