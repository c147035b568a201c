/*
 * Finds the HID interfaces that carry the instrument's IDs and makes a reading's exchanges on
 * them, through SetupAPI, the HidD calls and plain file calls. Two enumerations serve the rest:
 * findInstruments, which opens interfaces to read their IDs, and listHidPaths, which only collects
 * paths. The waits repeat one or the other every 100 ms against a clockMs deadline. floorSearch
 * and floorReading spell out their own timed sequences of calls, so a step added to or taken from
 * them changes the time they return. Nothing is remembered from one call to the next.
 */
#include "hid_direct.h"

#include "win32_api.h"

#include "orvane_dll.h"

#include <cstring>
#include <cwchar>
#include <initializer_list>

namespace {

// isInstrument and floorSearch compare against the same two IDs, so the untimed listing and the
// timed search agree on what counts as the instrument.
constexpr USHORT kVendorId = 0x30E9;
constexpr USHORT kProductId = 0x002B;

// Whether the iface at `path` reports the instrument's IDs.
bool isInstrument(const wchar_t* path) {
    // An interface that cannot be opened for reading and writing together counts as not being the
    // instrument, so it is also absent from findInstruments and from the waits built on it.
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    bool match = HidD_GetAttributes(h, &attributes) && attributes.VendorID == kVendorId &&
                 attributes.ProductID == kProductId;
    CloseHandle(h);
    return match;
}

bool listed(const InstrumentPaths& found, const wchar_t* path) {
    for (int i = 0; i < found.count; ++i) {
        if (wcscmp(found.path[i], path) == 0) {
            return true;
        }
    }
    return false;
}

// One request and its reply, as the host-side protocol makes it. Returns true when both the
// write and the read completed.
bool exchange(HANDLE writer, HANDLE reader, uint8_t* buffer) {
    DWORD written = 0;
    // The write is synchronous, so the request has left the buffer when the call returns and the
    // same bytes can take the reply. The caller's request is overwritten by a read that completes.
    if (!WriteFile(writer, buffer, kReportSize, &written, nullptr)) {
        return false;
    }
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD got = 0;
    bool ok = ReadFile(reader, buffer, kReportSize, &got, &ov) != 0;
    // An overlapped read may finish at once or stay pending; after any other error ok remains
    // false and nothing is waited for.
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(event, 1000) == WAIT_OBJECT_0) {
            ok = GetOverlappedResult(reader, &ov, &got, FALSE) != 0;
        } else {
            // ok stays false from here on, so a read that completes between the timeout and the
            // cancel still counts as failed.
            CancelIo(reader);
            // Wait for the cancel, so the buffer and record are not left to a late completion.
            GetOverlappedResult(reader, &ov, &got, TRUE);
        }
    }
    CloseHandle(event);
    return ok;
}

bool openPair(const wchar_t* path, HANDLE* writer, HANDLE* reader) {
    *writer = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    *reader = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    // Both opens are tried whatever the first one gave, so on false one handle may still be open:
    // the caller passes both to closePair in either case.
    return *writer != INVALID_HANDLE_VALUE && *reader != INVALID_HANDLE_VALUE;
}

void closePair(HANDLE writer, HANDLE reader) {
    if (writer != INVALID_HANDLE_VALUE) {
        CloseHandle(writer);
    }
    if (reader != INVALID_HANDLE_VALUE) {
        CloseHandle(reader);
    }
}

} // namespace

