#include "functions/device_turn.h"

#include "device/device_record.h"
#include "functions/device_call.h"
#include "platform/win32.h"

#include <array>
#include <cstddef>

namespace {

constinit SRWLOCK deviceLock = SRWLOCK_INIT;

constexpr char MUTEX_PREFIX[] = "Local\\Orvane-";
constexpr std::size_t MUTEX_NAME_SIZE = sizeof(MUTEX_PREFIX) - 1 + 4 + 1 + 4 + 1;
using MutexName = std::array<WCHAR, MUTEX_NAME_SIZE>;

constexpr void appendHex(MutexName& name, std::size_t& at, std::uint16_t value) {
    for (int shift = 12; shift >= 0; shift -= 4) {
        name[at++] = static_cast<WCHAR>("0123456789ABCDEF"[(value >> shift) & 0xF]);
    }
}

// The session-wide name of the instrument, from its vendor and product IDs.
constexpr MutexName instrumentMutexName() {
    MutexName name{};
    std::size_t at = 0;
    for (std::size_t i = 0; MUTEX_PREFIX[i] != '\0'; ++i) {
        name[at++] = static_cast<WCHAR>(MUTEX_PREFIX[i]);
    }
    appendHex(name, at, DEVICE_VENDOR_ID);
    name[at++] = '-';
    appendHex(name, at, DEVICE_PRODUCT_ID);
    name[at] = 0;
    return name;
}

// Data the loader lays down, like the lock.
constexpr MutexName MUTEX_NAME = instrumentMutexName();
static_assert(MUTEX_NAME[MUTEX_NAME_SIZE - 1] == 0 && MUTEX_NAME[13] == '3' &&
              MUTEX_NAME[17] == '-' && MUTEX_NAME[21] == 'B');

} // namespace

char* inDeviceTurn(char* (*conversation)()) {
    AcquireSRWLockExclusive(&deviceLock);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, MUTEX_NAME.data());
    DWORD wait = mutex != nullptr ? WaitForSingleObject(mutex, MUTEX_WAIT_MS) : WAIT_FAILED;
    char* reply;
    if (wait == WAIT_TIMEOUT) {
        // Another process has kept the instrument all this while: the user is asked to check it,
        // as for any instrument that does not answer, and nothing is sent to it meanwhile.
        reply = giveUpOnDevice();
    } else {
        reply = conversation();
        // An abandoned mutex is ours now like any other; a failed wait leaves the lock alone.
        if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
            ReleaseMutex(mutex);
        }
    }
    if (mutex != nullptr) {
        CloseHandle(mutex);
    }
    ReleaseSRWLockExclusive(&deviceLock);
    return reply;
}
