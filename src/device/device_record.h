// The process-wide record of the instrument, and the search that fills it.
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::uint16_t DEVICE_VENDOR_ID = 0x30E9;
inline constexpr std::uint16_t DEVICE_PRODUCT_ID = 0x002B;

// Results of findDevice, kept in DeviceRecord::status.
inline constexpr std::int32_t DEVICE_NOT_FOUND = 0;
inline constexpr std::int32_t DEVICE_FOUND = 1;
inline constexpr std::int32_t DEVICE_ENUMERATION_FAILED = 2;

// The path is kept one byte per character (codes 0x00 to 0xFF): at most 255 characters and a NUL.
inline constexpr std::size_t DEVICE_PATH_SIZE = 256;
inline constexpr std::size_t DEVICE_PATH_MAX_CHARS = DEVICE_PATH_SIZE - 1;
// Serial number and name: an info block's 32 bytes and a NUL.
inline constexpr std::size_t INFO_TEXT_SIZE = 33;

inline constexpr const char* DEFAULT_SERIAL_NUMBER = "0000-00000000-000000000000000000";
inline constexpr const char* DEFAULT_DEVICE_NAME = "Orvane device not found         ";

struct DeviceRecord {
    std::int32_t status;
    char devicePath[DEVICE_PATH_SIZE];
    char serialNumber[INFO_TEXT_SIZE];
    char deviceName[INFO_TEXT_SIZE];
    std::int32_t slope;  // thousandths
    std::int32_t offset; // thousandths
    float volts;
    float luminance;
};

// Null, or a record whose status is DEVICE_FOUND, between calls. Reached only in a device turn
// (functions/device_turn.h), so by one thread at a time.
extern DeviceRecord* deviceRecord;

// Makes sure an instrument is known. Creates the record with its defaults and searches when there
// is none; a record whose search failed is released at once. Returns 1 when a found record exists
// afterwards, else 0. Once found, the instrument is not searched for again until forgetDevice.
std::int32_t ensureDevice();

// Searches the present HID interfaces for the first one that opens for writing and for reading,
// reports DEVICE_VENDOR_ID and DEVICE_PRODUCT_ID, carries the instrument's reports (input and
// output of REPORT_SIZE bytes, as HidP_GetCaps reads them), and whose path the record can hold. On
// DEVICE_FOUND `pathOut` (DEVICE_PATH_SIZE bytes) holds that path; otherwise an empty text.
// Returns DEVICE_ENUMERATION_FAILED when the enumeration cannot start. Leaves nothing open.
std::int32_t findDevice(char* pathOut);

// What the search made of one interface, in the order it decides.
enum class SearchVerdict {
    Taken,                // the instrument: its path is stored and the search ends
    PathUnreadable,       // the system gave no path for it
    NotOpenedBothWays,    // it does not open for writing, or for reading, or either
    AttributesUnreadable, // it opened both ways, but its IDs could not be read
    OtherDevice,          // its IDs are not DEVICE_VENDOR_ID and DEVICE_PRODUCT_ID
    ReportsUnreadable,    // the instrument's IDs, but its report lengths could not be read
    OtherReports,         // the instrument's IDs, but not its REPORT_SIZE-byte reports
    PathNotKept,          // the instrument's IDs, but a path the record cannot hold whole
};

// One interface as the search saw it. `path` is the system's, valid only during the call;
// `attributes` is read only when the interface opened both ways, and the report lengths (the
// report ID byte included, as HidP_GetCaps gives them) only when it has the instrument's IDs.
struct SearchStep {
    DWORD index; // in the enumeration
    const WCHAR* path;
    bool openedForWrite;
    bool openedForRead;
    HIDD_ATTRIBUTES attributes;
    USHORT inputReportLength;
    USHORT outputReportLength;
    SearchVerdict verdict;
};

// Called once for every interface the search looks at, once its verdict is made and before its
// handles are closed: for a tool that shows why each interface is taken or passed over
// (orvane-host --probe). The DLL sets none, and the search then makes exactly its own calls.
using SearchObserver = void (*)(const SearchStep& step);
extern SearchObserver searchObserver;

// Releases the record and sets the pointer to null, so the next device call searches again. Used
// when a device function gives up on an instrument it had found, and when the host unloads the
// DLL (external/dllmain.cpp).
void forgetDevice();
