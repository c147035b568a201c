/*
 * Pulls the watch options out of argv, then calls one DLL function on a schedule and sends each
 * reading to the terminal, a CSV and a plot. takeWatchOptions fills a WatchOptions, which runWatch
 * reads but does not change. In the loop a reply is classified, counted, copied into a plot point
 * and formatted as text before it is handed to release; the outputs are then written from those
 * copies. The writing helpers return 0 or a system error code, and runWatch turns that into a
 * message and an exit status. The loop shares stopAsked and two events with the console control
 * handler, which runs on another thread, so the events are created before the handler is
 * registered.
 */
#include "watch.h"

#include "functions/device_call.h"
#include "watch_logic.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_FUNCTION = 5;
constexpr int EXIT_LEAK = 7;
// The plot of a long watch is rewritten this often (watch time), so a browser shows it so far.
constexpr std::uint64_t PLOT_EVERY_MS = 60'000;

// ---------------------------------------------------------------------------------------------
// Text out

// A UTF-16 text as UTF-8.
std::string utf8(const wchar_t* text) {
    // With a length of -1 the count includes the terminating null: "abc" gives 4. The string is
    // therefore made one byte too long, filled, and then loses its last byte, the null.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return "?";
    }
    std::string out(std::size_t(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
    out.pop_back();
    return out;
}

// Asks for the size first and converts second, as utf8 does. If the text cannot be converted, the
// string holds a single null that pop_back removes, so the result is empty. Conversion stops at
// the first null in the text.
std::wstring wide(const std::string& text) {
    int units = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(std::size_t(units > 0 ? units : 1), L'\0');
    if (units > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), units);
    }
    out.pop_back();
    return out;
}

// Writes UTF-8 text to standard output or error: as UTF-16 into a console, as bytes into a pipe
// or a file. Returns 0 when all of it was taken, else the system's error.
DWORD writeStd(DWORD which, const std::string& text) {
    std::fflush(stdout); // what printf holds (the simulation's lines) goes first
    HANDLE handle = GetStdHandle(which);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    DWORD mode = 0;
    // GetConsoleMode succeeds for a console handle alone, which makes it the test for a console.
    // Text goes there as UTF-16 so that it does not depend on the console's code page.
    if (GetConsoleMode(handle, &mode)) {
        std::wstring units = wide(text);
        DWORD written = 0;
        return WriteConsoleW(handle, units.c_str(), DWORD(units.size()), &written, nullptr) != 0
                   ? 0
                   : GetLastError();
    }
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), DWORD(text.size()), &written, nullptr)) {
        return GetLastError();
    }
    // WriteFile can report success and still have taken fewer bytes than it was given. That counts
    // as a full disk here, so a caller has to check just one result.
    return written == text.size() ? 0 : ERROR_HANDLE_DISK_FULL;
}

// The result of writeStd is dropped on purpose: when standard error itself fails, there is nowhere
// left to report it.
void complain(const std::string& text) {
    writeStd(STD_ERROR_HANDLE, "orvane-host: " + text + "\n");
}

// The system's words for `error`, with its number: "Access is denied. (error 5)".
std::string reason(DWORD error) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the function allocates the text itself and stores its address through
    // the argument cast to wchar_t*, so the buffer must go back through LocalFree. IGNORE_INSERTS
    // leaves placeholders such as %1 alone, because no arguments are supplied for them.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string words;
    if (length > 0 && text != nullptr) {
        // System messages end in a line break. Trimming it keeps the number on the same line as
        // the words. If no message is found, the number stands alone.
        while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' ||
                              text[length - 1] == L' ')) {
            --length;
        }
        text[length] = L'\0';
        words = utf8(text) + " ";
    }
    if (text != nullptr) {
        LocalFree(text);
    }
    char number[32];
    std::snprintf(number, sizeof number, "(error %lu)", static_cast<unsigned long>(error));
    return words + number;
}