InstrumentPaths findInstruments() {
    InstrumentPaths found{};
    GUID hidGuid;
    HidD_GetHidGuid(&hidGuid);
    HDEVINFO set =
        SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return found;
    }
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hidGuid, i, &iface); ++i) {
        // Room for a path of kMaxPath characters after the detail record's size field.
        alignas(8) unsigned char storage[sizeof(DWORD) + kMaxPath * sizeof(wchar_t)];
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage);
        // cbSize is the size of the declared structure, not of the buffer, and SetupAPI refuses
        // the call otherwise. The buffer's own size, 4 + 512 * 2 = 1028 bytes, goes in as an
        // argument.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, sizeof storage, nullptr,
                                              nullptr)) {
            // A path too long for the buffer fails the call, and its interface is left out of the
            // list.
            continue;
        }
        // The count is tested first, so once eight are stored no further interface is opened. The
        // result starts zeroed and at most 511 characters are copied, which keeps each path
        // terminated.
        if (found.count < 8 && isInstrument(detail->DevicePath)) {
            wcsncpy(found.path[found.count], detail->DevicePath, kMaxPath - 1);
            ++found.count;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

bool waitForInstrument(int timeoutMs, const wchar_t* notPath, wchar_t* pathOut) {
    double end = clockMs() + timeoutMs;
    // The search comes before the deadline test, so a timeout of 0 still makes one search. pathOut
    // is written only when true is returned.
    do {
        InstrumentPaths found = findInstruments();
        for (int i = 0; i < found.count; ++i) {
            if (notPath == nullptr || wcscmp(found.path[i], notPath) != 0) {
                wcsncpy(pathOut, found.path[i], kMaxPath - 1);
                pathOut[kMaxPath - 1] = L'\0';
                return true;
            }
        }
        Sleep(100);
    } while (clockMs() < end);
    return false;
}

bool pathHasUniq(const wchar_t* path, const char* uniq) {
    wchar_t part[80], lower[kMaxPath];
    // The '&' on both sides makes the match whole: "AB1" becomes "&ab1&" and is not found in a
    // path with "&ab12&". Both strings are lowered, so case does not matter. part has room for an
    // ID of 77 characters, the two '&' and the terminator.
    swprintf(part, 80, L"&%hs&", uniq);
    _wcslwr(part);
    wcsncpy(lower, path, kMaxPath - 1);
    lower[kMaxPath - 1] = L'\0';
    _wcslwr(lower);
    return wcsstr(lower, part) != nullptr;
}

bool waitForOnly(int timeoutMs, const char* uniq, const char* alsoUniq) {
    int wanted = (uniq != nullptr) + (alsoUniq != nullptr);
    double end = clockMs() + timeoutMs;
    for (;;) {
        InstrumentPaths found = findInstruments();
        int matching = 0;
        for (int i = 0; i < found.count; ++i) {
            matching += (uniq != nullptr && pathHasUniq(found.path[i], uniq)) ||
                        (alsoUniq != nullptr && pathHasUniq(found.path[i], alsoUniq));
        }
        // Both counts are needed. With two IDs wanted, one of them listed beside a stranger gives
        // count 2 but matching 1, and the wait goes on; with both IDs null, wanted is 0 and only
        // an empty list ends it.
        if (found.count == wanted && matching == wanted) {
            return true;
        }
        if (clockMs() >= end) {
            return false;
        }
        Sleep(100);
    }
}

HidPaths listHidPaths() {
    HidPaths paths{};
    GUID hidGuid;
    HidD_GetHidGuid(&hidGuid);
    HDEVINFO set =
        SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return paths;
    }
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    // The limit is tested before the next interface is fetched, so the array is not overrun. No
    // interface is opened here, so one that refuses to open is listed too.
    for (DWORD i = 0;
         paths.count < 64 && SetupDiEnumDeviceInterfaces(set, nullptr, &hidGuid, i, &iface); ++i) {
        alignas(8) unsigned char storage[sizeof(DWORD) + kMaxPath * sizeof(wchar_t)];
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, sizeof storage, nullptr,
                                             nullptr)) {
            wcsncpy(paths.path[paths.count++], detail->DevicePath, kMaxPath - 1);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

bool waitForUniq(int timeoutMs, const char* uniq, wchar_t* pathOut) {
    double end = clockMs() + timeoutMs;
    for (;;) {
        HidPaths paths = listHidPaths();
        for (int i = 0; i < paths.count; ++i) {
            if (pathHasUniq(paths.path[i], uniq)) {
                if (pathOut != nullptr) {
                    // The copy has no bound of its own: pathOut needs room for kMaxPath
                    // characters, the longest a listed path can be with its terminator.
                    wcscpy(pathOut, paths.path[i]);
                }
                return true;
            }
        }
        // The deadline is looked at only after a listing, so a timeout of 0 asks once whether the
        // interface is there now.
        if (clockMs() >= end) {
            return false;
        }
        Sleep(100);
    }
}

// Presence is judged by the listing alone: an interface that is still listed but no longer opens
// keeps this waiting, whereas waitForRemoval takes it as gone.
bool waitForGone(int timeoutMs, const char* uniq) {
    double end = clockMs() + timeoutMs;
    for (;;) {
        HidPaths paths = listHidPaths();
        bool listed = false;
        for (int i = 0; i < paths.count && !listed; ++i) {
            listed = pathHasUniq(paths.path[i], uniq);
        }
        if (!listed) {
            return true;
        }
        if (clockMs() >= end) {
            return false;
        }
        Sleep(100);
    }
}

FloorSearch floorSearch() {
    FloorSearch r{};
    double start = clockMs();
    GUID hidGuid;
    HidD_GetHidGuid(&hidGuid);
    HDEVINFO set =
        SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set != INVALID_HANDLE_VALUE) {
        SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof iface;
        for (DWORD i = 0;
             !r.found && SetupDiEnumDeviceInterfaces(set, nullptr, &hidGuid, i, &iface); ++i) {
            ++r.looked;
            DWORD size = 0;
            // This call has no buffer and is expected to fail; it is made for the size it stores,
            // which the allocation then uses.
            SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &size, nullptr);
            auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(
                HeapAlloc(GetProcessHeap(), 0, size > 0 ? size : 1));
            if (detail == nullptr) {
                continue;
            }
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, size, nullptr, nullptr)) {
                HANDLE w = CreateFileW(detail->DevicePath, GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       0, nullptr);
                HANDLE rd = CreateFileW(detail->DevicePath, GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        0, nullptr);
                HIDD_ATTRIBUTES a{};
                a.Size = sizeof a;
                // The IDs are read only when both handles opened. An interface with the right IDs
                // that refuses either open leaves found false, and the search moves on.
                r.found = w != INVALID_HANDLE_VALUE && rd != INVALID_HANDLE_VALUE &&
                          HidD_GetAttributes(w, &a) && a.VendorID == kVendorId &&
                          a.ProductID == kProductId;
                closePair(w, rd);
            }
            HeapFree(GetProcessHeap(), 0, detail);
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    // The time includes building and destroying the device list, not just the opens and ID reads.
    r.ms = clockMs() - start;
    return r;
}

