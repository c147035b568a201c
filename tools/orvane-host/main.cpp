// orvane-host: loads Orvane.dll as a host application does, lists its function table, calls
// functions by name and prints each reply with the two status words, then releases the reply with
// the routine the DLL handed out. With --simulate it first rebinds the DLL's Windows services to
// the built-in simulated instrument, so the real DLL can be seen at work with nothing attached.
#include "dll_file.h"
#include "external/external.h"
#include "functions/device_call.h"
#include "instrument_option.h"
#include "probe.h"
#include "simulation.h"
#include "watch/watch.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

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

using GetXtable = void (*)(std::int32_t, std::int32_t, const char**, XtableRow**, ReleaseFunction*);

// A table longer than this has lost its terminating row: the host stops there rather than read on.
constexpr int MAX_TABLE_ROWS = 256;

struct Options {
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

// Text for the user goes out as UTF-8 into a pipe or a file, and as UTF-16 through WriteConsoleW
// into a console, so that a path in any script reads as it is, whatever the console's code page.
void writeText(FILE* stream, const char* text) {
    std::fflush(stream); // what printf holds goes first
    HANDLE handle = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode) &&
        units > 1) {
        auto* wide = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * std::size_t(units)));
        if (wide != nullptr) {
            MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, units);
            DWORD written = 0;
            WriteConsoleW(handle, wide, DWORD(units - 1), &written, nullptr);
            std::free(wide);
            return;
        }
    }
    std::fputs(text, stream);
    std::fflush(stream);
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
                "  --instrument SPEC  with --simulate: the simulated instrument, comma-separated:\n"
                "                       samples=N or samples=A/B/C/D/E (0 to 0xFFFF),\n"
                "                       slope=N, offset=N (thousandths), mute, unplugged,\n"
                "                       unplug-after=N (reports), replug (once unplugged,\n"
                "                       plugged back in before the next call), vid=N, pid=N,\n"
                "                       no-write=E, no-read=E (the open fails with E: denied,\n"
                "                       sharing or a number), path-length=N,\n"
                "                       reports=IN/OUT (report lengths in bytes, the\n"
                "                       report ID counted; the instrument's are 65/65);\n"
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
                "readLuminance and lightLED hold the caller at most 4100 ms when the instrument\n"
                "fails, 2000 ms more after a program ended during its turn, and wait up to\n"
                "10000 ms for another program's turn.\n"
                "Exit status: 0 done, 2 bad usage, 3 the DLL cannot be loaded, 4 it is not an\n"
                "Orvane external (no getXtable, or an unusable table), 5 no such function,\n"
                "6 --simulate cannot rebind the DLL, 7 the DLL left a handle open (--simulate),\n"
                "8 a reply was the not-found text (only with --fail-on-not-found),\n"
                "9 --watch cannot write its CSV, plot or standard output.\n"
                "--probe: 0 found and answered, 10 no interface with the instrument's IDs,\n"
                "11 present but not usable, 12 present but not answering, 13 no HID list.\n",
                SYNOPSIS, static_cast<int>(MAX_SIMULATED_INSTRUMENTS));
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
    char* name = utf8(argv[options.functions[0]]);
    say(stderr, "orvane-host: %s takes no FUNCTION (%s given)\n", mode, name);
    return false;
}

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
            printUsage();
            std::exit(0);
        } else if (argument[0] == L'-' || argument[0] == L'/') {
            say(stderr, "orvane-host: unknown option %s\n", utf8(argument));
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
            say(stderr, "orvane-host: %s: row %d (\"%.40s\") has no %s\n", dllPath, row, at.name,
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

void listTable(const char* externalName, const XtableRow* table) {
    std::printf("external \"%s\"\n", externalName);
    int index = 0;
    for (const XtableRow* row = table; row->name[0] != '\0'; ++row, ++index) {
        std::printf("  %d  %-14s  descriptor \"%s\"\n", index, row->name, row->descriptor);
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
    row.function(0, 0, &reply, &word4, &word5);
    if (reply != nullptr) {
        std::printf("%s: \"%s\"", row.name, reply);
    } else {
        std::printf("%s: no reply (null)", row.name);
    }
    std::printf(" (word4 %ld, word5 %ld)", static_cast<long>(word4), static_cast<long>(word5));
    if (simulation != nullptr) {
        std::printf(" [simulated, %llu ms]",
                    static_cast<unsigned long long>(simulatedTimeMs() - began));
    }
    std::printf("\n");
    std::fflush(stdout);
    bool notFound = reply != nullptr && std::strcmp(reply, NOT_FOUND_TEXT) == 0;
    release(reply);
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
// as the user named it, `path` its full path.
int printVersions(const char* shown, const wchar_t* path) {
    char own[32] = "unknown";
    moduleVersion(GetModuleHandleW(nullptr), own, sizeof(own));
    std::printf("orvane-host %s (%s)\n", own, machineBits(hostMachine()));
    HMODULE data =
        LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (data == nullptr) {
        char why[DLL_TEXT_SIZE];
        explainLoadFailure(path, GetLastError(), why);
        say(stderr, "orvane-host: cannot read %s: %s\n", utf8(path), why);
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

// Room for the full path of the DLL, however long.
wchar_t dllPath[DLL_PATH_SIZE];

} // namespace

int main() {
    // The command line as Windows holds it, in UTF-16: a path in any script arrives whole, where
    // main's char arguments would carry it in the ANSI code page, which has no room for most
    // scripts. CommandLineToArgvW (shell32, a KnownDLL) splits it by the C run-time's rules.
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) {
        say(stderr, "orvane-host: cannot read the command line (error %lu)\n",
            static_cast<unsigned long>(GetLastError()));
        return EXIT_USAGE;
    }
    Options options;
    WatchOptions watch;
    if (!takeWatchOptions(argc, argv, watch) || !parseOptions(argc, argv, options) ||
        (watch.on && (options.probe || options.version) &&
         !refuse(options.probe ? "--probe" : "--version", "--watch"))) {
        say(stderr, "%sorvane-host --help says more.\n", SYNOPSIS);
        return EXIT_USAGE;
    }
    if (options.probe) {
        return runProbe(options.simulate,
                        {options.instruments, std::size_t(options.instrumentCount)});
    }
    if (!resolveDllPath(options.dllPath, dllPath, DLL_PATH_SIZE)) {
        say(stderr, "orvane-host: the path of %s is too long\n",
            options.dllPath != nullptr ? utf8(options.dllPath) : "Orvane.dll");
        return EXIT_NO_DLL;
    }
    if (options.version) {
        return printVersions(options.dllPath != nullptr ? utf8(options.dllPath) : "Orvane.dll",
                             dllPath);
    }
    // Every message names the DLL by the full path that was tried.
    const char* shown = utf8(dllPath);
    // The DLL's own folder is searched first for what it imports, as for a program's own DLLs.
    HMODULE dll = LoadLibraryExW(dllPath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (dll == nullptr) {
        char why[DLL_TEXT_SIZE];
        explainLoadFailure(dllPath, GetLastError(), why);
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
    getXtable(0, 0, &externalName, &table, &release);
    if (!usableTable(shown, externalName, table, release)) {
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
            say(stderr, "orvane-host: \"%s\" is not in the function table of %s%s%s%s\n", name,
                shown, other != nullptr ? " (names are matched exactly, case included: \"" : "",
                other != nullptr ? other : "", other != nullptr ? "\" is)" : "");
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
        // Each call must close what it opened; the simulated stack can tell.
        int open = simulatedOpenHandles();
        stopSimulation(simulation);
        if (open != 0) {
            say(stderr, "orvane-host: the DLL left %d handles or events open\n", open);
            return EXIT_LEAK;
        }
    }
    return notFound && options.failOnNotFound ? EXIT_NOT_FOUND : 0;
}
