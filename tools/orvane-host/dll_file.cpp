#include "dll_file.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr DWORD VERSION_SIGNATURE = 0xFEEF04BD;
constexpr std::uint16_t MACHINE_I386 = 0x014C;
constexpr std::uint16_t MACHINE_AMD64 = 0x8664;

bool readAt(FILE* file, long offset, void* out, std::size_t size) {
    return std::fseek(file, offset, SEEK_SET) == 0 && std::fread(out, 1, size, file) == size;
}

bool fileExists(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Where each release keeps the DLL for this host's architecture.
const char* dllFolderFor(Machine machine) {
    return machine == Machine::X64 ? "x64\\ in the release, build/win64/bin/ in a build"
                                   : "x86\\ in the release, build/win32/bin/ in a build";
}

} // namespace

bool resolveDllPath(const char* given, char* out, std::size_t size) {
    if (given != nullptr) {
        DWORD length = GetFullPathNameA(given, static_cast<DWORD>(size), out, nullptr);
        return length != 0 && length < size;
    }
    DWORD length = GetModuleFileNameA(nullptr, out, static_cast<DWORD>(size));
    if (length == 0 || length >= size) {
        return false;
    }
    char* name = out;
    for (char* at = out; *at != '\0'; ++at) {
        if (*at == '\\' || *at == '/') {
            name = at + 1;
        }
    }
    const char* dll = "Orvane.dll";
    if (static_cast<std::size_t>(name - out) + std::strlen(dll) + 1 > size) {
        return false;
    }
    std::strcpy(name, dll);
    return true;
}

Machine fileMachine(const char* path) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return Machine::Unreadable;
    }
    unsigned char mz[2] = {};
    std::uint32_t peOffset = 0;
    unsigned char signature[4] = {};
    std::uint16_t machine = 0;
    Machine result = Machine::NotWindows;
    if (readAt(file, 0, mz, sizeof(mz)) && mz[0] == 'M' && mz[1] == 'Z' &&
        readAt(file, 0x3C, &peOffset, sizeof(peOffset)) &&
        readAt(file, static_cast<long>(peOffset), signature, sizeof(signature)) &&
        std::memcmp(signature, "PE\0\0", 4) == 0 &&
        readAt(file, static_cast<long>(peOffset) + 4, &machine, sizeof(machine))) {
        result = machine == MACHINE_I386    ? Machine::X86
                 : machine == MACHINE_AMD64 ? Machine::X64
                                            : Machine::Other;
    }
    std::fclose(file);
    return result;
}

Machine hostMachine() {
    return sizeof(void*) == 8 ? Machine::X64 : Machine::X86;
}

const char* machineBits(Machine machine) {
    switch (machine) {
    case Machine::X86:
        return "32-bit";
    case Machine::X64:
        return "64-bit";
    default:
        return "unknown";
    }
}

bool moduleVersion(HMODULE module, char* out, std::size_t size) {
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16)); // RT_VERSION
    if (found == nullptr) {
        return false;
    }
    HGLOBAL loaded = LoadResource(module, found);
    const unsigned char* data =
        loaded != nullptr ? static_cast<const unsigned char*>(LockResource(loaded)) : nullptr;
    DWORD length = SizeofResource(module, found);
    // VS_VERSIONINFO: three 16-bit words, the key L"VS_VERSION_INFO" with its NUL, padding to a
    // 32-bit boundary, then the fixed file information.
    constexpr std::size_t KEY_AT = 6;
    constexpr std::size_t FIXED_AT = (KEY_AT + sizeof(L"VS_VERSION_INFO") + 3) / 4 * 4;
    if (data == nullptr || length < FIXED_AT + sizeof(VS_FIXEDFILEINFO) ||
        std::memcmp(data + KEY_AT, L"VS_VERSION_INFO", sizeof(L"VS_VERSION_INFO")) != 0) {
        return false;
    }
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, data + FIXED_AT, sizeof(fixed));
    if (fixed.dwSignature != VERSION_SIGNATURE) {
        return false;
    }
    unsigned parts[4] = {HIWORD(fixed.dwFileVersionMS), LOWORD(fixed.dwFileVersionMS),
                         HIWORD(fixed.dwFileVersionLS), LOWORD(fixed.dwFileVersionLS)};
    // The fourth part is always 0 in this project's numbers; show it only when it is not.
    if (parts[3] != 0) {
        std::snprintf(out, size, "%u.%u.%u.%u", parts[0], parts[1], parts[2], parts[3]);
    } else {
        std::snprintf(out, size, "%u.%u.%u", parts[0], parts[1], parts[2]);
    }
    return true;
}

void explainLoadFailure(const char* path, DWORD error, char* out) {
    if (!fileExists(path)) {
        std::snprintf(out, DLL_TEXT_SIZE, "not found (error %lu)",
                      static_cast<unsigned long>(error));
        return;
    }
    Machine machine = fileMachine(path);
    if (machine == Machine::NotWindows) {
        std::snprintf(out, DLL_TEXT_SIZE, "not a Windows DLL (error %lu)",
                      static_cast<unsigned long>(error));
        return;
    }
    if ((machine == Machine::X86 || machine == Machine::X64) && machine != hostMachine()) {
        std::snprintf(out, DLL_TEXT_SIZE,
                      "a %s DLL, and this orvane-host is %s: it needs the %s Orvane.dll (%s) "
                      "(error %lu)",
                      machineBits(machine), machineBits(hostMachine()), machineBits(hostMachine()),
                      dllFolderFor(hostMachine()), static_cast<unsigned long>(error));
        return;
    }
    if (error == ERROR_MOD_NOT_FOUND) {
        std::snprintf(out, DLL_TEXT_SIZE, "a DLL it needs is missing (error %lu)",
                      static_cast<unsigned long>(error));
        return;
    }
    char message[DLL_TEXT_SIZE] = "";
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, message, sizeof(message), nullptr);
    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r' ||
                          message[length - 1] == ' ' || message[length - 1] == '.')) {
        message[--length] = '\0';
    }
    std::snprintf(out, DLL_TEXT_SIZE, "%s (error %lu)", length > 0 ? message : "load failed",
                  static_cast<unsigned long>(error));
}
