#include "floor.h"

#include <array>
#include <cstdint>

namespace {

using Report = std::array<std::uint8_t, sim::REPORT_SIZE>;

constexpr DWORD TRANSFER_WAIT_MS = 1000;
constexpr DWORD LED_PAUSE_MS = 100;
constexpr DWORD MUTEX_WAIT_MS = 10000;

SRWLOCK floorLock = SRWLOCK_INIT;
// Made by the first call and kept, as the library keeps its handle on the turn's mutex from its
// first call until it is unloaded: a steady-state call neither makes nor closes it.
HANDLE floorMutex = nullptr;
constexpr WCHAR MUTEX_NAME[] = {'G', 'l', 'o', 'b', 'a', 'l', '\\', 'O', 'r', 'v', 'a', 'n',
                                'e', '-', '3', '0', 'E', '9', '-',  '0', '0', '2', 'B', 0};

// The turn every device call takes: the process's lock, then the machine's mutex.
HANDLE beginTurn() {
    AcquireSRWLockExclusive(&floorLock);
    if (floorMutex == nullptr) {
        floorMutex = CreateMutexExW(nullptr, MUTEX_NAME, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
    }
    WaitForSingleObject(floorMutex, MUTEX_WAIT_MS);
    return floorMutex;
}

void endTurn(HANDLE mutex) {
    ReleaseMutex(mutex);
    ReleaseSRWLockExclusive(&floorLock);
}

HANDLE open(const WCHAR* path, DWORD access) {
    return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

// One overlapped transfer: the calls any bounded transfer makes (event, start, wait for the
// pending one, fetch its outcome, cancel, close the event).
void transfer(bool isRead, HANDLE file, Report& report) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD count = 0;
    BOOL started = isRead ? ReadFile(file, report.data(), sim::REPORT_SIZE, &count, &overlapped)
                          : WriteFile(file, report.data(), sim::REPORT_SIZE, &count, &overlapped);
    if (!started && GetLastError() == ERROR_IO_PENDING) {
        WaitForSingleObject(event, TRANSFER_WAIT_MS);
        GetOverlappedResult(file, &overlapped, &count, FALSE);
        CancelIo(file);
    }
    CloseHandle(event);
}

Report request(std::uint8_t command, std::uint8_t byte2 = 0, std::uint8_t byte3 = 0,
               std::uint8_t byte4 = 0) {
    Report report{};
    report[1] = command;
    report[2] = byte2;
    report[3] = byte3;
    report[4] = byte4;
    return report;
}

void exchange(HANDLE writeHandle, HANDLE readHandle, Report report) {
    transfer(false, writeHandle, report);
    transfer(true, readHandle, report);
}

void ledWrite(const WCHAR* path, std::uint8_t value) {
    HANDLE file = open(path, GENERIC_WRITE);
    Report report = request(sim::COMMAND_LED_WRITE, value);
    transfer(false, file, report);
    CloseHandle(file);
}

} // namespace

void floorReadLuminance(const WCHAR* path) {
    HANDLE mutex = beginTurn();
    // The retry bound's first look at the clock.
    GetTickCount64();
    HANDLE writeHandle = open(path, GENERIC_WRITE);
    HANDLE readHandle = open(path, GENERIC_READ);
    for (std::uint8_t block :
         {sim::BLOCK_SERIAL_NUMBER, sim::BLOCK_DEVICE_NAME, sim::BLOCK_CALIBRATION}) {
        exchange(writeHandle, readHandle, request(sim::COMMAND_INFO_READ, 0x20, 0x1E, block));
    }
    CloseHandle(writeHandle);
    CloseHandle(readHandle);

    writeHandle = open(path, GENERIC_WRITE);
    readHandle = open(path, GENERIC_READ);
    exchange(writeHandle, readHandle, request(sim::COMMAND_SAMPLE_READ));
    CloseHandle(writeHandle);
    CloseHandle(readHandle);
    endTurn(mutex);
}

void floorLightLED(const WCHAR* path) {
    HANDLE mutex = beginTurn();
    GetTickCount64();
    ledWrite(path, 0xD7);
    Sleep(LED_PAUSE_MS);
    ledWrite(path, 0xC7);
    endTurn(mutex);
}

void closeFloorTurn() {
    if (floorMutex != nullptr) {
        CloseHandle(floorMutex);
        floorMutex = nullptr;
    }
}
