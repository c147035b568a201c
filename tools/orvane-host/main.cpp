// orvane-host: loads Orvane.dll as a host application does, lists its function table, calls
// functions by name and prints each reply with the two status words, then releases the reply with
// the routine the DLL handed out. With --simulate it first rebinds the DLL's Windows services to
// the built-in simulated instrument, so the real DLL can be seen at work with nothing attached.
#include "dll_file.h"
#include "external/external.h"
#include "functions/device_call.h"
#include "functions/device_turn.h"
#include "instrument_option.h"
#include "outside_text.h"
#include "probe.h"
#include "simulation.h"
#include "watch/watch.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_DLL = 3;
constexpr int EXIT_NO_ENTRY = 4;
constexpr int EXIT_NO_FUNCTION = 5;
constexpr int EXIT_NO_SIMULATION = 6;
constexpr int EXIT_LEAK = 7;
// Only with --fail-on-not-found: a script's one way to see the outcome without reading the replies.
constexpr int EXIT_NOT_FOUND = 8;
// The DLL's code raised an exception (an access violation, say) that it did not handle itself.
constexpr int EXIT_FAULT = 9;
// Standard output or standard error could not take what was written (a full disk, a pipe closed
// early): what was printed is not whole.
constexpr int EXIT_OUTPUT = 14;

using GetXtable = void (*)(std::int32_t, std::int32_t, const char**, XtableRow**, ReleaseFunction*);

// A table longer than this has lost its terminating row: the host stops there rather than read on.
constexpr int MAX_TABLE_ROWS = 256;

struct Options {
    // --help (or -h, -? or /?), wherever it stands on a line that is otherwise good.
    bool help = false;
    // Null when none is given: the Orvane.dll beside this program.
    const wchar_t* dllPath = nullptr;
    bool list = false;
    bool version = false;
    // The arguments that are function names, in the order given, wherever they stand among the
    // options; null when none is given.
    int* functions = nullptr;
    int functionCount = 0;
    bool failOnNotFound = false;
    bool simulate = false;
    bool probe = false;
    SimulatedInstrument instruments[MAX_SIMULATED_INSTRUMENTS];
    int instrumentCount = 0;
};

// The first failure to write standard output or standard error, with the system's error and the
// run-time's errno for it, where they were set (0 otherwise).
struct OutputLoss {
    bool lost;
    const char* stream;
    int errnoValue;
    DWORD systemError;
};
OutputLoss outputLoss{};

void noteLoss(FILE* stream, int errnoValue, DWORD systemError) {
    if (!outputLoss.lost) {
        outputLoss = {true, stream == stderr ? "standard error" : "standard output", errnoValue,
                      systemError};
    }
}

// Flushes `stream` and notes whether anything written to it so far was lost.
void flushChecked(FILE* stream) {
    errno = 0;
    SetLastError(0);
    if (std::fflush(stream) != 0 || std::ferror(stream)) {
        noteLoss(stream, errno, GetLastError());
    }
}

// Text for the user goes out as UTF-8 into a pipe or a file, and as UTF-16 through WriteConsoleW
// into a console, so that a path in any script reads as it is, whatever the console's code page.
void writeText(FILE* stream, const char* text) {
    flushChecked(stream); // what printf holds goes first
    HANDLE handle = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode) &&
        units > 1) {
        auto* wide = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * std::size_t(units)));
        if (wide != nullptr) {
            MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, units);
            DWORD written = 0;
            if (!WriteConsoleW(handle, wide, DWORD(units - 1), &written, nullptr)) {
                noteLoss(stream, 0, GetLastError());
            }
            std::free(wide);
            return;
        }
    }
    std::fputs(text, stream);
    flushChecked(stream);
}

// printf into `stream` through writeText; the text is never cut, however long a path it holds.
__attribute__((format(printf, 2, 3))) void say(FILE* stream, const char* format, ...) {
    va_list values;
    va_start(values, format);
    va_list again;
    va_copy(again, values);
    int length = std::vsnprintf(nullptr, 0, format, values);
    va_end(values);
    char* text = length >= 0 ? static_cast<char*>(std::malloc(std::size_t(length) + 1)) : nullptr;
    if (text != nullptr) {
        std::vsnprintf(text, std::size_t(length) + 1, format, again);
        writeText(stream, text);
        std::free(text);
    }
    va_end(again);
}

