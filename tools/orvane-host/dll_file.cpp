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

// The last part of a path: what follows its last separator.
const wchar_t* lastPart(const wchar_t* path) {
    const wchar_t* name = path;
    for (const wchar_t* at = path; *at != L'\0'; ++at) {
        if (*at == L'\\' || *at == L'/') {
            name = at + 1;
        }
    }
    return name;
}

// The size of a file, or -1 when it cannot be read.
long long fileSize(const wchar_t* path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) {
        return -1;
    }
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// How far into the file its PE headers say its headers and sections reach; 0 when they cannot be
// read.
long long describedLength(const wchar_t* path) {
    FILE* file = _wfopen(path, L"rb");
    if (file == nullptr) {
        return 0;
    }
    std::uint32_t peOffset = 0;
    std::uint16_t sections = 0;
    std::uint16_t optionalSize = 0;
    long long reach = 0;
    if (readAt(file, 0x3C, &peOffset, sizeof(peOffset)) &&
        readAt(file, static_cast<long>(peOffset) + 6, &sections, sizeof(sections)) &&
        readAt(file, static_cast<long>(peOffset) + 20, &optionalSize, sizeof(optionalSize))) {
        long table = static_cast<long>(peOffset) + 24 + optionalSize;
        reach = table + 40LL * sections;
        for (std::uint16_t i = 0; i < sections; ++i) {
            // Each section header: its raw size at 16, its raw data's offset at 20.
            std::uint32_t raw[2] = {};
            if (!readAt(file, table + 40L * i + 16, raw, sizeof(raw))) {
                break; // the section table itself goes past the end
            }
            if (raw[0] != 0 && static_cast<long long>(raw[1]) + raw[0] > reach) {
                reach = static_cast<long long>(raw[1]) + raw[0];
            }
        }
    }
    std::fclose(file);
    return reach;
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

bool checkDllFile(const wchar_t* path, wchar_t* loadPath, char* why) {
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        unsigned long code = static_cast<unsigned long>(error);
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
            error == ERROR_INVALID_NAME || error == ERROR_BAD_NETPATH) {
            // A name given without its extension: say where the DLL is, rather than load it by
            // a name the user did not give.
            std::size_t length = std::wcslen(path);
            bool bare = std::wcschr(lastPart(path), L'.') == nullptr;
            wchar_t withDll[DLL_PATH_SIZE];
            if (bare && length + 5 <= DLL_PATH_SIZE) {
                std::wcscpy(withDll, path);
                std::wcscat(withDll, L".dll");
            }
            if (bare && length + 5 <= DLL_PATH_SIZE && fileExists(withDll)) {
                char name[DLL_TEXT_SIZE / 2];
                toUtf8(lastPart(withDll), name, sizeof(name));
                std::snprintf(
                    why, DLL_TEXT_SIZE,
                    "not found (error %lu); %s is there: give the name with its extension", code,
                    name);
            } else {
                std::snprintf(why, DLL_TEXT_SIZE, "not found (error %lu)", code);
            }
            return false;
        }
        char words[DLL_TEXT_SIZE / 2];
        systemMessage(error, words, sizeof(words));
        std::snprintf(why, DLL_TEXT_SIZE, "cannot be looked at: %s (error %lu)",
                      words[0] != '\0' ? words : "the system gives no reason", code);
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        std::snprintf(why, DLL_TEXT_SIZE,
                      "a folder, not a DLL: give the path of the DLL in it (the folder's "
                      "Orvane.dll, say)");
        return false;
    }
    std::size_t length = std::wcslen(path);
    bool bare = std::wcschr(lastPart(path), L'.') == nullptr;
    if (length + (bare ? 2 : 1) > DLL_PATH_SIZE) {
        std::snprintf(why, DLL_TEXT_SIZE, "the path is too long to load");
        return false;
    }
    std::wcscpy(loadPath, path);
    if (bare) {
        // "If the string specifies a module name without a path and the file name extension is
        // omitted, the function appends .dll": a trailing dot says there is none.
        std::wcscat(loadPath, L".");
    }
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

