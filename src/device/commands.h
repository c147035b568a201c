// The instrument's protocol: request and reply layouts, and the info-block read.
#pragma once

#include "device/hid_io.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::uint8_t REQUEST_REPORT_ID = 0x00;

inline constexpr std::uint8_t COMMAND_LED_WRITE = 0xC1;
inline constexpr std::uint8_t COMMAND_SAMPLE_READ = 0xC2;
inline constexpr std::uint8_t COMMAND_INFO_READ = 0xC8;

// The two fixed operands of every info-block read (bytes 2 and 3).
inline constexpr std::uint8_t INFO_READ_LENGTH = 0x20;
inline constexpr std::uint8_t INFO_READ_CONTROL = 0x1E;

inline constexpr std::uint8_t BLOCK_SERIAL_NUMBER = 0x00;
inline constexpr std::uint8_t BLOCK_DEVICE_NAME = 0x20;
inline constexpr std::uint8_t BLOCK_CALIBRATION = 0x40;
inline constexpr std::size_t INFO_BLOCK_SIZE = 32;

// Where a reply's data begins; bytes 0 to 4 of a reply are not looked at.
inline constexpr std::size_t REPLY_DATA_OFFSET = 5;
inline constexpr std::size_t SAMPLE_COUNT = 5;

inline constexpr std::uint8_t LED_FIRST_VALUE = 0xD7;
inline constexpr std::uint8_t LED_SECOND_VALUE = 0xC7;

// Requests start zeroed; only the bytes a command names are set.
ReportBuffer infoBlockRequest(std::uint8_t blockAddress);
ReportBuffer sampleRequest();
ReportBuffer ledRequest(std::uint8_t value);

// The slope and offset of a calibration reply: signed 32-bit, least significant byte first.
std::int32_t calibrationSlope(const ReportBuffer& reply);
std::int32_t calibrationOffset(const ReportBuffer& reply);

// Sample `index` (0 to SAMPLE_COUNT - 1) of a sample reply: unsigned 16-bit, high byte first.
std::uint16_t sampleAt(const ReportBuffer& reply, std::size_t index);

// The sum of a sample reply's five unsigned big-endian 16-bit samples.
std::uint32_t sampleSum(const ReportBuffer& reply);

// One request and its reply on an open pair of handles; the reply replaces the request in
// `buffer`. Returns TRANSFER_FAILED when the write failed (its read handle drained first when the
// write may have reached the device all the same: hid_io.h), else the read's result.
std::int32_t exchange(HANDLE writeHandle, HANDLE readHandle, ReportBuffer& buffer);

// Reads the serial number, name and calibration blocks, in that order, over one pair of handles on
// the record's path. The record changes only when all three exchanges completed. Returns
// TRANSFER_DONE then; otherwise the code of the first exchange that did not complete (its write
// failed: TRANSFER_FAILED; its read: TRANSFER_FAILED or READ_TIMED_OUT), or TRANSFER_FAILED when
// the path cannot be opened. Needs a found record (ensureDevice returned 1).
std::int32_t readDeviceInfo();