// A UTF-16 text as UTF-8, on the heap (whole, whatever its length); released by the process's end.
char* utf8(const wchar_t* text) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    char* out = bytes > 0 ? static_cast<char*>(std::malloc(std::size_t(bytes))) : nullptr;
    if (out == nullptr) {
        return const_cast<char*>("?");
    }
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out, bytes, nullptr, nullptr);
    return out;
}

// An argument or a path, as UTF-8 for a message, its control characters escaped; on the heap,
// released by the process's end.
char* shownText(const wchar_t* text) {
    std::string escaped = escapedArgument(utf8(text));
    char* out = static_cast<char*>(std::malloc(escaped.size() + 1));
    if (out == nullptr) {
        return const_cast<char*>("?");
    }
    std::memcpy(out, escaped.c_str(), escaped.size() + 1);
    return out;
}

constexpr const char* SYNOPSIS =
    "usage: orvane-host [--dll PATH] [--list] [--fail-on-not-found]\n"
    "                   [--simulate [--instrument SPEC]...] [FUNCTION...]\n"
    "       orvane-host [--dll PATH] --version\n"
    "       orvane-host --watch [--every MS] [--count N] [--for DURATION]\n"
    "                   [--csv FILE] [--plot FILE.svg] [--overwrite] [--dll PATH]\n"
    "                   [--simulate [--instrument SPEC]...]\n"
    "       orvane-host --probe [--simulate [--instrument SPEC]...]\n"
    "       orvane-host --help (or -h, -? or /?)\n";