void systemMessage(DWORD error, char* out, std::size_t size) {
    wchar_t message[DLL_TEXT_SIZE / 4] = L"";
    // The inserts are left as they are ("%1"), never filled from arguments that are not given.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, message, DLL_TEXT_SIZE / 4, nullptr);
    wchar_t filled[DLL_TEXT_SIZE / 2];
    std::size_t at = 0;
    constexpr const wchar_t* INSERT = L"the file";
    for (DWORD i = 0; i < length && at + 10 < DLL_TEXT_SIZE / 2; ++i) {
        if (message[i] == L'%' && i + 1 < length && message[i + 1] >= L'1' &&
            message[i + 1] <= L'9') {
            // %1 to %99, with an optional !printf format!
            i += (i + 2 < length && message[i + 2] >= L'0' && message[i + 2] <= L'9') ? 2 : 1;
            if (i + 1 < length && message[i + 1] == L'!') {
                const wchar_t* close = std::wcschr(message + i + 2, L'!');
                i = close != nullptr ? static_cast<DWORD>(close - message) : i;
            }
            for (const wchar_t* c = INSERT; *c != L'\0'; ++c) {
                filled[at++] = *c;
            }
        } else if (message[i] == L'%' && i + 1 < length) {
            // %n a line end, %% a percent sign, %0 the end of the message.
            wchar_t kind = message[++i];
            if (kind == L'0') {
                break;
            }
            filled[at++] = kind == L'n' || kind == L'r' ? L' ' : kind;
        } else {
            filled[at++] = message[i];
        }
    }
    while (at > 0 && (filled[at - 1] == L'\n' || filled[at - 1] == L'\r' ||
                      filled[at - 1] == L' ' || filled[at - 1] == L'.')) {
        --at;
    }
    filled[at] = L'\0';
    toUtf8(filled, out, size);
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
    if (machine == Machine::Other) {
        std::snprintf(out, DLL_TEXT_SIZE,
                      "a DLL for another kind of processor, neither x86 nor x64: this orvane-host "
                      "needs the %s Orvane.dll (%s) (error %lu)",
                      machineBits(hostMachine()), dllFolderFor(hostMachine()), code);
        return;
    }
    if (error == ERROR_MOD_NOT_FOUND) {
        std::snprintf(out, DLL_TEXT_SIZE, "a DLL it needs is missing (error %lu)", code);
        return;
    }
    if (error == ERROR_PROC_NOT_FOUND || error == ERROR_INVALID_ORDINAL) {
        std::snprintf(out, DLL_TEXT_SIZE,
                      "a DLL it needs lacks a function it imports (that DLL is of another "
                      "version) (error %lu)",
                      code);
        return;
    }
    if (error == ERROR_DLL_INIT_FAILED) {
        std::snprintf(out, DLL_TEXT_SIZE,
                      "its start-up (DllMain) refused to load; it is not an Orvane.dll of this "
                      "release, or is damaged (error %lu)",
                      code);
        return;
    }
    if (error == ERROR_BAD_EXE_FORMAT || error == ERROR_BAD_FORMAT ||
        error == ERROR_INVALID_EXE_SIGNATURE || error == ERROR_EXE_MARKED_INVALID ||
        error == ERROR_EXE_MACHINE_TYPE_MISMATCH) {
        // Its headers name this architecture, yet the system cannot map it: a damaged copy.
        long long size = fileSize(path);
        long long reach = describedLength(path);
        char detail[160] = "";
        if (size >= 0 && reach > size) {
            std::snprintf(detail, sizeof(detail),
                          ": it is cut off (%lld bytes, where its headers describe %lld)", size,
                          reach);
        } else {
            std::snprintf(detail, sizeof(detail), ": its headers are damaged");
        }
        std::snprintf(out, DLL_TEXT_SIZE,
                      "not a valid DLL for this %s orvane-host, though it begins as one%s; copy "
                      "it again from the release (error %lu)",
                      machineBits(hostMachine()), detail, code);
        return;
    }
    // The system's own words, in the user's language, as UTF-8 like every message here.
    char words[DLL_TEXT_SIZE - 32];
    systemMessage(error, words, sizeof(words));
    std::snprintf(out, DLL_TEXT_SIZE, "%s (error %lu)", words[0] != '\0' ? words : "load failed",
                  code);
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