// A reply as a line shows it: printable ASCII as it is, anything else as \xNN, so that no
// control character of the DLL's reaches the terminal.
std::string shown(const char* reply) {
    // A backslash is escaped too, so that a backslash in the reply cannot be mistaken for an
    // escape: a line feed becomes \x0A and a backslash \x5C. The same function also cleans up bad
    // option values quoted in messages.
    std::string out;
    for (const char* c = reply; *c != '\0'; ++c) {
        // Where char is signed, bytes from 0x80 up are negative and would be widened to eight hex
        // digits by %02X. The unsigned copy keeps each escape at four characters, which fits the
        // buffer.
        auto byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte >= 0x7F || byte == '\\') {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
        } else {
            out += *c;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The console's status line, kept on the row below the last reading

struct Console {
    HANDLE handle = nullptr; // null when standard output is not a console
    // True while the cursor's row holds status text. clearStatus does nothing while it is false,
    // so a finished line is not blanked by mistake.
    bool shown = false;
};

// Blanks the cursor's row and leaves the cursor in column 0, so that the next reading is printed
// over the old status. It relies on showStatus having left the cursor on the status row.
void clearStatus(Console& console) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (console.handle == nullptr || !console.shown ||
        !GetConsoleScreenBufferInfo(console.handle, &info)) {
        return;
    }
    COORD start{0, info.dwCursorPosition.Y};
    DWORD done = 0;
    FillConsoleOutputCharacterW(console.handle, L' ', DWORD(info.dwSize.X), start, &done);
    SetConsoleCursorPosition(console.handle, start);
    console.shown = false;
}

// Draws the text on the cursor's row without a line feed. Call it after a reading has ended its
// line, when the cursor is on a fresh row.
void showStatus(Console& console, const std::string& text) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (console.handle == nullptr || !GetConsoleScreenBufferInfo(console.handle, &info)) {
        return;
    }
    // Set before the call so that clearStatus gets past its own test and blanks the row whatever
    // was there. Otherwise a shorter status would leave the tail of a longer one visible.
    // clearStatus resets the flag, so it is set again afterwards.
    console.shown = true;
    clearStatus(console);
    console.shown = true;
    // One column short of the width, so the console never wraps it onto a row of its own.
    std::wstring units = wide(text);
    // A buffer 120 columns wide leaves room for 119 units; anything longer is cut.
    std::size_t room = info.dwSize.X > 1 ? std::size_t(info.dwSize.X - 1) : 0;
    if (units.size() > room) {
        units.resize(room);
    }
    DWORD written = 0;
    WriteConsoleW(console.handle, units.c_str(), DWORD(units.size()), &written, nullptr);
    // Back to column 0 of the same row, which is where clearStatus and the next reading start.
    SetConsoleCursorPosition(console.handle, COORD{0, info.dwCursorPosition.Y});
}

// ---------------------------------------------------------------------------------------------
// Ctrl+C and Ctrl+Break

volatile LONG stopAsked = 0;
HANDLE stopEvent = nullptr;     // set when the user asks to stop
HANDLE finishedEvent = nullptr; // set when the watch has closed its files

BOOL WINAPI onConsoleControl(DWORD event) {
    // The flag is set before the event, so when the loop wakes on the event it finds stopAsked
    // already set. The system calls this handler on a thread of its own, hence the interlocked
    // write.
    InterlockedExchange(&stopAsked, 1);
    SetEvent(stopEvent);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The process ends when this returns: first let the call in progress finish and the
        // files close (the system ends the process anyway when its own time is up).
        WaitForSingleObject(finishedEvent, INFINITE);
    }
    // TRUE marks the event as handled, so that Ctrl+C and Ctrl+Break do not reach the default
    // handler, which would end the process in the middle of a call.
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Clocks

std::uint64_t monotonicMs() {
    // The counter's frequency is fixed while the system runs, so it is asked for once and kept.
    static LARGE_INTEGER frequency{};
    if (frequency.QuadPart == 0) {
        QueryPerformanceFrequency(&frequency);
    }
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    auto ticks = std::uint64_t(count.QuadPart);
    auto perSecond = std::uint64_t(frequency.QuadPart);
    // Whole seconds and the remainder are scaled separately, because ticks * 1000 could overflow
    // after a long uptime. With 10,000,000 ticks a second, 25,000,000 ticks give 2 * 1000 +
    // 5,000,000 * 1000 / 10,000,000 = 2500 ms.
    return ticks / perSecond * 1000 + ticks % perSecond * 1000 / perSecond;
}