void printUsage() {
    std::printf("%s"
                "  --dll PATH         the external to load (default: the Orvane.dll beside\n"
                "                     orvane-host.exe); a relative PATH is taken from the\n"
                "                     current folder\n"
                "  --version          print this program's version and the DLL's, from its\n"
                "                     version resource (the DLL's code is not run)\n"
                "  --list             print the external's name and function table\n"
                "  --simulate         run the DLL against a simulated instrument instead of the\n"
                "                     system's HID devices (nothing real is touched)\n"
                "  --instrument SPEC  with --simulate: the simulated instrument, comma-separated\n"
                "                     (a SPEC has at most %d characters):\n"
                "                       samples=N or samples=A/B/C/D/E (0 to 0xFFFF),\n"
                "                       slope=N, offset=N (thousandths), mute, unplugged,\n"
                "                       unplug-after=N (reports), replug (once unplugged,\n"
                "                       plugged back in before the next call), vid=N, pid=N,\n"
                "                       no-write=E, no-read=E (the open fails with E: denied,\n"
                "                       sharing or a number), path-length=N,\n"
                "                       reports=IN/OUT (report lengths in bytes, the\n"
                "                       report ID counted; the instrument's are 65/65);\n"
                "                     faults on every request (MS up to %d):\n"
                "                       slow=MS (each answer MS late), late-write=MS (each\n"
                "                       write taken MS late), fail-read=MS (each read fails\n"
                "                       MS after its request), fail-write=MS (each write\n"
                "                       taken, but failing MS late), stall-write (no write\n"
                "                       completes); one of these or mute at most; and\n"
                "                       fail-sample=MS (the sample read alone fails MS\n"
                "                       after its request), refuse=N (the first N requests\n"
                "                       refused at once);\n"
                "                     default samples=0x200,slope=1000,offset=0 (reads 2.048000);\n"
                "                     give it again for a second instrument (at most %d)\n"
                "  FUNCTION           call each named function in turn and print its reply;\n"
                "                     names are matched exactly, case included\n"
                "  --fail-on-not-found\n"
                "                     exit with status 8 when any reply is the not-found text\n"
                "                     (every named function is still called)\n"
                "  --watch            call readLuminance again and again: a line per reading\n"
                "                     (UTC time, elapsed s, the reply, the call's ms), and on a\n"
                "                     console a status line with the count, not-found count,\n"
                "                     min, mean, max and standard deviation; Ctrl+C or\n"
                "                     Ctrl+Break ends it after the call in progress\n"
                "  --every MS         with --watch: from one call's start to the next (default\n"
                "                     1000, from 10); a longer call is followed at once\n"
                "  --count N          with --watch: stop after N readings\n"
                "  --for DURATION     with --watch: stop after DURATION: 90s, 15m, 8h (none: s)\n"
                "  --csv FILE         with --watch: a CSV row per reading, flushed as it is made\n"
                "  --plot FILE.svg    with --watch: an SVG plot, rewritten every minute and at\n"
                "                     the end; open it in any browser\n"
                "  --overwrite        with --watch: replace an existing CSV or plot\n"
                "                     With --simulate, the simulated light changes over a watch\n"
                "                     with --instrument ramp=D/MS (D counts over MS ms),\n"
                "                     steps=D/MS (D more every MS ms), noise=N (up to N counts\n"
                "                     either way), seed=N; e.g. --simulate --instrument\n"
                "                     ramp=256/30000,noise=3 --watch --every 500\n"
                "  --probe            list the system's HID interfaces, say which one the DLL\n"
                "                     takes and why it passes over the others, and what the\n"
                "                     instrument answers; loads no DLL (its code is built in)\n"
                "Options and function names may come in any order; the functions are called\n"
                "in the order they are named. With no FUNCTION, --list is implied.\n"
                "readLuminance and lightLED hold the caller at most 11192 ms when the instrument\n"
                "fails, 2000 ms more after a program ended during its turn, and wait up to\n"
                "10000 ms for another program's turn.\n"
                "Exit status: 0 done, 2 bad usage, 3 the DLL cannot be loaded, 4 it is not an\n"
                "Orvane external (no getXtable, or an unusable table), 5 no such function,\n"
                "6 --simulate cannot rebind the DLL, 7 the DLL left a handle open (--simulate),\n"
                "8 a reply was the not-found text (only with --fail-on-not-found), 9 the DLL\n"
                "crashed, 14 an output could not be written (standard output, or --watch's CSV\n"
                "or plot).\n"
                "--probe: 0 found and answered, 10 no interface with the instrument's IDs,\n"
                "11 present but not usable, 12 present but not answering, 13 no HID list.\n"
                "--help wherever it stands prints this, unless the line has a mistake: that\n"
                "is refused (status 2), so the mistake is seen. Control characters of the\n"
                "arguments and of the DLL's texts are shown as \\xHH; a reply is shown byte\n"
                "for byte, with \\\" \\\\ and \\xHH escapes.\n",
                SYNOPSIS, static_cast<int>(MAX_SPEC_LENGTH), MAX_FAULT_MS,
                static_cast<int>(MAX_SIMULATED_INSTRUMENTS));
}

bool isHelp(const wchar_t* argument) {
    return std::wcscmp(argument, L"--help") == 0 || std::wcscmp(argument, L"-h") == 0 ||
           std::wcscmp(argument, L"-?") == 0 || std::wcscmp(argument, L"/?") == 0;
}

// A mode that does one thing alone (--probe, --version) refuses what it would otherwise ignore,
// each refusal in the same words.
bool refuse(const char* mode, const char* what) {
    say(stderr, "orvane-host: %s takes no %s\n", mode, what);
    return false;
}

bool refuseFunctions(const char* mode, wchar_t** argv, const Options& options) {
    char* name = shownText(argv[options.functions[0]]);
    say(stderr, "orvane-host: %s takes no FUNCTION (%s given)\n", mode, name);
    return false;
}

