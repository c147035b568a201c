#include "device/commands.h"

#include "device/device_record.h"

#include <cstring>

namespace {

ReportBuffer request(std::uint8_t command) {
    ReportBuffer buffer{};
    buffer[0] = REQUEST_REPORT_ID;
    buffer[1] = command;
    return buffer;
}

std::int32_t littleEndian32(const ReportBuffer& reply, std::size_t at) {
    std::uint32_t value = std::uint32_t{reply[at]} | std::uint32_t{reply[at + 1]} << 8 |
                          std::uint32_t{reply[at + 2]} << 16 | std::uint32_t{reply[at + 3]} << 24;
    return static_cast<std::int32_t>(value);
}

} // namespace

std::int32_t exchange(HANDLE writeHandle, HANDLE readHandle, ReportBuffer& buffer) {
    // No reply is coming to a request that was not written: don't wait for one, unless the write
    // may have reached the device all the same (the reply rule, hid_io.h).
    WriteOutcome outcome{};
    if (writeReport(writeHandle, buffer, nullptr, &outcome) != TRANSFER_DONE) {
        if (outcome.mayHaveReachedDevice) {
            drainStrayReply(readHandle);
        }
        return TRANSFER_FAILED;
    }
    return readReport(readHandle, buffer, nullptr);
}

ReportBuffer infoBlockRequest(std::uint8_t blockAddress) {
    ReportBuffer buffer = request(COMMAND_INFO_READ);
    buffer[2] = INFO_READ_LENGTH;
    buffer[3] = INFO_READ_CONTROL;
    buffer[4] = blockAddress;
    return buffer;
}

ReportBuffer sampleRequest() {
    return request(COMMAND_SAMPLE_READ);
}

ReportBuffer ledRequest(std::uint8_t value) {
    ReportBuffer buffer = request(COMMAND_LED_WRITE);
    buffer[2] = value;
    return buffer;
}

std::int32_t calibrationSlope(const ReportBuffer& reply) {
    return littleEndian32(reply, REPLY_DATA_OFFSET);
}

std::int32_t calibrationOffset(const ReportBuffer& reply) {
    return littleEndian32(reply, REPLY_DATA_OFFSET + 4);
}

std::uint16_t sampleAt(const ReportBuffer& reply, std::size_t index) {
    std::size_t at = REPLY_DATA_OFFSET + 2 * index;
    return static_cast<std::uint16_t>(reply[at] << 8 | reply[at + 1]);
}

std::uint32_t sampleSum(const ReportBuffer& reply) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < SAMPLE_COUNT; ++i) {
        sum += sampleAt(reply, i);
    }
    return sum;
}

std::int32_t readDeviceInfo() {
    HANDLE writeHandle = openDeviceForWrite(deviceRecord->devicePath);
    HANDLE readHandle = openDeviceForRead(deviceRecord->devicePath);
    if (writeHandle == INVALID_HANDLE_VALUE || readHandle == INVALID_HANDLE_VALUE) {
        closeDevice(writeHandle);
        closeDevice(readHandle);
        return TRANSFER_FAILED;
    }
    // The blocks are kept aside and stored together, so the record never mixes two reads.
    char serialNumber[INFO_BLOCK_SIZE];
    char deviceName[INFO_BLOCK_SIZE];
    ReportBuffer buffer = infoBlockRequest(BLOCK_SERIAL_NUMBER);
    std::int32_t result = exchange(writeHandle, readHandle, buffer);
    if (result == TRANSFER_DONE) {
        std::memcpy(serialNumber, &buffer[REPLY_DATA_OFFSET], INFO_BLOCK_SIZE);
        buffer = infoBlockRequest(BLOCK_DEVICE_NAME);
        result = exchange(writeHandle, readHandle, buffer);
    }
    if (result == TRANSFER_DONE) {
        std::memcpy(deviceName, &buffer[REPLY_DATA_OFFSET], INFO_BLOCK_SIZE);
        buffer = infoBlockRequest(BLOCK_CALIBRATION);
        result = exchange(writeHandle, readHandle, buffer);
    }
    closeDevice(writeHandle);
    closeDevice(readHandle);
    if (result == TRANSFER_DONE) {
        std::memcpy(deviceRecord->serialNumber, serialNumber, INFO_BLOCK_SIZE);
        deviceRecord->serialNumber[INFO_BLOCK_SIZE] = '\0';
        std::memcpy(deviceRecord->deviceName, deviceName, INFO_BLOCK_SIZE);
        deviceRecord->deviceName[INFO_BLOCK_SIZE] = '\0';
        deviceRecord->slope = calibrationSlope(buffer);
        deviceRecord->offset = calibrationOffset(buffer);
    }
    return result;
}