bool waitForRemoval(int timeoutMs, const wchar_t* path) {
    double end = clockMs() + timeoutMs;
    // The path is compared exactly, so the instrument plugged in again under another path counts
    // as removed from this one.
    while (listed(findInstruments(), path)) {
        if (clockMs() >= end) {
            return false;
        }
        Sleep(100);
    }
    return true;
}

FloorReading floorReading(const wchar_t* path) {
    FloorReading r{};
    uint8_t buffer[kReportSize];
    double start = clockMs();
    HANDLE writer, reader;
    r.ok = openPair(path, &writer, &reader);
    for (uint8_t address : {uint8_t(0x00), uint8_t(0x20), uint8_t(0x40)}) {
        // The previous exchange left its reply in the buffer, so it is cleared for each request.
        // Byte 0 stays 0 as the report ID; the second pass therefore sends 00 C8 20 1E 20 and 60
        // zeros.
        memset(buffer, 0, sizeof buffer);
        buffer[1] = 0xC8;
        buffer[2] = 0x20;
        buffer[3] = 0x1E;
        buffer[4] = address;
        // Once ok is false, exchange is no longer called, so a handle that failed to open is not
        // used and later requests are not sent.
        r.ok = r.ok && exchange(writer, reader, buffer);
    }
    closePair(writer, reader);
    // openPair stands before r.ok so that it runs even after a failure: it sets both handles anew,
    // and the closePair below must not see the ones already closed.
    r.ok = openPair(path, &writer, &reader) && r.ok;
    memset(buffer, 0, sizeof buffer);
    buffer[1] = 0xC2;
    r.ok = r.ok && exchange(writer, reader, buffer);
    closePair(writer, reader);
    r.ms = clockMs() - start;
    // When ok is false this may be the request itself rather than a reply, so sample means
    // something only with ok true.
    memcpy(r.sample, buffer, sizeof buffer);
    return r;
}