// Reads the command line into `options`. Every order of the options means the same: each is read
// wherever it stands, and a line with a mistake anywhere (an unknown option, one without its value
// or given twice, options that do not go together) is refused, with --help or without it, so the
// mistake is seen. Says what is wrong and returns false then.
bool parseOptions(int argc, wchar_t** argv, Options& options) {
    bool dllGiven = false;
    options.functions = static_cast<int*>(std::malloc(sizeof(int) * std::size_t(argc)));
    if (options.functions == nullptr) {
        say(stderr, "orvane-host: out of memory\n");
        return false;
    }
    for (int i = 1; i < argc; ++i) {
        const wchar_t* argument = argv[i];
        if (std::wcscmp(argument, L"--dll") == 0) {
            if (i + 1 == argc) {
                say(stderr, "orvane-host: --dll needs a path\n");
                return false;
            }
            if (dllGiven) {
                // Which one was meant cannot be known: the first would be loaded, or the last.
                say(stderr, "orvane-host: --dll is given twice (%s and %s): give one DLL\n",
                    shownText(options.dllPath), shownText(argv[i + 1]));
                return false;
            }
            if (argv[i + 1][0] == L'\0') {
                say(stderr, "orvane-host: --dll needs a path; an empty one was given\n");
                return false;
            }
            options.dllPath = argv[++i];
            dllGiven = true;
        } else if (std::wcscmp(argument, L"--version") == 0) {
            options.version = true;
        } else if (std::wcscmp(argument, L"--list") == 0) {
            options.list = true;
        } else if (std::wcscmp(argument, L"--simulate") == 0) {
            options.simulate = true;
        } else if (std::wcscmp(argument, L"--probe") == 0) {
            options.probe = true;
        } else if (std::wcscmp(argument, L"--fail-on-not-found") == 0) {
            options.failOnNotFound = true;
        } else if (std::wcscmp(argument, L"--instrument") == 0) {
            if (i + 1 == argc) {
                say(stderr, "orvane-host: --instrument needs a SPEC\n");
                return false;
            }
            if (options.instrumentCount == static_cast<int>(MAX_SIMULATED_INSTRUMENTS)) {
                say(stderr, "orvane-host: at most %d simulated instruments\n",
                    static_cast<int>(MAX_SIMULATED_INSTRUMENTS));
                return false;
            }
            char error[INSTRUMENT_ERROR_SIZE];
            if (!parseSimulatedInstrument(utf8(argv[++i]),
                                          options.instruments[options.instrumentCount], error)) {
                say(stderr, "orvane-host: --instrument: %s\n", error);
                return false;
            }
            ++options.instrumentCount;
        } else if (isHelp(argument)) {
            options.help = true;
        } else if (argument[0] == L'-' || argument[0] == L'/') {
            say(stderr, "orvane-host: unknown option %s\n", shownText(argument));
            return false;
        } else {
            // Options may stand anywhere among the names: every order means the same.
            options.functions[options.functionCount++] = i;
        }
    }
    if (options.instrumentCount > 0 && !options.simulate) {
        // Without --simulate nothing is rebound; an instrument given alone is surely a slip.
        say(stderr, "orvane-host: --instrument needs --simulate\n");
        return false;
    }
    if (options.probe) {
        // The probe loads no DLL and calls no function: it runs the product's own code.
        if (options.functionCount > 0) {
            return refuseFunctions("--probe", argv, options);
        }
        if (dllGiven || options.list || options.version || options.failOnNotFound) {
            return refuse("--probe", dllGiven          ? "--dll"
                                     : options.list    ? "--list"
                                     : options.version ? "--version"
                                                       : "--fail-on-not-found");
        }
    }
    if (options.version) {
        // --version reads the DLL's resource and runs none of its code.
        if (options.functionCount > 0) {
            return refuseFunctions("--version", argv, options);
        }
        if (options.list || options.simulate || options.failOnNotFound) {
            return refuse("--version", options.list       ? "--list"
                                       : options.simulate ? "--simulate"
                                                          : "--fail-on-not-found");
        }
    }
    if (options.simulate && options.instrumentCount == 0) {
        options.instruments[0] = defaultInstrument();
        options.instrumentCount = 1;
    }
    if (options.functionCount == 0) {
        options.list = true;
    }
    return true;
}

// What of the DLL runs now ("getXtable", a function's name, ...), for the report of a fault in
// it; null while orvane-host runs its own code.
const char* volatile inDll = nullptr;
// The DLL as the messages name it.
const char* volatile faultDllShown = "the DLL";

