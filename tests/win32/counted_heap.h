// The shipped DLL's own use of the run-time heap, counted. The DLL's imports of msvcrt's malloc,
// calloc, realloc and free (those of them it has) are pointed at wrappers that call msvcrt's own
// and count the blocks handed out and given back. Only the DLL's import table is written, so the
// test program's own allocations are not counted. The DLL hands the host the free its import
// table holds, so getXtable called after countHeapOf gives out the counting free, and the host's
// releases are counted with the DLL's own.
#pragma once

#include "external/external.h"
#include "rebind/import_rebinding.h"

#include <windows.h>

struct HeapCount {
    long allocated; // blocks malloc, calloc and realloc handed out
    long freed;     // blocks free and realloc gave back
};

// Rebinds `module`'s heap imports to the counters; false, with the reason in
// `rebinding.error`, when it cannot (the module imports no malloc or no free). Undo it with
// restoreImports; rebindings of one module are undone in the reverse order they were made.
bool countHeapOf(HMODULE module, Rebinding& rebinding);

// What the counters have seen since the program began.
HeapCount heapCount();

// Blocks handed out and not given back since the program began.
inline long heapBlocksHeld() {
    HeapCount count = heapCount();
    return count.allocated - count.freed;
}

// The counting free, as getXtable must hand it out once the heap is counted.
void* countingFreeAddress();

// The release routine `module`'s getXtable hands out now (null when it exports none).
ReleaseFunction releaseHandedOut(HMODULE module);
