// The shipped Orvane.dll, loaded as a host loads it, checked against the host contract word for
// word. Runs on Wine's own HID stack, where no instrument is attached.
#include "check.h"
#include "counted_heap.h"
#include "external/external.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace {

using GetXtable = void (*)(std::int32_t, std::int32_t, const char**, XtableRow**, ReleaseFunction*);
using RawFunction = void (*)(std::int32_t, std::int32_t, char**, std::int32_t*, std::int32_t*);

constexpr const char* FUNCTION_NAMES[] = {"readLuminance", "lightLED", "testExternal"};
constexpr int FUNCTION_COUNT = sizeof(FUNCTION_NAMES) / sizeof(FUNCTION_NAMES[0]);
constexpr const char* NOT_FOUND =
    "Error: Unable to find attached USB device. Please reattach the device and try again.";

// The row as raw pointer-size words, read at the offsets the host reads them at: the host sees no
// C++ type, only five words per row, 4 bytes each in a 32-bit process and 8 in a 64-bit one.
constexpr std::size_t WORD_SIZE = sizeof(void*);
constexpr std::size_t ROW_SIZE = 5 * WORD_SIZE;
static_assert(ROW_SIZE == (sizeof(void*) == 8 ? 40 : 20));

std::uintptr_t word(const void* table, int row, int field) {
    std::uintptr_t value;
    std::memcpy(&value, static_cast<const char*>(table) + ROW_SIZE * row + WORD_SIZE * field,
                sizeof(value));
    return value;
}

const char* textAt(std::uintptr_t address) {
    return reinterpret_cast<const char*>(address);
}

void checkTable(const void* table) {
    for (int row = 0; row < FUNCTION_COUNT; ++row) {
        CHECK_TEXT(textAt(word(table, row, 0)), FUNCTION_NAMES[row]);
        CHECK_TEXT(textAt(word(table, row, 1)), "F");
        CHECK(word(table, row, 2) == 0);
        CHECK(word(table, row, 3) != 0);
        CHECK(word(table, row, 4) == 0);
    }
    int end = FUNCTION_COUNT;
    CHECK(word(table, end, 0) != 0 && textAt(word(table, end, 0))[0] == '\0');
    CHECK(word(table, end, 1) != 0 && textAt(word(table, end, 1))[0] == '\0');
    CHECK(word(table, end, 2) == 0);
    CHECK(word(table, end, 3) == 0);
    CHECK(word(table, end, 4) == 0);

    MEMORY_BASIC_INFORMATION region{};
    CHECK(VirtualQuery(table, &region, sizeof(region)) == sizeof(region));
    DWORD writable =
        PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    CHECK(region.State == MEM_COMMIT && (region.Protect & writable) != 0);
}

RawFunction functionNamed(const void* table, const char* name) {
    for (int row = 0; textAt(word(table, row, 0))[0] != '\0'; ++row) {
        if (std::strcmp(textAt(word(table, row, 0)), name) == 0) {
            return reinterpret_cast<RawFunction>(word(table, row, 3));
        }
    }
    return nullptr;
}

// Calls a table function with junk in every slot and checks the status words it must write: 32-bit
// integers in every build, with the words around them left alone.
char* callWithJunk(RawFunction function) {
    char* reply = reinterpret_cast<char*>(0x1234);
    std::int32_t words[5] = {0x5A5A5A5A, 0x5A5A5A5A, 0x5A5A5A5A, 0x5A5A5A5A, 0x5A5A5A5A};
    function(0x11111111, 0x22222222, &reply, &words[1], &words[3]);
    CHECK(words[1] == 1);
    CHECK(words[3] == 0);
    CHECK(words[0] == 0x5A5A5A5A && words[2] == 0x5A5A5A5A && words[4] == 0x5A5A5A5A);
    return reply;
}

// A host that passes one address for both status words: word5's 0 is stored first and word4's 1
// last, so the address holds 1; stored the other way round it would hold 0.
char* callWithOneAddress(RawFunction function) {
    char* reply = nullptr;
    std::int32_t words[3] = {0x5A5A5A5A, 0x5A5A5A5A, 0x5A5A5A5A};
    function(0, 0, &reply, &words[1], &words[1]);
    CHECK(words[1] == 1);
    CHECK(words[0] == 0x5A5A5A5A && words[2] == 0x5A5A5A5A);
    return reply;
}

// The DLL's own heap, counted through its rebound malloc and free. The release routine is the
// free the DLL's import table holds when getXtable is called: the counting one now, so the host's
// releases are counted too. Every reply released, no instrument kept: every block it allocated
// has been freed again. Undone afterwards: getXtable hands out msvcrt's free once more.
void checkHeapCounted(HMODULE dll, GetXtable getXtable, FARPROC runtimeFree) {
    Rebinding rebinding{};
    if (!CHECK(countHeapOf(dll, rebinding))) {
        std::printf("cannot count the DLL's heap: %s\n", rebinding.error);
        return;
    }
    const char* name = nullptr;
    XtableRow* table = nullptr;
    ReleaseFunction release = nullptr;
    getXtable(0, 0, &name, &table, &release);
    CHECK(reinterpret_cast<void*>(release) == countingFreeAddress());
    HeapCount before = heapCount();
    for (const char* functionName : FUNCTION_NAMES) {
        RawFunction function = functionNamed(table, functionName);
        if (CHECK(function != nullptr)) {
            release(callWithJunk(function));
            release(callWithOneAddress(function));
        }
    }
    HeapCount after = heapCount();
    std::printf("the DLL's heap over %d calls: %ld blocks allocated, %ld freed\n",
                2 * FUNCTION_COUNT, after.allocated - before.allocated, after.freed - before.freed);
    // At least the replies came from the counted heap, and went back to it.
    CHECK(after.allocated - before.allocated >= 2 * FUNCTION_COUNT);
    CHECK(after.allocated - before.allocated == after.freed - before.freed);
    CHECK(restoreImports(rebinding));
    getXtable(0, 0, &name, &table, &release);
    CHECK(reinterpret_cast<void*>(release) == reinterpret_cast<void*>(runtimeFree));
}

