// orvane-host: loads Orvane.dll as a host application does, lists its function table, calls
// functions by name and prints each reply with the two status words, then releases the reply with
// the routine the DLL handed out.
#include "external/external.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_DLL = 3;
constexpr int EXIT_NO_ENTRY = 4;
constexpr int EXIT_NO_FUNCTION = 5;

using GetXtable = void (*)(std::int32_t, std::int32_t, const char**, XtableRow**,
                           ReleaseFunction*);

struct Options {
    const char* dllPath = "Orvane.dll";
    bool list = false;
    int firstFunction = 0; // index in argv of the first function name, 0 when none
    int functionCount = 0;
};

void printUsage(FILE* out) {
    std::fprintf(out,
                 "usage: orvane-host [--dll PATH] [--list] [FUNCTION...]\n"
                 "  --dll PATH   the external to load (default: Orvane.dll)\n"
                 "  --list       print the external's name and function table\n"
                 "  FUNCTION     call each named function in turn and print its reply\n"
                 "With no FUNCTION, --list is implied.\n");
}

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dll") == 0) {
            if (i + 1 == argc) {
                std::fprintf(stderr, "orvane-host: --dll needs a path\n");
                return false;
            }
            options.dllPath = argv[++i];
        } else if (std::strcmp(argv[i], "--list") == 0) {
            options.list = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printUsage(stdout);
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
    if (options.functionCount == 0) {
        options.list = true;
    }
    return true;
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

void callFunction(const XtableRow& row, ReleaseFunction release) {
    char* reply = nullptr;
    // Junk in the slots shows that the function writes them.
    std::int32_t word4 = -1;
    std::int32_t word5 = -1;
    row.function(0, 0, &reply, &word4, &word5);
    if (reply != nullptr) {
        std::printf("%s: \"%s\" (status %ld %ld)\n", row.name, reply, static_cast<long>(word4),
                    static_cast<long>(word5));
    } else {
        std::printf("%s: no reply (null) (status %ld %ld)\n", row.name, static_cast<long>(word4),
                    static_cast<long>(word5));
    }
    std::fflush(stdout);
    release(reply);
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        printUsage(stderr);
        return EXIT_USAGE;
    }
    HMODULE dll = LoadLibraryA(options.dllPath);
    if (dll == nullptr) {
        std::fprintf(stderr, "orvane-host: cannot load %s (error %lu)\n", options.dllPath,
                     GetLastError());
        return EXIT_NO_DLL;
    }
    auto getXtable = reinterpret_cast<GetXtable>(
        reinterpret_cast<void*>(GetProcAddress(dll, "getXtable")));
    if (getXtable == nullptr) {
        std::fprintf(stderr, "orvane-host: %s has no getXtable export\n", options.dllPath);
        return EXIT_NO_ENTRY;
    }
    const char* externalName = nullptr;
    XtableRow* table = nullptr;
    ReleaseFunction release = nullptr;
    getXtable(0, 0, &externalName, &table, &release);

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
        callFunction(*findRow(table, argv[options.firstFunction + i]), release);
    }
    return 0;
}
