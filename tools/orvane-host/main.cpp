// orvane-host: loads Orvane.dll as a host application does, lists its function table, calls
// functions by name and prints each reply with the two status words, then releases the reply with
// the routine the DLL handed out. With --simulate it first rebinds the DLL's Windows services to
// the built-in simulated instrument, so the real DLL can be seen at work with nothing attached.
#include "dll_file.h"
#include "external/external.h"
#include "instrument_option.h"
#include "probe.h"
#include "simulation.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_DLL = 3;
constexpr int EXIT_NO_ENTRY = 4;
constexpr int EXIT_NO_FUNCTION = 5;
constexpr int EXIT_NO_SIMULATION = 6;
constexpr int EXIT_LEAK = 7;

using GetXtable = void (*)(std::int32_t, std::int32_t, const char**, XtableRow**, ReleaseFunction*);

constexpr const char* DEFAULT_DLL = "Orvane.dll";

// A table longer than this has lost its terminating row: the host stops there rather than read on.
constexpr int MAX_TABLE_ROWS = 256;

struct Options {
    // DEFAULT_DLL itself when none is given: the one beside this program.
    const char* dllPath = DEFAULT_DLL;
    bool list = false;
    bool version = false;
    int firstFunction = 0; // index in argv of the first function name, 0 when none
    int functionCount = 0;
    bool simulate = false;
    bool probe = false;
    SimulatedInstrument instruments[MAX_SIMULATED_INSTRUMENTS];
    int instrumentCount = 0;
};

constexpr const char* SYNOPSIS =
    "usage: orvane-host [--dll PATH] [--list] [--simulate [--instrument SPEC]...]\n"
    "                   [FUNCTION...]\n"
    "       orvane-host [--dll PATH] --version\n"
    "       orvane-host --probe [--simulate [--instrument SPEC]...]\n";

void printUsage() {
    std::printf("%s"
                "  --dll PATH         the external to load (default: Orvane.dll)\n"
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
                "                       sharing or a number), path-length=N;\n"
                "                     default samples=0x200,slope=1000,offset=0 (reads 2.048000);\n"
                "                     give it again for a second instrument (at most %d)\n"
                "  FUNCTION           call each named function in turn and print its reply\n"
                "  --probe            list the system's HID interfaces, say which one the DLL\n"
                "                     takes and why it passes over the others, and what the\n"
                "                     instrument answers; loads no DLL (its code is built in)\n"
                "With no FUNCTION, --list is implied.\n"
                "Exit status: 0 done, 2 bad usage, 3 the DLL cannot be loaded, 4 it is not an\n"
                "Orvane external (no getXtable, or an unusable table), 5 no such function,\n"
                "6 --simulate cannot rebind the DLL, 7 the DLL left a handle open (--simulate).\n"
                "--probe: 0 found and answered, 10 no interface with the instrument's IDs,\n"
                "11 present but not usable, 12 present but not answering, 13 no HID list.\n",
                SYNOPSIS, static_cast<int>(MAX_SIMULATED_INSTRUMENTS));
}

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dll") == 0) {
            if (i + 1 == argc) {
                std::fprintf(stderr, "orvane-host: --dll needs a path\n");
                return false;
            }
            options.dllPath = argv[++i];
        } else if (std::strcmp(argv[i], "--version") == 0) {
            options.version = true;
        } else if (std::strcmp(argv[i], "--list") == 0) {
            options.list = true;
        } else if (std::strcmp(argv[i], "--simulate") == 0) {
            options.simulate = true;
        } else if (std::strcmp(argv[i], "--probe") == 0) {
            options.probe = true;
        } else if (std::strcmp(argv[i], "--instrument") == 0) {
            if (i + 1 == argc) {
                std::fprintf(stderr, "orvane-host: --instrument needs a SPEC\n");
                return false;
            }
            if (options.instrumentCount == static_cast<int>(MAX_SIMULATED_INSTRUMENTS)) {
                std::fprintf(stderr, "orvane-host: at most %d simulated instruments\n",
                             static_cast<int>(MAX_SIMULATED_INSTRUMENTS));
                return false;
            }
            char error[INSTRUMENT_ERROR_SIZE];
            if (!parseSimulatedInstrument(argv[++i], options.instruments[options.instrumentCount],
                                          error)) {
                std::fprintf(stderr, "orvane-host: --instrument: %s\n", error);
                return false;
            }
            ++options.instrumentCount;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printUsage();
            std::exit(0);
        } else if (argv[i][0] == '-') {
            std::fprintf(stderr, "orvane-host: unknown option %s\n", argv[i]);
            return false;
        } else {
            if (options.firstFunction == 0) {
                options.firstFunction = i;
            } else if (options.firstFunction + options.functionCount != i) {
                std::fprintf(stderr, "orvane-host: options must come before function names\n");
                return false;
            }
            ++options.functionCount;
        }
    }
    if (options.instrumentCount > 0 && !options.simulate) {
        // Without --simulate nothing is rebound; an instrument given alone is surely a slip.
        std::fprintf(stderr, "orvane-host: --instrument needs --simulate\n");
        return false;
    }
    if (options.probe && (options.functionCount > 0 || options.list || options.version ||
                          options.dllPath != DEFAULT_DLL)) {
        // The probe loads no DLL and calls no function: it runs the product's own code.
        std::fprintf(stderr,
                     "orvane-host: --probe takes no --dll, --list, --version or FUNCTION\n");
        return false;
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
        std::fprintf(stderr, "orvane-host: %s: getXtable left %s null\n", dllPath, missing);
        return false;
    }
    for (int row = 0; row < MAX_TABLE_ROWS; ++row) {
        const XtableRow& at = table[row];
        if (at.name == nullptr) {
            std::fprintf(stderr, "orvane-host: %s: row %d of the table has no name\n", dllPath,
                         row);
            return false;
        }
        if (at.name[0] == '\0') {
            return true;
        }
        if (at.descriptor == nullptr || at.function == nullptr) {
            std::fprintf(stderr, "orvane-host: %s: row %d (\"%.40s\") has no %s\n", dllPath, row,
                         at.name, at.descriptor == nullptr ? "descriptor" : "function");
            return false;
        }
    }
    std::fprintf(stderr, "orvane-host: %s: the table has no terminating row in its first %d rows\n",
                 dllPath, MAX_TABLE_ROWS);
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

