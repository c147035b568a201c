// The call log: what was called, when, with what and to what end.
#include "world.h"

#include <cstdio>

namespace sim {

using namespace detail;

namespace {

struct ServiceInfo {
    const char* name;
    bool canFail;
    DWORD usualError;
};

ServiceInfo info(Service service) {
    switch (service) {
    case Service::HidD_GetHidGuid:
        return {"HidD_GetHidGuid", false, 0};
    case Service::HidD_GetAttributes:
        return {"HidD_GetAttributes", true, ERROR_GEN_FAILURE};
    case Service::SetupDiGetClassDevsW:
        return {"SetupDiGetClassDevsW", true, ERROR_NOT_ENOUGH_MEMORY};
    case Service::SetupDiEnumDeviceInterfaces:
        return {"SetupDiEnumDeviceInterfaces", true, ERROR_NO_MORE_ITEMS};
    case Service::SetupDiGetDeviceInterfaceDetailW:
        return {"SetupDiGetDeviceInterfaceDetailW", true, ERROR_NOT_ENOUGH_MEMORY};
    case Service::SetupDiDestroyDeviceInfoList:
        return {"SetupDiDestroyDeviceInfoList", true, ERROR_INVALID_HANDLE};
    case Service::CreateFileW:
        return {"CreateFileW", true, ERROR_ACCESS_DENIED};
    case Service::WriteFile:
        return {"WriteFile", true, ERROR_GEN_FAILURE};
    case Service::ReadFile:
        return {"ReadFile", true, ERROR_GEN_FAILURE};
    case Service::CreateEventW:
        return {"CreateEventW", true, ERROR_NOT_ENOUGH_MEMORY};
    case Service::WaitForSingleObject:
        return {"WaitForSingleObject", true, ERROR_INVALID_HANDLE};
    case Service::GetOverlappedResult:
        return {"GetOverlappedResult", true, ERROR_GEN_FAILURE};
    case Service::CancelIo:
        return {"CancelIo", true, ERROR_INVALID_HANDLE};
    case Service::CloseHandle:
        return {"CloseHandle", true, ERROR_INVALID_HANDLE};
    case Service::GetLastError:
        return {"GetLastError", false, 0};
    case Service::SetLastError:
        return {"SetLastError", false, 0};
    case Service::Sleep:
        return {"Sleep", false, 0};
    case Service::GetTickCount64:
        return {"GetTickCount64", false, 0};
    case Service::AcquireSRWLockExclusive:
        return {"AcquireSRWLockExclusive", false, 0};
    case Service::ReleaseSRWLockExclusive:
        return {"ReleaseSRWLockExclusive", false, 0};
    case Service::CreateMutexW:
        return {"CreateMutexW", true, ERROR_ACCESS_DENIED};
    case Service::CreateMutexExW:
        return {"CreateMutexExW", true, ERROR_ACCESS_DENIED};
    case Service::ReleaseMutex:
        return {"ReleaseMutex", true, ERROR_NOT_OWNER};
    case Service::HidD_GetPreparsedData:
        return {"HidD_GetPreparsedData", true, ERROR_GEN_FAILURE};
    case Service::HidP_GetCaps:
        return {"HidP_GetCaps", true, 0};
    case Service::HidD_FreePreparsedData:
        return {"HidD_FreePreparsedData", true, ERROR_INVALID_PARAMETER};
    case Service::QueryPerformanceCounter:
        return {"QueryPerformanceCounter", false, 0};
    case Service::QueryPerformanceFrequency:
        return {"QueryPerformanceFrequency", false, 0};
    case Service::LoadLibraryExW:
        return {"LoadLibraryExW", true, ERROR_MOD_NOT_FOUND};
    case Service::GetProcAddress:
        return {"GetProcAddress", true, ERROR_PROC_NOT_FOUND};
    case Service::FreeLibrary:
        return {"FreeLibrary", false, 0};
    case Service::GetSystemDirectoryW:
        return {"GetSystemDirectoryW", false, 0};
    case Service::HeapAlloc:
        return {"heapAlloc", true, ERROR_NOT_ENOUGH_MEMORY};
    }
    return {"?", false, 0};
}

} // namespace

const char* serviceName(Service service) {
    return info(service).name;
}
bool canFail(Service service) {
    return info(service).canFail;
}
DWORD usualError(Service service) {
    return info(service).usualError;
}

const std::vector<Call>& calls() {
    return world().calls;
}

std::vector<Call> callsOf(Service service) {
    std::vector<Call> found;
    for (const Call& call : world().calls) {
        if (call.service == service) {
            found.push_back(call);
        }
    }
    return found;
}

int countOf(Service service) {
    auto found = world().callCounts.find(service);
    return found == world().callCounts.end() ? 0 : found->second;
}

int findCall(Service service, int from) {
    const std::vector<Call>& log = world().calls;
    for (std::size_t i = from < 0 ? 0 : static_cast<std::size_t>(from); i < log.size(); ++i) {
        if (log[i].service == service) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string callLogText() {
    std::string text;
    char line[256];
    int position = 0;
    for (const Call& call : world().calls) {
        std::snprintf(
            line, sizeof line,
            "  %3d %6llu ms %-32s handle=%#llx device=%d access=%#lx flags=%#lx size=%lu "
            "ms=%lu wait=%d index=%lu -> %#llx error=%lu%s\n",
            position++, static_cast<unsigned long long>(call.at), serviceName(call.service),
            static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(call.handle)),
            call.device, static_cast<unsigned long>(call.access),
            static_cast<unsigned long>(call.flags), static_cast<unsigned long>(call.size),
            static_cast<unsigned long>(call.milliseconds), static_cast<int>(call.wait),
            static_cast<unsigned long>(call.index), static_cast<unsigned long long>(call.result),
            static_cast<unsigned long>(call.error), call.injected ? " (injected)" : "");
        text += line;
    }
    return text;
}

} // namespace sim

namespace sim::detail {

CallFrame beginCall(Service service) {
    World& w = world();
    int nth = ++w.callCounts[service];
    bool failable = canFail(service);
    if (service != Service::HeapAlloc) {
        ++w.counters.platformCalls;
        if (failable) {
            ++w.counters.failableCalls;
        }
    }
    CallFrame frame{w.calls.size(), false, 0};
    for (const FaultRule& rule : w.faults) {
        int count = rule.anyService ? w.counters.failableCalls : nth;
        bool applies =
            rule.anyService ? failable && service != Service::HeapAlloc : rule.service == service;
        if (applies && count >= rule.from && count <= rule.to) {
            frame.fail = true;
            frame.error = rule.error != 0 ? rule.error : usualError(service);
            ++w.counters.injectedFailures;
            break;
        }
    }
    Call call{};
    call.service = service;
    call.at = w.now;
    call.device = -1;
    call.injected = frame.fail;
    w.calls.push_back(call);
    return frame;
}

Call& callAt(const CallFrame& frame) {
    return world().calls[frame.index];
}

void failWith(const CallFrame& frame, DWORD error) {
    lastError() = error;
    callAt(frame).error = error;
}

std::string handleText(HANDLE handle) {
    return std::to_string(reinterpret_cast<std::uintptr_t>(handle));
}

} // namespace sim::detail