// The loaded image's own headers, as a debugger, a symbol store and a host walking exports by
// ordinal read them. The export directory starts at ordinal 1 with no empty slot: one address,
// one name, getXtable at index 0. The debug directory holds one CodeView (RSDS) record naming
// Orvane.pdb by file name alone, and every entry's stamp is the header's, which is not zero.
void checkImageHeaders(HMODULE dll) {
    const auto* image = reinterpret_cast<const unsigned char*>(dll);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY* directories = nt->OptionalHeader.DataDirectory;

    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(
        image + directories[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress);
    CHECK(exports->Base == 1);
    CHECK(exports->NumberOfFunctions == 1);
    if (CHECK(exports->NumberOfNames == 1)) {
        const auto* names = reinterpret_cast<const DWORD*>(image + exports->AddressOfNames);
        const auto* indexes = reinterpret_cast<const WORD*>(image + exports->AddressOfNameOrdinals);
        CHECK_TEXT(reinterpret_cast<const char*>(image + names[0]), "getXtable");
        CHECK(indexes[0] == 0);
    }

    const DWORD stamp = nt->FileHeader.TimeDateStamp;
    CHECK(stamp != 0);
    const IMAGE_DATA_DIRECTORY& debug = directories[IMAGE_DIRECTORY_ENTRY_DEBUG];
    if (!CHECK(debug.Size != 0 && debug.Size % sizeof(IMAGE_DEBUG_DIRECTORY) == 0)) {
        return;
    }
    const auto* entries =
        reinterpret_cast<const IMAGE_DEBUG_DIRECTORY*>(image + debug.VirtualAddress);
    int codeView = 0;
    for (DWORD i = 0; i < debug.Size / sizeof(IMAGE_DEBUG_DIRECTORY); ++i) {
        CHECK(entries[i].TimeDateStamp == stamp);
        if (entries[i].Type != IMAGE_DEBUG_TYPE_CODEVIEW) {
            continue;
        }
        ++codeView;
        // "RSDS", the PDB's GUID (16 bytes) and age (4), then its name.
        const auto* record = reinterpret_cast<const char*>(image + entries[i].AddressOfRawData);
        if (CHECK(entries[i].AddressOfRawData != 0 && entries[i].SizeOfData > 24 &&
                  std::memcmp(record, "RSDS", 4) == 0)) {
            CHECK_TEXT(record + 24, "Orvane.pdb");
        }
    }
    CHECK(codeView == 1);
}

} // namespace

int main() {
    HMODULE dll = LoadLibraryA("Orvane.dll");
    if (!CHECK(dll != nullptr)) {
        return finish();
    }
    auto getXtable =
        reinterpret_cast<GetXtable>(reinterpret_cast<void*>(GetProcAddress(dll, "getXtable")));
    if (!CHECK(getXtable != nullptr)) {
        return finish();
    }
    // Exported by its plain name only: no decorated or underscored twin.
    CHECK(GetProcAddress(dll, "_getXtable") == nullptr);
    CHECK(GetProcAddress(dll, "getXtable@20") == nullptr);
    // By ordinal, the one export is 1.
    CHECK(GetProcAddress(dll, MAKEINTRESOURCEA(1)) == reinterpret_cast<FARPROC>(getXtable));
    checkImageHeaders(dll);

    const char* name[2] = {};
    XtableRow* table[2] = {};
    ReleaseFunction release[2] = {};
    getXtable(7, 9, &name[0], &table[0], &release[0]);
    getXtable(0, 0, &name[1], &table[1], &release[1]);
    CHECK_TEXT(name[0], "Brindlecot");
    CHECK(name[0] == name[1] && table[0] == table[1] && release[0] == release[1]);

    // The release routine is the run-time's free, the counterpart of the replies' malloc.
    FARPROC runtimeFree = GetProcAddress(GetModuleHandleA("msvcrt.dll"), "free");
    CHECK(reinterpret_cast<void*>(release[0]) == reinterpret_cast<void*>(runtimeFree));

    checkTable(table[0]);

    RawFunction testExternal = functionNamed(table[0], "testExternal");
    if (CHECK(testExternal != nullptr)) {
        char* first = callWithJunk(testExternal);
        char* second = callWithJunk(testExternal);
        CHECK_TEXT(first, "Orvane External Successfully Integrated.");
        CHECK(first != second);
        release[0](first);
        CHECK_TEXT(second, "Orvane External Successfully Integrated.");
        release[0](second);
        release[0](nullptr);
    }

    // Wine's own HID stack has no instrument: both device functions reply the not-found text.
    for (const char* deviceFunction : FUNCTION_NAMES) {
        if (std::strcmp(deviceFunction, "testExternal") == 0) {
            continue;
        }
        RawFunction function = functionNamed(table[0], deviceFunction);
        if (CHECK(function != nullptr)) {
            char* reply = callWithJunk(function);
            CHECK_TEXT(reply, NOT_FOUND);
            release[0](reply);
            reply = callWithOneAddress(function);
            CHECK_TEXT(reply, NOT_FOUND);
            release[0](reply);
        }
    }
    if (testExternal != nullptr) {
        char* reply = callWithOneAddress(testExternal);
        CHECK_TEXT(reply, "Orvane External Successfully Integrated.");
        release[0](reply);
    }

    checkHeapCounted(dll, getXtable, runtimeFree);
    return finish();
}
