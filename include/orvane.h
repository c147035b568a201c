/* orvane.h: the host contract of Orvane.dll, for a host written in C or C++.
 *
 * A 32-bit host process loads the 32-bit Orvane.dll (x86\), a 64-bit one the 64-bit Orvane.dll
 * (x64\); both have the same file name, export and replies. The host:
 *   1. loads Orvane.dll and finds its one export, ORVANE_ENTRY_POINT ("getXtable"), by name;
 *   2. calls it once: it stores the external's name, the function table and the release routine;
 *   3. finds a function by name in the table (its end is the row whose name is an empty text) and
 *      calls it through the row's function pointer; names are matched exactly, case included
 *      (strcmp: "readluminance" is not "readLuminance");
 *   4. reads the reply text, then releases it with the release routine it was handed (never with
 *      an allocator of its own), and does so for every reply before it unloads the DLL.
 *
 * Every pointer argument must point to a valid, writable slot of its type: the DLL never tests them
 * for null. The old contents of the slots are never read. `a` and `b` are never read: pass 0.
 * word4 and word5 may be one address: 0 is stored through it, then 1, so it holds ORVANE_WORD4.
 *
 * Telling a reading from an error: the status words are ORVANE_WORD4 (1) and ORVANE_WORD5 (0) on
 * every path, errors included, so they tell nothing; compare the reply text. readLuminance replies
 * with the calibrated value as "%f" text in the C locale (e.g. "2.048000"): its decimal separator
 * is always a point, whatever locale the host has set, or with ORVANE_REPLY_NOT_FOUND; lightLED
 * with ORVANE_REPLY_LED_WRITTEN or ORVANE_REPLY_NOT_FOUND; testExternal with
 * ORVANE_REPLY_TEST_EXTERNAL. A reply is null only when it could not be allocated.
 *
 * The device functions (readLuminance, lightLED) block the calling thread while they talk to the
 * instrument. A missing instrument (the call's search finds no present HID interface with its
 * IDs) replies at once (milliseconds) once the call has its turn. Once an interface with its IDs
 * is found (by this call or an earlier one), whatever the instrument does (unplugged, mute,
 * refusing, failing, answering late or slowly), a call holds the host at most 11192 ms: the
 * 1000 ms retry window; in its last attempt three info-block exchanges of a write's 1000 ms and a
 * read's 1000 ms, then a write's 1000 ms, a read that fails just before its 1000 ms and the
 * 2000 ms drain after it; each wait up to one 16 ms step of Windows' default timer late, the
 * drain up to three. On top come only: 2000 ms (2016) for a call that finds the turn abandoned,
 * up to 10 s of waiting for another process's turn, and any time Windows takes to finish a
 * cancelled transfer. A fault replies ORVANE_REPLY_NOT_FOUND.
 *
 * Late replies: a report that answers a request and arrives within 2000 ms of that request's
 * write is taken by that request's own read or dropped, never by another read: not in this call,
 * a later call, or another process's call. Every read waits its full 1000 ms for its reply; a read
 * that ends without it keeps its handle and drops what arrives, for 1000 ms more after a timeout
 * and for 2000 ms after a failure or a read that could not start, and only then closes the handle
 * and releases the turn; a write that may have reached the instrument and did not end well (its
 * outcome says it failed, or its 1000 ms ran out and it was cancelled: only one the system refused
 * at once, or whose device is gone, counts as never sent) is followed by the same drain on the
 * read handle, for 2000 ms from the write's end. Every drain lasts its full 2000 ms on the
 * system's clock, Windows' 15.625 ms timer steps included.
 * No retry attempt shortens any wait: a reply within 1000 ms of its request, on an attempt that
 * met no failure, is always served. A host that ends while it holds the turn (exits, crashes, is
 * ended inside a call) leaves the turn's mutex abandoned, since each DLL keeps its handle on it
 * from its first device call until it is unloaded or its process ends; a call that finds it
 * abandoned first waits 2000 ms with no handle open on the instrument, then converses. The one
 * case left: a host that ends holding the turn while no process has the mutex open (none has made
 * a device call since loading, or none could open it) takes the mutex with it, and a call made
 * within 2 s of that end can take the ended host's last reply as its own. A reply later than
 * 2000 ms after its request can still reach a later read, in this process or another, and give it
 * a wrong value (an instrument that answers that late is faulty).
 *
 * Any thread may call them; they take turns, one at a time within the process (in no promised
 * order: a call waits while the process's other calls hold the turn, each up to the figures
 * above, so it can wait out several holds in a row) and among all the processes of the machine,
 * in every Windows session, elevated or not, at any integrity level (the named mutex
 * "Global\Orvane-30E9-002B", opened with SYNCHRONIZE and MUTEX_MODIFY_STATE only), and a call
 * waits at most 10 s for another process's turn (then replies ORVANE_REPLY_NOT_FOUND).
 * Orvane.dll 1.0 took its turns by "Local\Orvane-30E9-002B" and takes none with later releases:
 * give every host on a machine the same release. Any process that may wait for that mutex may keep
 * it, or take its name first, and so make every call on the machine reply ORVANE_REPLY_NOT_FOUND,
 * after 10 s or at once; AppContainer hosts have no share in the turn (their calls reply
 * ORVANE_REPLY_NOT_FOUND). getXtable, testExternal and the release routine take no turn and
 * return at once. A thread ended inside a device call (TerminateThread) never releases the
 * process's lock: every later device call of that process waits for ever, as Microsoft's
 * documentation of TerminateThread warns of any lock a thread holds. End the process instead.
 *
 * The DLL's one diagnostic: when a transfer signalled completion but its outcome cannot be fetched
 * (an instrument unplugged mid-read, for one), it prints "Error: N", N the system error code, on
 * the C run-time's (msvcrt's) standard output, with no line end. A console host sees it run into
 * its own next output; the call then goes on as for any failed exchange.
 */