const char* exceptionName(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
        return "an access violation";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
        return "an illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION:
        return "a privileged instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
        return "an integer division by zero";
    case EXCEPTION_STACK_OVERFLOW:
        return "a stack overflow";
    case EXCEPTION_IN_PAGE_ERROR:
        return "a page that could not be read in";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
        return "a misaligned access";
    case EXCEPTION_BREAKPOINT:
        return "a breakpoint";
    default:
        return "an exception";
    }
}

// The process's last resort for an exception nobody handled. No __try in this compiler, and no
// unwinding across the DLL's frames: a fault in the DLL's code is reported here and the process
// ends with its own status, the output written so far kept whole. A fault in orvane-host's own
// code goes on to the system's usual end.
LONG WINAPI reportFault(EXCEPTION_POINTERS* pointers) {
    const char* where = inDll;
    if (where == nullptr) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    std::fflush(stdout);
    // The address as an offset in the module that holds it, for the DLL's maker.
    char at[MAX_PATH + 32] = "";
    HMODULE module = nullptr;
    char moduleName[MAX_PATH] = "";
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(record->ExceptionAddress), &module) &&
        GetModuleFileNameA(module, moduleName, sizeof moduleName) > 0) {
        const char* base = moduleName;
        for (const char* c = moduleName; *c != '\0'; ++c) {
            base = *c == '\\' || *c == '/' ? c + 1 : base;
        }
        std::snprintf(
            at, sizeof at, "%s+0x%lx", escapedArgument(base).c_str(),
            static_cast<unsigned long>(static_cast<const char*>(record->ExceptionAddress) -
                                       reinterpret_cast<const char*>(module)));
    } else {
        std::snprintf(at, sizeof at, "%p", record->ExceptionAddress);
    }
    say(stderr,
        "orvane-host: %s: %s in %s (exception 0x%08lX at %s): the DLL is faulty, or not an "
        "Orvane external of this release\n",
        faultDllShown, exceptionName(record->ExceptionCode), escapedBytes(where).c_str(),
        static_cast<unsigned long>(record->ExceptionCode), at);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), EXIT_FAULT);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Checks what getXtable handed out before anything is read through it: every slot filled, every
// row up to the terminating one (empty name) with a name, a descriptor and a function, and that
// row within MAX_TABLE_ROWS. Says what is wrong and returns false otherwise.
bool usableTable(const char* dllPath, const char* externalName, const XtableRow* table,
                 ReleaseFunction release) {
    const char* missing = externalName == nullptr ? "the external's name"
                          : table == nullptr      ? "the function table"
                          : release == nullptr    ? "the release routine"
                                                  : nullptr;
    if (missing != nullptr) {
        say(stderr, "orvane-host: %s: getXtable left %s null\n", dllPath, missing);
        return false;
    }
    for (int row = 0; row < MAX_TABLE_ROWS; ++row) {
        const XtableRow& at = table[row];
        if (at.name == nullptr) {
            say(stderr, "orvane-host: %s: row %d of the table has no name\n", dllPath, row);
            return false;
        }
        if (at.name[0] == '\0') {
            return true;
        }
        if (at.descriptor == nullptr || at.function == nullptr) {
            std::string name = escapedBytes(at.name).substr(0, 160);
            say(stderr, "orvane-host: %s: row %d (\"%s\") has no %s\n", dllPath, row, name.c_str(),
                at.descriptor == nullptr ? "descriptor" : "function");
            return false;
        }
    }
    say(stderr, "orvane-host: %s: the table has no terminating row in its first %d rows\n", dllPath,
        MAX_TABLE_ROWS);
    return false;
}

const XtableRow* findRow(const XtableRow* table, const char* name) {
    for (const XtableRow* row = table; row->name[0] != '\0'; ++row) {
        if (std::strcmp(row->name, name) == 0) {
            return row;
        }
    }
    return nullptr;
}

// The DLL's own texts are shown escaped (escapedBytes): a control character in them would reach
// the terminal raw.
void listTable(const char* externalName, const XtableRow* table) {
    std::printf("external \"%s\"\n", escapedBytes(externalName).c_str());
    int index = 0;
    for (const XtableRow* row = table; row->name[0] != '\0'; ++row, ++index) {
        std::printf("  %d  %-14s  descriptor \"%s\"\n", index, escapedBytes(row->name).c_str(),
                    escapedBytes(row->descriptor).c_str());
    }
    std::printf("  %d  (end of table)\n", index);
}