void callFunction(const XtableRow& row, ReleaseFunction release, Simulation* simulation,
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
    release(reply);
}

void printSimulationBanner(const Options& options) {
    std::printf("== SIMULATED instrument: nothing real is attached or touched ==\n"
                "Orvane.dll's HID, device-setup, file, wait and clock imports now call "
                "orvane-host's simulated stack.\n");
    for (int i = 0; i < options.instrumentCount; ++i) {
        char description[INSTRUMENT_DESCRIPTION_SIZE];
        describeInstrument(options.instruments[i], description);
        std::printf("  simulated instrument %d: %s\n", i + 1, description);
    }
    std::fflush(stdout);
}

// Prints this program's version and the DLL's, both read from their version resources; the DLL
// is mapped as data, so one built for the other architecture can be read too.
int printVersions(const Options& options, const char* path) {
    char own[32] = "unknown";
    moduleVersion(GetModuleHandleA(nullptr), own, sizeof(own));
    std::printf("orvane-host %s (%s)\n", own, machineBits(hostMachine()));
    HMODULE data =
        LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (data == nullptr) {
        char why[DLL_TEXT_SIZE];
        explainLoadFailure(path, GetLastError(), why);
        std::fprintf(stderr, "orvane-host: cannot read %s: %s\n", options.dllPath, why);
        return EXIT_NO_DLL;
    }
    char version[32] = "";
    bool found = moduleVersion(data, version, sizeof(version));
    FreeLibrary(data);
    Machine machine = fileMachine(path);
    std::printf("%s %s (%s)", options.dllPath, found ? version : "(no version resource)",
                machineBits(machine));
    if (machine != hostMachine()) {
        std::printf(": not for this %s orvane-host", machineBits(hostMachine()));
    }
    std::printf("\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "%sorvane-host --help says more.\n", SYNOPSIS);
        return EXIT_USAGE;
    }
    if (options.probe) {
        return runProbe(options.simulate,
                        {options.instruments, std::size_t(options.instrumentCount)});
    }
    char path[DLL_PATH_SIZE];
    if (!resolveDllPath(options.dllPath == DEFAULT_DLL ? nullptr : options.dllPath, path,
                        sizeof(path))) {
        std::fprintf(stderr, "orvane-host: the path of %s is too long\n", options.dllPath);
        return EXIT_NO_DLL;
    }
    if (options.version) {
        return printVersions(options, path);
    }
    // The DLL's own folder is searched first for what it imports, as for a program's own DLLs.
    HMODULE dll = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (dll == nullptr) {
        char why[DLL_TEXT_SIZE];
        explainLoadFailure(path, GetLastError(), why);
        std::fprintf(stderr, "orvane-host: cannot load %s: %s\n", options.dllPath, why);
        return EXIT_NO_DLL;
    }
    auto getXtable =
        reinterpret_cast<GetXtable>(reinterpret_cast<void*>(GetProcAddress(dll, "getXtable")));
    if (getXtable == nullptr) {
        std::fprintf(stderr, "orvane-host: %s has no getXtable export\n", options.dllPath);
        return EXIT_NO_ENTRY;
    }
    // Null first, so that a DLL that leaves a slot unset is caught rather than followed.
    const char* externalName = nullptr;
    XtableRow* table = nullptr;
    ReleaseFunction release = nullptr;
    getXtable(0, 0, &externalName, &table, &release);
    if (!usableTable(options.dllPath, externalName, table, release)) {
        return EXIT_NO_ENTRY;
    }

    Simulation simulation{};
    if (options.simulate) {
        char error[SIMULATION_ERROR_SIZE];
        if (!startSimulation(dll, {options.instruments, std::size_t(options.instrumentCount)},
                             simulation, error)) {
            std::fprintf(stderr, "orvane-host: cannot simulate: %s\n", error);
            return EXIT_NO_SIMULATION;
        }
        printSimulationBanner(options);
    }
    if (options.list) {
        listTable(externalName, table);
    }
    // Every name is checked before any function runs, so a typo costs no device traffic.
    for (int i = 0; i < options.functionCount; ++i) {
        const char* name = argv[options.firstFunction + i];
        if (findRow(table, name) == nullptr) {
            std::fprintf(stderr, "orvane-host: \"%s\" is not in the function table of %s\n", name,
                         options.dllPath);
            return EXIT_NO_FUNCTION;
        }
    }
    for (int i = 0; i < options.functionCount; ++i) {
        callFunction(*findRow(table, argv[options.firstFunction + i]), release,
                     options.simulate ? &simulation : nullptr, i == 0);
    }
    if (options.simulate) {
        // Each call must close what it opened; the simulated stack can tell.
        int open = simulatedOpenHandles();
        stopSimulation(simulation);
        if (open != 0) {
            std::fprintf(stderr, "orvane-host: the DLL left %d handles or events open\n", open);
            return EXIT_LEAK;
        }
    }
    return 0;
}
