// The shipped Orvane.dll as a host sees it: loaded as it is, its function table walked, its
// functions called by name and their replies released with the routine it hands over.
#pragma once

#include <cstdint>

using HostFunction = void(__cdecl*)(int a, int b, char** reply, int* word4, int* word5);
using ReleaseFunction = void(__cdecl*)(void*);

struct XtableRow {
    const char* name;
    const char* descriptor;
    intptr_t reserved3;
    HostFunction function;
    intptr_t reserved5;
};

struct OrvaneDll {
    void* module;
    const char* name;
    XtableRow* table;
    ReleaseFunction release;
};

// What one call of a table function gave back.
struct HostCall {
    bool found;      // the table has a row of that name
    bool replyNull;  // the reply slot received null
    char reply[256]; // the reply text (cut to fit)
    int word4;
    int word5;
    double ms; // wall time of the call
};

// Loads the DLL at `path` with LoadLibraryW and calls getXtable. Returns false, with the reason
// printed, when the DLL does not load or has no getXtable.
bool loadOrvane(const wchar_t* path, OrvaneDll* out);

// Unloads the DLL and loads it again from the same file, as a host that lets it go and takes it
// back: what the DLL kept (the instrument's path) is gone, so the next call searches again.
// Returns false, with the reason printed, when that fails.
bool reloadOrvane(OrvaneDll* dll);

// Calls the table function `name` once, as a host does, and releases its reply.
HostCall callOrvane(const OrvaneDll& dll, const char* name);

// Milliseconds from a fixed origin, from the performance counter.
double clockMs();