// Calls one function and prints its reply; returns whether the reply was the not-found text.
bool callFunction(const XtableRow& row, ReleaseFunction release, Simulation* simulation,
                  bool first) {
    char* reply = nullptr;
    // Junk in the slots shows that the function writes them.
    std::int32_t word4 = -1;
    std::int32_t word5 = -1;
    if (simulation != nullptr && !first) {
        replugBeforeCall(*simulation);
    }
    std::uint64_t began = simulation != nullptr ? simulatedTimeMs() : 0;
    inDll = row.name;
    row.function(0, 0, &reply, &word4, &word5);
    inDll = nullptr;
    // The reply byte for byte, but escaped: printable ASCII as it is, \" \\ and \xHH for the rest.
    std::string name = escapedBytes(row.name);
    if (reply != nullptr) {
        std::printf("%s: \"%s\"", name.c_str(), escapedBytes(reply).c_str());
    } else {
        std::printf("%s: no reply (null)", name.c_str());
    }
    std::printf(" (word4 %ld, word5 %ld)", static_cast<long>(word4), static_cast<long>(word5));
    if (simulation != nullptr) {
        std::printf(" [simulated, %llu ms]",
                    static_cast<unsigned long long>(simulatedTimeMs() - began));
    }
    std::printf("\n");
    std::fflush(stdout);
    bool notFound = reply != nullptr && std::strcmp(reply, NOT_FOUND_TEXT) == 0;
    inDll = "its release routine";
    release(reply);
    inDll = nullptr;
    return notFound;
}

void printSimulationBanner(const Options& options) {
    std::printf("== SIMULATED HID stack: nothing real is attached or touched ==\n"
                "Orvane.dll's HID, device-setup, file, wait and clock imports now call "
                "orvane-host's simulated stack.\n");
    for (int i = 0; i < options.instrumentCount; ++i) {
        char description[INSTRUMENT_DESCRIPTION_SIZE];
        describeInstrument(options.instruments[i], description);
        std::printf("  simulated instrument %d: %s\n", i + 1, description);
    }
    std::fflush(stdout);
}

// A name in the table that differs from `name` in case only, for the refusal's hint; or null.
const char* nameInOtherCase(const XtableRow* table, const char* name) {
    for (const XtableRow* row = table; row->name[0] != '\0'; ++row) {
        if (_stricmp(row->name, name) == 0) {
            return row->name;
        }
    }
    return nullptr;
}