// Milliseconds since 1970 in UTC: the precise clock where Windows has it (8 and later).
std::uint64_t utcNowMs() {
    using PreciseTime = void(WINAPI*)(LPFILETIME);
    // Looked up by name at run time, once, so that the program still loads on a Windows whose
    // kernel32 lacks the function. This clock can be set while the watch runs, so it supplies the
    // printed time alone; elapsed times and the schedule come from monotonicMs.
    static PreciseTime precise = reinterpret_cast<PreciseTime>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
    FILETIME now;
    if (precise != nullptr) {
        precise(&now);
    } else {
        GetSystemTimeAsFileTime(&now);
    }
    // A FILETIME counts units of 100 ns from 1601 in two halves. After the shift to 1970, 10,000
    // units make a millisecond.
    std::uint64_t hundreds = (std::uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    constexpr std::uint64_t FROM_1601_TO_1970 = 116'444'736'000'000'000ULL;
    return (hundreds - FROM_1601_TO_1970) / 10'000;
}

// ---------------------------------------------------------------------------------------------
// The files

bool isFolder(const wchar_t* path) {
    DWORD attributes = GetFileAttributesW(path);
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included. Without the first
    // test a missing path would pass for a folder.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool exists(const wchar_t* path) {
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// Refuses a path that names a folder, or an existing file without --overwrite.
bool acceptable(const wchar_t* path, const char* what, bool overwrite) {
    // The folder test comes first because a folder also exists, and the second message would then
    // suggest --overwrite, which cannot help there.
    if (isFolder(path)) {
        complain(std::string("cannot write the ") + what + " " + utf8(path) +
                 ": it is a folder; give a file name");
        return false;
    }
    if (exists(path) && !overwrite) {
        complain(std::string("the ") + what + " " + utf8(path) +
                 " exists already; --overwrite replaces it");
        return false;
    }
    return true;
}

// Whether two paths name one file (Windows' names are case-blind).
bool sameFile(const wchar_t* a, const wchar_t* b) {
    wchar_t fullA[32768];
    wchar_t fullB[32768];
    // Both paths are made absolute before they are compared, so out.csv and .\OUT.CSV match.
    // GetFullPathNameW returns the size it needs when the buffer is too small, hence the upper
    // bound on each length. A path that cannot be resolved counts as different.
    DWORD lengthA = GetFullPathNameW(a, 32768, fullA, nullptr);
    DWORD lengthB = GetFullPathNameW(b, 32768, fullB, nullptr);
    return lengthA > 0 && lengthA < 32768 && lengthB > 0 && lengthB < 32768 &&
           CompareStringOrdinal(fullA, -1, fullB, -1, TRUE) == CSTR_EQUAL;
}

// Writes all of `bytes` to `file` and flushes it to the disk. 0, or the system's error.
DWORD writeWhole(HANDLE file, const std::string& bytes) {
    DWORD written = 0;
    // Writes at the handle's current position, so repeated calls on the CSV handle append row
    // after row.
    if (!WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr)) {
        return GetLastError();
    }
    if (written != bytes.size()) {
        return ERROR_HANDLE_DISK_FULL;
    }
    return FlushFileBuffers(file) ? 0 : GetLastError();
}

// The folder part of `path` ("." when it has none).
std::wstring folderOf(const wchar_t* path) {
    // The slash stays on the result, so "C:\data\plot.svg" gives "C:\data\". If the path cannot be
    // made absolute, it is split as it was given.
    wchar_t full[32768];
    DWORD length = GetFullPathNameW(path, 32768, full, nullptr);
    std::wstring text = length > 0 && length < 32768 ? std::wstring(full) : std::wstring(path);
    std::size_t slash = text.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring(L".") : text.substr(0, slash + 1);
}

// Writes `svg` to a new file beside `path` and puts it in `path`'s place, so that a reader sees
// the old plot or the new one, never part of one. 0, or the system's error.
DWORD replacePlot(const wchar_t* path, const std::string& svg) {
    // The temporary file is made in the plot's own folder so that the final move is a rename
    // within one volume; MoveFileExW is not allowed to copy here and would fail across volumes.
    std::wstring folder = folderOf(path);
    wchar_t temporary[MAX_PATH + 16];
    // GetTempFileNameW does not take a folder longer than MAX_PATH - 14 characters. Given 0 as the
    // number, it picks a free name and creates an empty file under it, so each failure from here
    // on has to delete that file.
    if (folder.size() >= MAX_PATH - 14 ||
        GetTempFileNameW(folder.c_str(), L"ovw", 0, temporary) == 0) {
        return GetLastError() != 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
    }
    HANDLE file = CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // The error is read before DeleteFileW, which can overwrite it.
        DWORD error = GetLastError();
        DeleteFileW(temporary);
        return error;
    }
    DWORD error = writeWhole(file, svg);
    // The file was opened without sharing, so it must be closed before it can be renamed.
    CloseHandle(file);
    if (error == 0 &&
        !MoveFileExW(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = GetLastError();
    }
    if (error != 0) {
        DeleteFileW(temporary);
    }
    return error;
}

// ---------------------------------------------------------------------------------------------
// Options

bool takeValue(int& i, int argc, wchar_t** argv, const char* name, const char* what,
               std::string& value) {
    // On success i is moved onto the value, and the caller's loop steps past it. The value is
    // converted to UTF-8 because the parsers work on bytes.
    if (i + 1 >= argc) {
        complain(std::string(name) + " needs " + what);
        return false;
    }
    value = utf8(argv[++i]);
    return true;
}

// The table has no length: a row with an empty name ends it. The result points into the table, so
// it is valid as long as the table is.
const XtableRow* findReadLuminance(const XtableRow* table) {
    for (const XtableRow* row = table; row->name[0] != '\0'; ++row) {
        if (std::strcmp(row->name, "readLuminance") == 0) {
            return row;
        }
    }
    return nullptr;
}

std::string readingLine(const char* utc, std::uint64_t elapsedMs, const char* reply, ReplyKind kind,
                        std::uint64_t durationMs) {
    std::string line = std::string(utc) + "  " + secondsText(elapsedMs) + " s  ";
    // Null is tested before the kind, because classifyReply calls a null reply Other, and shown
    // would read through the null pointer. The reply's text is copied into the line, so this has
    // to run before the reply is released.
    if (reply == nullptr) {
        line += "no reply (null)";
    } else if (kind == ReplyKind::NotFound) {
        line += "not found: \"" + shown(reply) + "\"";
    } else if (kind == ReplyKind::Other) {
        line += "no value: \"" + shown(reply) + "\"";
    } else {
        line += "\"" + shown(reply) + "\"";
    }
    char duration[48];
    std::snprintf(duration, sizeof duration, "  %llu ms\n",
                  static_cast<unsigned long long>(durationMs));
    return line + duration;
}

} // namespace