#ifndef ORVANE_H
#define ORVANE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every function of the contract is cdecl: the caller removes the arguments. (x86-64 Windows has
 * one calling convention, and the keyword changes nothing there.) */
#if defined(_WIN32)
#define ORVANE_CALL __cdecl
#else
#define ORVANE_CALL
#endif

/* The release this header describes, the same as the DLL's version resource. */
#define ORVANE_VERSION "1.3.0"
#define ORVANE_VERSION_MAJOR 1
#define ORVANE_VERSION_MINOR 3
#define ORVANE_VERSION_PATCH 0

/* The export, by name, undecorated. */
#define ORVANE_ENTRY_POINT "getXtable"
/* The external's name, as getXtable hands it out. */
#define ORVANE_EXTERNAL_NAME "Brindlecot"
/* The functions of the table, in table order. */
#define ORVANE_READ_LUMINANCE "readLuminance"
#define ORVANE_LIGHT_LED "lightLED"
#define ORVANE_TEST_EXTERNAL "testExternal"

/* The reply texts a host compares with. */
#define ORVANE_REPLY_NOT_FOUND                                                                     \
    "Error: Unable to find attached USB device. Please reattach the device and try again."
#define ORVANE_REPLY_LED_WRITTEN "Success writing LED to device."
#define ORVANE_REPLY_TEST_EXTERNAL "Orvane External Successfully Integrated."
/* The longest reply of readLuminance, without its NUL: the formatter's bound for any value. A
 * reading the instrument can give is at most 17 characters, e.g. "-565088832.000000". */
#define ORVANE_READING_MAX_LENGTH 47

/* The status words, the same on every path. */
#define ORVANE_WORD4 1
#define ORVANE_WORD5 0

/* Releases a reply; releasing null does nothing. It is msvcrt's free. */
typedef void(ORVANE_CALL* OrvaneRelease)(void* reply);

/* A function of the table. It stores ORVANE_WORD5 through word5, then ORVANE_WORD4 through word4,
 * does its work on the calling thread, and last stores the reply through reply, which the host
 * then owns. reply, word4 and word5 must point to valid slots; word4 and word5 may be the same
 * one, which then holds ORVANE_WORD4. */
typedef void(ORVANE_CALL* OrvaneFunction)(int32_t a, int32_t b, char** reply, int32_t* word4,
                                          int32_t* word5);

/* One row of the table: five pointer-size words, back to back (20 bytes, fields at 0, 4, 8, 12,
 * 16 in the 32-bit DLL; 40 bytes, fields at 0, 8, 16, 24, 32 in the 64-bit one). A function row has
 * descriptor "F" and zero reserved words; the last row has an empty name and descriptor (not null),
 * a null function and zero reserved words. There is no row count. The table belongs to the DLL:
 * getXtable hands it out as const rows, to be read, never written. */
typedef struct OrvaneRow {
    const char* name;
    const char* descriptor;
    uintptr_t reserved3;
    OrvaneFunction function;
    uintptr_t reserved5;
} OrvaneRow;

/* getXtable's type. Cast GetProcAddress's FARPROC to it through void (*)(void), the type GCC
 * and clang take as the generic function pointer, or -Wextra's -Wcast-function-type warns:
 *   (OrvaneGetXtable)(void (*)(void))GetProcAddress(dll, ORVANE_ENTRY_POINT)
 * It stores the address of ORVANE_EXTERNAL_NAME through nameOut, of the first
 * row through tableOut and of the release routine through releaseOut, and does nothing else: it
 * cannot fail and hands out the same three values on every call. The three must point to valid
 * slots. */
typedef void(ORVANE_CALL* OrvaneGetXtable)(int32_t a, int32_t b, const char** nameOut,
                                           const OrvaneRow** tableOut, OrvaneRelease* releaseOut);

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_H */
