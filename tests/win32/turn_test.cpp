// The shipped Orvane.dll's turn at the instrument on the system's own mutex services, while its
// HID, device-setup and transfer services are rebound to the simulated stack: the mutex is made
// by Wine's kernel from the DLL's very arguments, and the instrument it guards is the simulated
// one, whose log tells what was sent.
//
// - Another kind of object (an event) holding the mutex's name: the call replies not-found and
//   sends nothing; once the event is gone, the next call reads.
// - The DLL keeps its handle on the mutex from its first call that has a turn until it is
//   unloaded, when its DllMain closes it.
// - The mutex the DLL makes carries the security it lays down: read back with GetSecurityInfo
//   through a second handle opened the moment the DLL's CreateMutexExW returns, so while the call
//   that made it is in progress. Wine keeps the descriptor but does not enforce integrity levels
//   or the owner's implicit rights, so what the label and the OWNER RIGHTS entry do on Windows
//   is proven by reading them back, not by an elevated host. The descriptor read back is printed
//   as SDDL.
//
// Prints the closing "N passed, N failed" line.
//
//   orvane_turn_test [--dll PATH]
#include "check.h"
#include "rebound_dll.h"
#include "sim.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const wchar_t* MUTEX_NAME = L"Global\\Orvane-30E9-002B";
constexpr const char* READING = "2.048000";
constexpr const char* NOT_FOUND =
    "Error: Unable to find attached USB device. Please reattach the device and try again.";

using WaitFunction = DWORD(WINAPI*)(HANDLE, DWORD);
using HandleFunction = BOOL(WINAPI*)(HANDLE);

// The simulated stack's own services, for every handle that is not a system mutex.
WaitFunction simulatedWait = nullptr;
HandleFunction simulatedRelease = nullptr;
HandleFunction simulatedClose = nullptr;

// What the DLL's CreateMutexExW calls did, and the system mutex handles it holds now.
struct Turns {
    int made = 0;
    DWORD access = 0;
    DWORD flags = 0;
    DWORD error = 0;      // the last failed call's
    bool existed = false; // the last successful call opened a mutex made before
    std::vector<HANDLE> open;
    // Read back from the mutex just made, when asked for.
    bool readBack = false;
    std::string security; // what was wrong with it; empty when it is as the DLL lays it down
    std::string sddl;     // the descriptor read back (owner, DACL, label), as SDDL
    bool ownHandleReadsSecurity = false;
};
Turns turns;

bool isSystemMutex(HANDLE handle) {
    for (HANDLE open : turns.open) {
        if (open == handle) {
            return true;
        }
    }
    return false;
}

bool sameSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(buffer);
    return CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

// The descriptor as SDDL, or why it cannot be had.
std::string sddlOf(PSECURITY_DESCRIPTOR descriptor, SECURITY_INFORMATION parts) {
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, parts,
                                                              &text, nullptr)) {
        return "(no SDDL: error " + std::to_string(GetLastError()) + ")";
    }
    std::string narrow;
    for (LPWSTR at = text; *at != 0; ++at) {
        narrow.push_back(*at < 0x80 ? static_cast<char>(*at) : '?');
    }
    LocalFree(text);
    return narrow;
}