bool takeWatchOptions(int& argc, wchar_t** argv, WatchOptions& options) {
    // Arguments that are not the watch's are moved down in place, starting after the program name.
    // kept does not pass i, so no unread argument is overwritten. For example, "host --watch
    // --every 500 x" becomes "host x" with argc 2.
    int kept = 1;
    bool every = false;
    bool count = false;
    bool duration = false;
    const char* without = nullptr; // an option given without --watch
    for (int i = 1; i < argc; ++i) {
        const wchar_t* argument = argv[i];
        std::string value;
        // Marks an option as given and refuses it the second time. It runs before takeValue in
        // each condition, so a repeated option is reported as such even when its value is missing.
        auto once = [&](bool& given, const char* name) {
            if (given) {
                complain(std::string(name) + " is given twice");
                return false;
            }
            given = true;
            return true;
        };
        // options.on doubles as the mark that --watch was given, so options must come in with it
        // false.
        if (std::wcscmp(argument, L"--watch") == 0) {
            if (!once(options.on, "--watch")) {
                return false;
            }
        } else if (std::wcscmp(argument, L"--every") == 0) {
            if (!once(every, "--every") || !takeValue(i, argc, argv, "--every", "MS", value)) {
                return false;
            }
            if (!parseEvery(value.c_str(), options.everyMs)) {
                complain("--every \"" + shown(value.c_str()) +
                         "\": give whole milliseconds from 10 to 86400000");
                return false;
            }
            without = "--every";
        } else if (std::wcscmp(argument, L"--count") == 0) {
            if (!once(count, "--count") || !takeValue(i, argc, argv, "--count", "N", value)) {
                return false;
            }
            if (!parseCount(value.c_str(), options.count)) {
                complain("--count \"" + shown(value.c_str()) +
                         "\": give a whole number of readings from 1 to 1000000000");
                return false;
            }
            without = "--count";
        } else if (std::wcscmp(argument, L"--for") == 0) {
            if (!once(duration, "--for") ||
                !takeValue(i, argc, argv, "--for", "a DURATION", value)) {
                return false;
            }
            if (!parseDuration(value.c_str(), options.forMs)) {
                complain("--for \"" + shown(value.c_str()) +
                         "\": give a whole number with ms, s, m or h (none: seconds), e.g. 90s, "
                         "15m or 8h, up to 366 days");
                return false;
            }
            without = "--for";
        } else if (std::wcscmp(argument, L"--csv") == 0 || std::wcscmp(argument, L"--plot") == 0) {
            // The third character tells the two options apart: 'c' in --csv, 'p' in --plot. The
            // path is bound by reference, so the code below serves both, and a path that is not
            // null means the option was already given.
            bool csv = argument[2] == L'c';
            const wchar_t*& path = csv ? options.csvPath : options.plotPath;
            const char* name = csv ? "--csv" : "--plot";
            if (path != nullptr) {
                complain(std::string(name) + " is given twice");
                return false;
            }
            if (i + 1 >= argc || argv[i + 1][0] == L'\0') {
                complain(std::string(name) + " needs a FILE");
                return false;
            }
            // Keeps the pointer to the argument's text, not to its slot in argv. The later
            // shuffling of argv therefore does not affect it, but the text must outlive the
            // options.
            path = argv[++i];
            without = name;
        } else if (std::wcscmp(argument, L"--overwrite") == 0) {
            if (options.overwrite) {
                complain("--overwrite is given twice");
                return false;
            }
            options.overwrite = true;
            without = "--overwrite";
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    // Checked after the loop, so that --watch may stand before or after the options that need it.
    if (without != nullptr && !options.on) {
        complain(std::string(without) + " needs --watch");
        return false;
    }
    return true;
}

int runWatch(const WatchOptions& options, const XtableRow* table, ReleaseFunction release,
             Simulation* simulation, int functionCount) {
    // Works in three stages: check and open the outputs, run the loop, then close the files and
    // sum up. Returns in the first stage happen before the events and the handler exist, so they
    // close what they opened themselves. From the loop on, errors set status and break, so that
    // the closing stage runs in full.
    if (functionCount > 0) {
        complain("--watch calls readLuminance alone: give no FUNCTION");
        return EXIT_USAGE;
    }
    const XtableRow* row = findReadLuminance(table);
    if (row == nullptr) {
        complain("--watch: the DLL's table has no readLuminance");
        return EXIT_NO_FUNCTION;
    }

    // Every output is opened or tried before the first call, so a typo costs no reading.
    if (options.csvPath != nullptr && options.plotPath != nullptr &&
        sameFile(options.csvPath, options.plotPath)) {
        complain("the CSV and the plot are one file, " + utf8(options.csvPath) +
                 ": give each a name of its own");
        return EXIT_WATCH_OUTPUT;
    }
    if ((options.csvPath != nullptr && !acceptable(options.csvPath, "CSV", options.overwrite)) ||
        (options.plotPath != nullptr && !acceptable(options.plotPath, "plot", options.overwrite))) {
        return EXIT_WATCH_OUTPUT;
    }
    HANDLE csv = INVALID_HANDLE_VALUE;
    LONGLONG csvBytes = 0; // the CSV's length up to its last whole row
    if (options.csvPath != nullptr) {
        // Others may read it while it grows (a spreadsheet, a tail), not write it.
        csv = CreateFileW(options.csvPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                          options.overwrite ? CREATE_ALWAYS : CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
        // Without --overwrite, CREATE_NEW makes the open itself fail if a file has appeared since
        // acceptable looked. The header is written at once, which shows that the file takes data.
        DWORD error = csv == INVALID_HANDLE_VALUE ? GetLastError() : writeWhole(csv, csvHeader());
        csvBytes = static_cast<LONGLONG>(csvHeader().size());
        if (error != 0) {
            complain("cannot write the CSV " + utf8(options.csvPath) + ": " + reason(error));
            if (csv != INVALID_HANDLE_VALUE) {
                CloseHandle(csv);
            }
            return EXIT_WATCH_OUTPUT;
        }
    }
    WatchStats stats;
    std::vector<PlotPoint> points;
    const char* plotTitle = simulation != nullptr ? "orvane-host --watch (simulated instrument)"
                                                  : "orvane-host --watch: readLuminance";
    if (options.plotPath != nullptr) {
        // An empty plot is written first to prove that the path works. It also replaces an old
        // plot under --overwrite before any reading is made.
        DWORD error = replacePlot(options.plotPath, renderSvg(points, stats, plotTitle));
        if (error != 0) {
            complain("cannot write the plot " + utf8(options.plotPath) + ": " + reason(error));
            if (csv != INVALID_HANDLE_VALUE) {
                CloseHandle(csv);
                if (!options.overwrite) {
                    DeleteFileW(options.csvPath); // made just now, and holding no reading
                }
            }
            return EXIT_WATCH_OUTPUT;
        }
    }

    // Both events are manual-reset and start unset. Once set they stay set, so a wait that begins
    // after the signal still returns at once.
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    finishedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
    Console console;
    DWORD mode = 0;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    // For a pipe or a file this fails and console.handle stays null, which turns clearStatus and
    // showStatus into no-ops.
    if (out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) {
        console.handle = out;
    }

    // The reason given in the summary. This default is what remains when the loop breaks on the
    // count; the other exits replace it, or set it to null after a failed output, which has had
    // its own message.
    const char* ended = "the count is reached";
    int status = 0;
    std::uint64_t firstMs = monotonicMs();
    // The planned start of the next reading, which can lie a little before the real start.
    // Planning from it rather than from the real start keeps small delays from adding up.
    std::uint64_t dueMs = firstMs;
    std::uint64_t plottedAtMs = 0;
    for (std::uint64_t reading = 0;; ++reading) {
        // The clock is read again after each wait, since a wait can end a little early. A stop
        // request sets stopEvent and ends the wait at once. The difference is at most one
        // interval, which parseEvery limits to a day, so it fits a DWORD.
        for (std::uint64_t now = monotonicMs(); now < dueMs && stopAsked == 0;
             now = monotonicMs()) {
            WaitForSingleObject(stopEvent, DWORD(dueMs - now));
        }
        if (stopAsked != 0) {
            ended = "stopped by the user";
            break;
        }
        // Tests the planned start, so lateness does not change the number of readings at the edge.
        // With --every 1000 and --for 10s, calls are due at 0 to 9 s, and the one due at 10 s ends
        // the watch: ten readings, if no call overruns.
        if (options.forMs != 0 && dueMs - firstMs >= options.forMs) {
            ended = "the time is up";
            break;
        }
        std::uint64_t startMs = monotonicMs();
        std::uint64_t elapsedMs = startMs - firstMs;
        if (simulation != nullptr) {
            if (reading > 0) {
                clearStatus(console); // the simulation may say that it plugged one back in
                replugBeforeCall(*simulation);
            }
            showSimulatedLight(*simulation, elapsedMs, reading);
        }
        char utc[UTC_TEXT_SIZE];
        formatUtc(utcNowMs(), utc);
        std::uint64_t simulatedBegan = simulation != nullptr ? simulatedTimeMs() : 0;
        char* reply = nullptr;
        std::int32_t word4 = -1;
        std::int32_t word5 = -1;
        row->function(0, 0, &reply, &word4, &word5);
        // Taken right after the call, so that formatting and disk writes do not count as part of
        // its duration.
        std::uint64_t endedMs = monotonicMs();
        // With --simulate the DLL's waits pass on the simulated clock: that is the call's time.
        std::uint64_t durationMs =
            simulation != nullptr ? simulatedTimeMs() - simulatedBegan : endedMs - startMs;

        double value = 0;
        // From here to release the reply is still held. Everything taken from it is copied: the
        // value, the plot point's text, the CSV row and the terminal line. The reply must not be
        // used after release.
        ReplyKind kind = classifyReply(reply, NOT_FOUND_TEXT, value);
        addReading(stats, kind, value);
        points.push_back({elapsedMs, kind == ReplyKind::Value, value,
                          kind == ReplyKind::Value ? std::string(reply) : std::string()});
        std::string csvLine = csvRow(utc, elapsedMs, reply, kind, durationMs);
        std::string line = readingLine(utc, elapsedMs, reply, kind, durationMs);
        release(reply);

        // Wipes the status so that the reading takes its row; showStatus then draws the new status
        // on the row below.
        clearStatus(console);
        DWORD error = writeStd(STD_OUTPUT_HANDLE, line);
        if (error != 0) {
            complain("standard output cannot take a reading: " + reason(error) +
                     "; the watch ends");
            status = EXIT_WATCH_OUTPUT;
            ended = nullptr;
        }
        // A reading that standard output did not take is not written to the CSV either, because
        // status is no longer 0.
        if (status == 0 && csv != INVALID_HANDLE_VALUE) {
            error = writeWhole(csv, csvLine);
            if (error != 0) {
                // A full disk can take part of a row: cut it off, so that the file ends with
                // the last whole row.
                LARGE_INTEGER whole;
                // The pointer has to be moved back first, because SetEndOfFile cuts at the current
                // position. With a 44-byte header and one 50-byte row, csvBytes is 94; a failed
                // write that reached byte 110 is cut back to 94.
                whole.QuadPart = csvBytes;
                SetFilePointerEx(csv, whole, nullptr, FILE_BEGIN);
                SetEndOfFile(csv);
                FlushFileBuffers(csv);
                complain("the CSV " + utf8(options.csvPath) + " cannot take a row: " +
                         reason(error) + "; the watch ends, the rows before it kept");
                status = EXIT_WATCH_OUTPUT;
                ended = nullptr;
            } else {
                // Grows after a complete write, so that it marks the end of a whole row at all
                // times.
                csvBytes += static_cast<LONGLONG>(csvLine.size());
            }
        }
        if (status != 0) {
            break;
        }
        showStatus(console, statusText(stats));
        // The first rewrite comes with the first reading at 60 s or later. plottedAtMs moves on
        // before the attempt, so a failed attempt is not repeated at every reading. A failure here
        // leaves status alone; the last rewrite after the loop decides.
        if (options.plotPath != nullptr && elapsedMs - plottedAtMs >= PLOT_EVERY_MS) {
            plottedAtMs = elapsedMs;
            error = replacePlot(options.plotPath, renderSvg(points, stats, plotTitle));
            if (error != 0) {
                // A browser may hold it a moment: tried again next minute, and at the end.
                complain("the plot " + utf8(options.plotPath) +
                         " cannot be rewritten now: " + reason(error));
            }
        }
        // reading counts from 0, so after the third call it is 2 and matches a count of 3. The
        // test comes before the next due time is set, so the watch ends without waiting out
        // another interval.
        if (options.count != 0 && reading + 1 == options.count) {
            break;
        }
        dueMs = nextStartMs(dueMs, endedMs, options.everyMs);
    }

    clearStatus(console);
    if (csv != INVALID_HANDLE_VALUE) {
        CloseHandle(csv);
    }
    if (options.plotPath != nullptr) {
        // Adds the readings made since the last rewrite. It also runs after a failed output or a
        // stop, so the plot holds what was gathered up to then.
        DWORD error = replacePlot(options.plotPath, renderSvg(points, stats, plotTitle));
        if (error != 0) {
            complain("cannot write the plot " + utf8(options.plotPath) + ": " + reason(error));
            status = EXIT_WATCH_OUTPUT;
        }
    }
    std::string summary = "watch ended";
    if (ended != nullptr) {
        summary += std::string(" (") + ended + ")";
    }
    summary += ": " + statusText(stats) + "\n";
    if (options.csvPath != nullptr) {
        summary += "  CSV:  " + utf8(options.csvPath) + "\n";
    }
    if (options.plotPath != nullptr) {
        summary += "  plot: " + utf8(options.plotPath) + "\n";
    }
    // After a failure the summary goes to standard error, since standard output may be the very
    // thing that failed. If a clean watch cannot print its summary, that becomes its error.
    if (writeStd(status == 0 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, summary) != 0 && status == 0) {
        status = EXIT_WATCH_OUTPUT;
    }
    if (simulation != nullptr) {
        // The handles are counted before the simulation is stopped. An earlier error keeps its
        // exit status, and EXIT_LEAK is reported for an otherwise successful watch alone.
        int open = simulatedOpenHandles();
        stopSimulation(*simulation);
        if (open != 0 && status == 0) {
            complain("the DLL left " + std::to_string(open) + " handles or events open");
            status = EXIT_LEAK;
        }
    }
    // Set last, once the files are closed and the summary is out. On a closing console the handler
    // is waiting for this, and the process may end as soon as it returns.
    SetEvent(finishedEvent);
    return status;
}
