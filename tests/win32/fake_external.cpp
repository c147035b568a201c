// DLLs that export getXtable but break the contract, for orvane-host's refusals. FAKE_KIND picks
// the fault: 1 stores nothing, 2 no release routine, 3 a table with no terminating row, 4 a row
// with a null name, 5 a row with a null function, 6 imports from a DLL that is not there.
#include "external/external.h"

#include <windows.h>

#include <cstdlib>

namespace {

constexpr int KIND = FAKE_KIND;
constexpr int ENDLESS_ROWS = 300; // past orvane-host's bound, all of them function rows

void doNothing(std::int32_t, std::int32_t, char**, std::int32_t*, std::int32_t*) {}

} // namespace

// Only FAKE_KIND 6 links against it; the build keeps that DLL out of bin/.
extern "C" __declspec(dllimport) int fakeDependency();

// Exported by fake_external.def, as the product exports it (a dllexport here would contradict
// external.h's declaration).
extern "C" void getXtable(std::int32_t, std::int32_t, const char** nameOut, XtableRow** tableOut,
                          ReleaseFunction* releaseOut) {
    if constexpr (KIND == 1) {
        return;
    }
    *nameOut = "Fake";
    *releaseOut = KIND == 2 ? nullptr : &std::free;
    // Each kind's table where it is used: a kind that leaves one out has no unused table.
    if constexpr (KIND == 3) {
        static XtableRow endless[ENDLESS_ROWS];
        for (XtableRow& row : endless) {
            row = {"testExternal", "F", 0, doNothing, 0};
        }
        *tableOut = endless;
    } else if constexpr (KIND == 4) {
        static XtableRow nullName[] = {{"testExternal", "F", 0, doNothing, 0},
                                       {nullptr, "", 0, nullptr, 0}};
        *tableOut = nullName;
    } else if constexpr (KIND == 5) {
        static XtableRow nullFunction[] = {{"testExternal", "F", 0, nullptr, 0},
                                           {"", "", 0, nullptr, 0}};
        *tableOut = nullFunction;
    } else {
        static XtableRow empty[] = {{"", "", 0, nullptr, 0}};
        *tableOut = empty;
    }
    if constexpr (KIND == 6) {
        fakeDependency();
    }
}