// The mutex's DACL and label as the system keeps them, against what the DLL lays down: waiting
// and releasing for authenticated users and for the owner (OWNER RIGHTS), every right for SYSTEM
// and Administrators, a protected DACL, and a low label with no-write-up. Returns what differs;
// `sddl` is told the descriptor read back.
std::string judgeSecurity(HANDLE mutex, std::string& sddl) {
    PACL dacl = nullptr;
    PACL sacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_INFORMATION parts =
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION;
    DWORD result = GetSecurityInfo(mutex, SE_KERNEL_OBJECT, parts, nullptr, nullptr, &dacl, &sacl,
                                   &descriptor);
    if (result != ERROR_SUCCESS) {
        return "GetSecurityInfo failed with error " + std::to_string(result);
    }
    sddl = sddlOf(descriptor, parts);
    std::string wrong;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) {
        wrong += " the control bits are unreadable;";
    } else if ((control & SE_DACL_PROTECTED) == 0) {
        wrong += " the DACL is not protected;";
    }
    struct Expected {
        WELL_KNOWN_SID_TYPE sid;
        const char* name;
        DWORD mask;
        bool seen;
    };
    Expected allowed[] = {
        {WinAuthenticatedUserSid, "Authenticated Users", SYNCHRONIZE | MUTEX_MODIFY_STATE, false},
        {WinLocalSystemSid, "SYSTEM", MUTEX_ALL_ACCESS, false},
        {WinBuiltinAdministratorsSid, "Administrators", MUTEX_ALL_ACCESS, false},
        {WinCreatorOwnerRightsSid, "OWNER RIGHTS", SYNCHRONIZE | MUTEX_MODIFY_STATE, false},
    };
    if (dacl == nullptr) {
        wrong += " no DACL;";
    } else {
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            if (!GetAce(dacl, i, &ace)) {
                wrong += " DACL entry unreadable;";
                continue;
            }
            auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            bool known = false;
            for (Expected& expected : allowed) {
                if (entry->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
                    sameSid(&entry->SidStart, expected.sid)) {
                    known = true;
                    expected.seen = true;
                    if (entry->Mask != expected.mask) {
                        char mask[16];
                        std::snprintf(mask, sizeof(mask), "0x%lX",
                                      static_cast<unsigned long>(entry->Mask));
                        wrong += std::string(" ") + expected.name + " granted " + mask + ";";
                    }
                }
            }
            if (!known) {
                wrong += " an entry of type " + std::to_string(entry->Header.AceType) +
                         " for another SID;";
            }
        }
        for (const Expected& expected : allowed) {
            if (!expected.seen) {
                wrong += std::string(" nothing for ") + expected.name + ";";
            }
        }
    }
    int labels = 0;
    if (sacl != nullptr) {
        for (DWORD i = 0; i < sacl->AceCount; ++i) {
            void* ace = nullptr;
            if (!GetAce(sacl, i, &ace)) {
                continue;
            }
            auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
            if (label->Header.AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
                continue;
            }
            ++labels;
            if (!sameSid(&label->SidStart, WinLowLabelSid)) {
                wrong += " the label is not the low one;";
            }
            if (label->Mask != SYSTEM_MANDATORY_LABEL_NO_WRITE_UP) {
                wrong += " the label's policy is " + std::to_string(label->Mask) + ";";
            }
        }
    }
    if (labels != 1) {
        wrong += " " + std::to_string(labels) + " mandatory labels;";
    } else if (sddl.find("S:") == std::string::npos) {
        // Wine's SDDL leaves the label out; it was read back above all the same.
        sddl += " (the label, read apart: S-1-16-4096, no-write-up)";
    }
    LocalFree(descriptor);
    return wrong;
}

// The DLL's CreateMutexExW: the system's, watched.
HANDLE WINAPI systemCreateMutexExW(LPSECURITY_ATTRIBUTES security, LPCWSTR name, DWORD flags,
                                   DWORD access) {
    ++turns.made;
    turns.access = access;
    turns.flags = flags;
    HANDLE mutex = CreateMutexExW(security, name, flags, access);
    DWORD error = GetLastError();
    if (mutex == nullptr) {
        turns.error = error;
        return nullptr;
    }
    turns.existed = error == ERROR_ALREADY_EXISTS;
    turns.open.push_back(mutex);
    if (turns.readBack) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        PACL dacl = nullptr;
        turns.ownHandleReadsSecurity =
            GetSecurityInfo(mutex, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor) == ERROR_SUCCESS;
        LocalFree(descriptor);
        HANDLE reader = OpenMutexW(READ_CONTROL, FALSE, name);
        turns.security = reader == nullptr ? "OpenMutexW(READ_CONTROL) failed with error " +
                                                 std::to_string(GetLastError())
                                           : judgeSecurity(reader, turns.sddl);
        if (reader != nullptr) {
            CloseHandle(reader);
        }
    }
    SetLastError(error);
    return mutex;
}

DWORD WINAPI turnWait(HANDLE object, DWORD milliseconds) {
    return isSystemMutex(object) ? WaitForSingleObject(object, milliseconds)
                                 : simulatedWait(object, milliseconds);
}

BOOL WINAPI turnRelease(HANDLE object) {
    return isSystemMutex(object) ? ReleaseMutex(object) : simulatedRelease(object);
}

BOOL WINAPI turnClose(HANDLE object) {
    for (std::size_t i = 0; i < turns.open.size(); ++i) {
        if (turns.open[i] == object) {
            turns.open.erase(turns.open.begin() + static_cast<std::ptrdiff_t>(i));
            return CloseHandle(object);
        }
    }
    return simulatedClose(object);
}