// Prints this program's version and the DLL's, both read from their version resources; the DLL
// is mapped as data, so one built for the other architecture can be read too. `shown` is the DLL
// as the user named it, `path` its full path, `loadPath` the form to load it by.
int printVersions(const char* shown, const wchar_t* path, const wchar_t* loadPath) {
    char own[32] = "unknown";
    moduleVersion(GetModuleHandleW(nullptr), own, sizeof(own));
    std::printf("orvane-host %s (%s)\n", own, machineBits(hostMachine()));
    HMODULE data = LoadLibraryExW(loadPath, nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (data == nullptr) {
        char why[DLL_TEXT_SIZE];
        explainLoadFailure(path, GetLastError(), why);
        say(stderr, "orvane-host: cannot read %s: %s\n", shownText(path), why);
        return EXIT_NO_DLL;
    }
    char version[32] = "";
    bool found = moduleVersion(data, version, sizeof(version));
    FreeLibrary(data);
    Machine machine = fileMachine(path);
    bool other = machine != hostMachine();
    say(stdout, "%s %s (%s)%s%s%s\n", shown, found ? version : "(no version resource)",
        machineBits(machine), other ? ": not for this " : "",
        other ? machineBits(hostMachine()) : "", other ? " orvane-host" : "");
    return 0;
}

// After the calls on the simulated stack: nothing may be left open but the one handle on its
// turn's mutex that the DLL keeps until it is unloaded; then the DLL is unloaded, and that handle
// must be gone with it.
int checkSimulatedHandles(HMODULE dll, Simulation& simulation, const char* shown) {
    HandleAccount between = accountHandles(TURN_MUTEX_NAME);
    std::string leaks = leakText(between, TURN_MUTEX_NAME, true);
    if (!leaks.empty()) {
        stopSimulation(simulation);
        say(stderr,
            "orvane-host: %s left handles or events open after its calls: %s (one handle on "
            "%s, kept until the DLL is unloaded, is expected and not counted)\n",
            shown, leaks.c_str(), TURN_MUTEX_NAME);
        return EXIT_LEAK;
    }
    inDll = "its unloading (DllMain)";
    unloadSimulated(dll, simulation);
    inDll = nullptr;
    HandleAccount after = accountHandles(TURN_MUTEX_NAME);
    leaks = leakText(after, TURN_MUTEX_NAME, false);
    if (!leaks.empty()) {
        say(stderr, "orvane-host: %s left handles open once unloaded: %s\n", shown, leaks.c_str());
        return EXIT_LEAK;
    }
    return 0;
}

// Room for the full path of the DLL, however long, and for the form it is loaded by.
wchar_t dllPath[DLL_PATH_SIZE];
wchar_t loadPath[DLL_PATH_SIZE];

// Everything but the last word on the output: the status orvane-host ends with.
int run(int argc, wchar_t** argv) {
    Options options;
    WatchOptions watch;
    if (!takeWatchOptions(argc, argv, watch) || !parseOptions(argc, argv, options) ||
        (watch.on && (options.probe || options.version) &&
         !refuse(options.probe ? "--probe" : "--version", "--watch"))) {
        say(stderr, "%sorvane-host --help says more.\n", SYNOPSIS);
        return EXIT_USAGE;
    }
    if (options.help) {
        printUsage();
        return 0;
    }
    if (options.probe) {
        return runProbe(options.simulate,
                        {options.instruments, std::size_t(options.instrumentCount)});
    }
    const char* given = options.dllPath != nullptr ? shownText(options.dllPath) : "Orvane.dll";
    if (!resolveDllPath(options.dllPath, dllPath, DLL_PATH_SIZE)) {
        say(stderr, "orvane-host: the path of %s is too long\n", given);
        return EXIT_NO_DLL;
    }
    // Every message names the DLL by the full path that was tried.
    const char* shown = shownText(dllPath);
    faultDllShown = shown;
    // What is there is told apart before anything is loaded: a folder, no such file, a name the
    // system would add ".dll" to.
    char why[DLL_TEXT_SIZE];
    if (!checkDllFile(dllPath, loadPath, why)) {
        say(stderr, "orvane-host: cannot %s %s: %s\n", options.version ? "read" : "load", shown,
            why);
        return EXIT_NO_DLL;
    }
    if (options.version) {
        return printVersions(given, dllPath, loadPath);
    }
    // The DLL's own folder is searched first for what it imports, as for a program's own DLLs.
    inDll = "its loading (DllMain)";
    HMODULE dll = LoadLibraryExW(loadPath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    DWORD loadError = GetLastError();
    inDll = nullptr;
    if (dll == nullptr) {
        explainLoadFailure(dllPath, loadError, why);
        say(stderr, "orvane-host: cannot load %s: %s\n", shown, why);
        return EXIT_NO_DLL;
    }
    auto getXtable =
        reinterpret_cast<GetXtable>(reinterpret_cast<void*>(GetProcAddress(dll, "getXtable")));
    if (getXtable == nullptr) {
        say(stderr, "orvane-host: %s has no getXtable export\n", shown);
        return EXIT_NO_ENTRY;
    }
    // Null first, so that a DLL that leaves a slot unset is caught rather than followed.
    const char* externalName = nullptr;
    XtableRow* table = nullptr;
    ReleaseFunction release = nullptr;
    inDll = "getXtable";
    getXtable(0, 0, &externalName, &table, &release);
    inDll = "the table getXtable handed out";
    bool usable = usableTable(shown, externalName, table, release);
    inDll = nullptr;
    if (!usable) {
        return EXIT_NO_ENTRY;
    }

    Simulation simulation{};
    if (options.simulate) {
        char error[SIMULATION_ERROR_SIZE];
        if (!startSimulation(dll, {options.instruments, std::size_t(options.instrumentCount)},
                             simulation, error)) {
            say(stderr, "orvane-host: cannot simulate: %s\n", error);
            return EXIT_NO_SIMULATION;
        }
        printSimulationBanner(options);
    }
    if (watch.on) {
        return runWatch(watch, table, release, options.simulate ? &simulation : nullptr,
                        options.functionCount);
    }
    if (options.list) {
        listTable(externalName, table);
    }
    // Every name is checked before any function runs, so a typo costs no device traffic. Table
    // names are ASCII; a name is compared as UTF-8, exactly, case included, as a host compares.
    auto* rows = static_cast<const XtableRow**>(
        std::malloc(sizeof(const XtableRow*) * std::size_t(options.functionCount + 1)));
    if (rows == nullptr) {
        say(stderr, "orvane-host: out of memory\n");
        return EXIT_USAGE;
    }
    for (int i = 0; i < options.functionCount; ++i) {
        const char* name = utf8(argv[options.functions[i]]);
        rows[i] = findRow(table, name);
        if (rows[i] == nullptr) {
            const char* other = nameInOtherCase(table, name);
            say(stderr, "orvane-host: \"%s\" is not in the function table of %s%s%s%s\n",
                escapedArgument(name).c_str(), shown,
                other != nullptr ? " (names are matched exactly, case included: \"" : "",
                other != nullptr ? escapedBytes(other).c_str() : "",
                other != nullptr ? "\" is)" : "");
            return EXIT_NO_FUNCTION;
        }
    }
    bool notFound = false;
    for (int i = 0; i < options.functionCount; ++i) {
        notFound =
            callFunction(*rows[i], release, options.simulate ? &simulation : nullptr, i == 0) ||
            notFound;
    }
    if (options.simulate) {
        int leak = checkSimulatedHandles(dll, simulation, shown);
        if (leak != 0) {
            return leak;
        }
    }
    return notFound && options.failOnNotFound ? EXIT_NOT_FOUND : 0;
}

// Output that could not be written is said on standard error (if that still takes it), and the
// status is never 0 then: a script must not take a cut-off output for a whole one.
int finishOutput(int code) {
    flushChecked(stdout);
    flushChecked(stderr);
    if (!outputLoss.lost) {
        return code;
    }
    char reason[DLL_TEXT_SIZE] = "";
    if (outputLoss.systemError != 0) {
        char words[DLL_TEXT_SIZE - 32];
        systemMessage(outputLoss.systemError, words, sizeof words);
        std::snprintf(reason, sizeof reason, "%s, error %lu", words,
                      static_cast<unsigned long>(outputLoss.systemError));
    } else if (outputLoss.errnoValue != 0) {
        std::snprintf(reason, sizeof reason, "%s", std::strerror(outputLoss.errnoValue));
    }
    // The reason, when the run-time kept it (not every failed write leaves one).
    std::fprintf(stderr, "orvane-host: %s cannot be written%s%s%s: what it shows is not whole\n",
                 outputLoss.stream, reason[0] != '\0' ? " (" : "", reason,
                 reason[0] != '\0' ? ")" : "");
    std::fflush(stderr);
    return code != 0 ? code : EXIT_OUTPUT;
}

} // namespace

int main() {
    // A fault in the DLL's code is reported with its own status (reportFault).
    SetUnhandledExceptionFilter(reportFault);
    // The command line as Windows holds it, in UTF-16: a path in any script arrives whole, where
    // main's char arguments would carry it in the ANSI code page, which has no room for most
    // scripts. CommandLineToArgvW (shell32, a KnownDLL) splits it by the C run-time's rules.
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) {
        say(stderr, "orvane-host: cannot read the command line (error %lu)\n",
            static_cast<unsigned long>(GetLastError()));
        return finishOutput(EXIT_USAGE);
    }
    return finishOutput(run(argc, argv));
}
