#include "dll_file.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

constexpr DWORD VERSION_SIGNATURE = 0xFEEF04BD;
constexpr std::uint16_t MACHINE_I386 = 0x014C;
constexpr std::uint16_t MACHINE_AMD64 = 0x8664;

bool readAt(FILE* file, long offset, void* out, std::size_t size) {
    return std::fseek(file, offset, SEEK_SET) == 0 && std::fread(out, 1, size, file) == size;
}

bool fileExists(const wchar_t* path) {
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Where the release keeps the DLL for this host's architecture, as its user sees the folders.
const char* dllFolderFor(Machine machine) {
    return machine == Machine::X64 ? "the one in x64\\" : "the one in x86\\";
}

} // namespace

bool resolveDllPath(const wchar_t* given, wchar_t* out, std::size_t size) {
    if (given != nullptr) {
        DWORD length = GetFullPathNameW(given, static_cast<DWORD>(size), out, nullptr);
        return length != 0 && length < size;
    }
    DWORD length = GetModuleFileNameW(nullptr, out, static_cast<DWORD>(size));
    if (length == 0 || length >= size) {
        return false;
    }
    wchar_t* name = out;
    for (wchar_t* at = out; *at != L'\0'; ++at) {
        if (*at == L'\\' || *at == L'/') {
            name = at + 1;
        }
    }
    const wchar_t* dll = L"Orvane.dll";
    if (static_cast<std::size_t>(name - out) + std::wcslen(dll) + 1 > size) {
        return false;
    }
    std::wcscpy(name, dll);
    return true;
}

Machine fileMachine(const wchar_t* path) {
    FILE* file = _wfopen(path, L"rb");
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

void explainLoadFailure(const wchar_t* path, DWORD error, char* out) {
    unsigned long code = static_cast<unsigned long>(error);
    if (!fileExists(path)) {
        std::snprintf(out, DLL_TEXT_SIZE, "not found (error %lu)", code);
        return;
    }
    Machine machine = fileMachine(path);
    if (machine == Machine::NotWindows) {
        std::snprintf(out, DLL_TEXT_SIZE, "not a Windows DLL (error %lu)", code);
        return;
    }
    if ((machine == Machine::X86 || machine == Machine::X64) && machine != hostMachine()) {
        std::snprintf(out, DLL_TEXT_SIZE,
                      "a %s DLL, and this orvane-host is %s: it needs the %s Orvane.dll (%s) "
                      "(error %lu)",
                      machineBits(machine), machineBits(hostMachine()), machineBits(hostMachine()),
                      dllFolderFor(hostMachine()), code);
        return;
    }
    if (error == ERROR_MOD_NOT_FOUND) {
        std::snprintf(out, DLL_TEXT_SIZE, "a DLL it needs is missing (error %lu)", code);
        return;
    }
    // The system's own words, in the user's language: UTF-16, then UTF-8 like every message here.
    wchar_t message[DLL_TEXT_SIZE / 4] = L"";
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, message, DLL_TEXT_SIZE / 4, nullptr);
    while (length > 0 && (message[length - 1] == L'\n' || message[length - 1] == L'\r' ||
                          message[length - 1] == L' ' || message[length - 1] == L'.')) {
        message[--length] = L'\0';
    }
    char words[DLL_TEXT_SIZE - 32];
    toUtf8(length > 0 ? message : L"load failed", words, sizeof(words));
    std::snprintf(out, DLL_TEXT_SIZE, "%s (error %lu)", words, code);
}

void toUtf8(const wchar_t* text, char* out, std::size_t size) {
    int written =
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out, static_cast<int>(size), nullptr, nullptr);
    if (written > 0) {
        return;
    }
    // Too long for `out`: as much as fits, whole characters only.
    std::size_t length = 0;
    out[0] = '\0';
    for (const wchar_t* at = text; *at != L'\0'; ++at) {
        int units = (at[0] >= 0xD800 && at[0] <= 0xDBFF && at[1] != L'\0') ? 2 : 1;
        char piece[8];
        int bytes =
            WideCharToMultiByte(CP_UTF8, 0, at, units, piece, sizeof(piece), nullptr, nullptr);
        if (bytes <= 0 || length + static_cast<std::size_t>(bytes) + 1 > size) {
            break;
        }
        std::memcpy(out + length, piece, static_cast<std::size_t>(bytes));
        length += static_cast<std::size_t>(bytes);
        out[length] = '\0';
        at += units - 1;
    }
}