// The simulated services, but the mutex made and waited for on the system's.
std::vector<ImportReplacement> turnServices() {
    std::vector<ImportReplacement> services = simulatedServices();
    for (ImportReplacement& service : services) {
        if (std::strcmp(service.name, "CreateMutexExW") == 0) {
            service.address = reinterpret_cast<void*>(&systemCreateMutexExW);
        } else if (std::strcmp(service.name, "WaitForSingleObject") == 0) {
            simulatedWait = reinterpret_cast<WaitFunction>(service.address);
            service.address = reinterpret_cast<void*>(&turnWait);
        } else if (std::strcmp(service.name, "ReleaseMutex") == 0) {
            simulatedRelease = reinterpret_cast<HandleFunction>(service.address);
            service.address = reinterpret_cast<void*>(&turnRelease);
        } else if (std::strcmp(service.name, "CloseHandle") == 0) {
            simulatedClose = reinterpret_cast<HandleFunction>(service.address);
            service.address = reinterpret_cast<void*>(&turnClose);
        }
    }
    return services;
}

std::string callNamed(const ReboundDll& dll, const char* name) {
    return scenarios::callTable(tableFunction(dll, name), dll.release);
}

// Loads the DLL afresh, its services rebound to the simulated stack but for the mutex.
bool loadFresh(const char* path, ReboundDll& dll) {
    sim::reset();
    turns = Turns{};
    std::vector<ImportReplacement> services = turnServices();
    return loadRebound(path, dll, services);
}

// Unloads it: its DllMain closes the handle it kept on the system's mutex.
void unload(ReboundDll& dll) {
    CHECK(FreeLibrary(dll.module));
    dll = ReboundDll{};
    CHECK(turns.open.empty());
}

void anotherObjectHoldsTheName(const char* path) {
    std::printf("-- an event holds the mutex's name\n");
    ReboundDll dll;
    if (!loadFresh(path, dll)) {
        return;
    }
    sim::InterfaceId instrument = sim::attachInstrument();
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, MUTEX_NAME);
    if (!CHECK(event != nullptr && GetLastError() != ERROR_ALREADY_EXISTS)) {
        return;
    }
    CHECK_TEXT(callNamed(dll, "readLuminance").c_str(), NOT_FOUND);
    CHECK_TEXT(callNamed(dll, "lightLED").c_str(), NOT_FOUND);
    CHECK(turns.made == 2 && turns.error == ERROR_INVALID_HANDLE);
    CHECK(sim::reportsReceived(instrument).empty());
    CHECK(sim::countOf(sim::Service::SetupDiGetClassDevsW) == 0);
    CHECK(turns.open.empty());
    CHECK_TEXT(sim::unsettled().c_str(), "");
    CloseHandle(event);
    CHECK_TEXT(callNamed(dll, "readLuminance").c_str(), READING);
    // Made now, and kept for the calls after.
    CHECK(turns.made == 3 && turns.open.size() == 1);
    CHECK(sim::reportsReceived(instrument).size() == 4);
    CHECK_TEXT(sim::unsettled().c_str(), "");
    unload(dll);
}

void theMadeMutexCarriesItsSecurity(const char* path) {
    std::printf("-- the mutex the DLL makes, read back\n");
    ReboundDll dll;
    if (!loadFresh(path, dll)) {
        return;
    }
    turns.readBack = true;
    sim::attachInstrument();
    CHECK_TEXT(callNamed(dll, "readLuminance").c_str(), READING);
    CHECK(turns.made == 1 && !turns.existed);
    // Only the rights a turn needs, so the DLL's own handle cannot even read the security.
    CHECK(turns.access == (SYNCHRONIZE | MUTEX_MODIFY_STATE) && turns.flags == 0);
    CHECK(!turns.ownHandleReadsSecurity);
    std::printf("   read back: %s\n", turns.sddl.c_str());
    if (!CHECK(turns.security.empty())) {
        std::printf("   security:%s\n", turns.security.c_str());
    }
    // The handle is kept: the next call waits on it and makes none.
    CHECK(turns.open.size() == 1);
    CHECK_TEXT(callNamed(dll, "lightLED").c_str(), "Success writing LED to device.");
    CHECK(turns.made == 1 && turns.open.size() == 1);
    CHECK_TEXT(sim::unsettled().c_str(), "");
    unload(dll);
}

} // namespace

int main(int argc, char** argv) {
    const char* path = argc == 3 && std::strcmp(argv[1], "--dll") == 0 ? argv[2] : "Orvane.dll";
    anotherObjectHoldsTheName(path);
    theMadeMutexCarriesItsSecurity(path);
    sim::reset();
    return finish();
}
