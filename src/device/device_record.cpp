#include "device/device_record.h"

#include "device/hid_io.h"
#include "platform/win32.h"

#include <cstring>

DeviceRecord* deviceRecord = nullptr;
SearchObserver searchObserver = nullptr;

namespace {

void setDefaults(DeviceRecord& record) {
    record.status = DEVICE_NOT_FOUND;
    record.devicePath[0] = '\0';
    std::memcpy(record.serialNumber, DEFAULT_SERIAL_NUMBER, INFO_TEXT_SIZE - 1);
    record.serialNumber[INFO_TEXT_SIZE - 1] = '\0';
    std::memcpy(record.deviceName, DEFAULT_DEVICE_NAME, INFO_TEXT_SIZE - 1);
    record.deviceName[INFO_TEXT_SIZE - 1] = '\0';
    record.slope = 1;
    record.offset = 0;
    // No reading yet; a reply is only ever made from a reading taken in the same call.
    record.volts = 0.0f;
    record.luminance = 0.0f;
}

// Narrows a system path into the record's one-byte form. Fails, leaving `out` empty, for a path
// the record cannot hold whole: longer than DEVICE_PATH_MAX_CHARS or with a character above 0xFF.
// A cut or emptied path would be reported found and then never open again.
bool storePath(const WCHAR* path, char* out) {
    std::size_t length = 0;
    for (; path[length] != 0; ++length) {
        if (length == DEVICE_PATH_MAX_CHARS || path[length] > 0xFF) {
            out[0] = '\0';
            return false;
        }
        out[length] = static_cast<char>(path[length]);
    }
    out[length] = '\0';
    return true;
}

HANDLE openForAttributes(const WCHAR* path, DWORD access) {
    return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

// Reads the interface's report lengths into `step`; false when they cannot be had.
bool readReportLengths(HANDLE device, SearchStep& step) {
    PHIDP_PREPARSED_DATA data = nullptr;
    if (!HidD_GetPreparsedData(device, &data)) {
        return false;
    }
    HIDP_CAPS caps{};
    bool read = HidP_GetCaps(data, &caps) == HIDP_STATUS_SUCCESS;
    HidD_FreePreparsedData(data);
    if (read) {
        step.inputReportLength = caps.InputReportByteLength;
        step.outputReportLength = caps.OutputReportByteLength;
    }
    return read;
}

// The verdict on an interface that opened both ways, read through its write handle.
SearchVerdict judge(HANDLE device, const WCHAR* path, SearchStep& step, char* pathOut) {
    step.attributes.Size = sizeof(step.attributes);
    if (!HidD_GetAttributes(device, &step.attributes)) {
        return SearchVerdict::AttributesUnreadable;
    }
    if (step.attributes.VendorID != DEVICE_VENDOR_ID ||
        step.attributes.ProductID != DEVICE_PRODUCT_ID) {
        return SearchVerdict::OtherDevice;
    }
    // Every request is written as one REPORT_SIZE output report, and every reply is read into
    // REPORT_SIZE bytes. The HID class refuses a write of another length than the output
    // report's, and a read into less room than the input report's; a shorter input report
    // would leave the reply's later bytes unwritten. So another collection of the instrument,
    // or another device with its IDs, would be taken and never answer. Lengths that cannot be
    // read are no proof of the instrument's either.
    if (!readReportLengths(device, step)) {
        return SearchVerdict::ReportsUnreadable;
    }
    if (step.outputReportLength != REPORT_SIZE || step.inputReportLength != REPORT_SIZE) {
        return SearchVerdict::OtherReports;
    }
    return storePath(path, pathOut) ? SearchVerdict::Taken : SearchVerdict::PathNotKept;
}

void noteStep(const SearchStep& step) {
    if (searchObserver != nullptr) {
        searchObserver(step);
    }
}

// Looks at one enumerated interface; stores its path and returns true when it is the instrument.
bool matchInterface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& interfaceData, DWORD index,
                    char* pathOut) {
    SearchStep step{};
    step.index = index;
    step.verdict = SearchVerdict::PathUnreadable;
    DWORD detailSize = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, nullptr, 0, &detailSize, nullptr);
    if (detailSize < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        noteStep(step);
        return false;
    }
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(heapAlloc(detailSize));
    if (detail == nullptr) {
        noteStep(step);
        return false;
    }
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail, detailSize, nullptr,
                                         nullptr)) {
        step.path = detail->DevicePath;
        // Both opens are tried: an interface is taken only if it opens both ways.
        HANDLE writeHandle = openForAttributes(detail->DevicePath, GENERIC_WRITE);
        HANDLE readHandle = openForAttributes(detail->DevicePath, GENERIC_READ);
        step.openedForWrite = writeHandle != INVALID_HANDLE_VALUE;
        step.openedForRead = readHandle != INVALID_HANDLE_VALUE;
        step.verdict = step.openedForWrite && step.openedForRead
                           ? judge(writeHandle, detail->DevicePath, step, pathOut)
                           : SearchVerdict::NotOpenedBothWays;
        noteStep(step);
        closeDevice(writeHandle);
        closeDevice(readHandle);
    } else {
        noteStep(step);
    }
    heapFree(detail);
    return step.verdict == SearchVerdict::Taken;
}

} // namespace

std::int32_t findDevice(char* pathOut) {
    pathOut[0] = '\0';
    // hid.dll is held for the search alone: nothing of it stays loaded between calls, so
    // unloading the DLL has no library to free.
    if (!holdHidLibrary()) {
        return DEVICE_ENUMERATION_FAILED;
    }
    GUID hidGuid;
    HidD_GetHidGuid(&hidGuid);
    HDEVINFO set =
        SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        releaseHidLibrary();
        return DEVICE_ENUMERATION_FAILED;
    }
    std::int32_t result = DEVICE_NOT_FOUND;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof(interfaceData);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hidGuid, index, &interfaceData)) {
            break;
        }
        if (matchInterface(set, interfaceData, index, pathOut)) {
            result = DEVICE_FOUND;
            break;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    releaseHidLibrary();
    return result;
}

std::int32_t ensureDevice() {
    if (deviceRecord == nullptr) {
        auto* record = static_cast<DeviceRecord*>(heapAlloc(sizeof(DeviceRecord)));
        if (record == nullptr) {
            return 0;
        }
        deviceRecord = record;
        setDefaults(*record);
        record->status = findDevice(record->devicePath);
    }
    if (deviceRecord->status == DEVICE_FOUND) {
        return 1;
    }
    forgetDevice();
    return 0;
}

void forgetDevice() {
    heapFree(deviceRecord);
    deviceRecord = nullptr;
}
