// The simulated Windows HID stack: the control side, for tests and for the host's --simulate mode.
//
// The world holds HID interfaces (a path, vendor and product IDs, which accesses open, and
// optionally an instrument behind it), the handles and events the services hand out, the
// transfers in flight, a virtual clock, a log of every platform call, and a fault injector. The
// services of sim_api.h act on it; everything here sets it up or looks at it. Nothing sleeps for
// real: time passes only on the virtual clock.
//
// Threads: the services may be called from several threads at once, each call under one
// stack-wide lock; a thread that waits for another's lock or mutex really waits. Everything here
// is for one thread while no service runs, or inside whileServicesWait.
//
// The stack is as strict as Windows where the product could go wrong, and records what Windows
// would punish later (a hang, a late completion into released memory) as a Problem.
#pragma once

#include "sim_api.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace sim {

// Virtual milliseconds since the last reset().
using Millis = std::uint64_t;
// A path as the system gives it: UTF-16.
using Path = std::basic_string<WCHAR>;
// An interface of the world, as addInterface returned it; stays valid until reset().
using InterfaceId = int;

inline constexpr std::uint16_t INSTRUMENT_VENDOR_ID = 0x30E9;
inline constexpr std::uint16_t INSTRUMENT_PRODUCT_ID = 0x002B;
inline constexpr std::size_t REPORT_SIZE = 65;
inline constexpr std::size_t INFO_BLOCK_SIZE = 32;
inline constexpr std::size_t SAMPLE_COUNT = 5;
using Report = std::array<std::uint8_t, REPORT_SIZE>;
using InfoBlock = std::array<std::uint8_t, INFO_BLOCK_SIZE>;

// The instrument's request commands (byte 1 of a request).
inline constexpr std::uint8_t COMMAND_LED_WRITE = 0xC1;
inline constexpr std::uint8_t COMMAND_SAMPLE_READ = 0xC2;
inline constexpr std::uint8_t COMMAND_INFO_READ = 0xC8;
inline constexpr std::uint8_t BLOCK_SERIAL_NUMBER = 0x00;
inline constexpr std::uint8_t BLOCK_DEVICE_NAME = 0x20;
inline constexpr std::uint8_t BLOCK_CALIBRATION = 0x40;

// ---------------------------------------------------------------------------------------------
// The world

// Clears everything: interfaces, instruments, handles, events, transfers, the clock (back to 0),
// the call log, counters, problems, injected faults and the last error. Handles from before are
// unknown afterwards, but for this process's handles on named mutexes: the process lives on, and
// a handle keeps its mutex, so each stays open (unowned, with its rights) on a mutex of the new
// world. Call it before every test.
void reset();

// ---------------------------------------------------------------------------------------------
// Instruments

// What an instrument holds. The calibration block carries the slope in bytes 0-3 and the offset
// in bytes 4-7, signed 32-bit, least significant byte first.
struct Instrument {
    InfoBlock serialNumber;
    InfoBlock name;
    InfoBlock calibration;
    std::array<std::uint16_t, SAMPLE_COUNT> samples;
    // Replies carry 0xA5 in bytes 0-4 instead of report ID 0 and the request's bytes 1-4, for
    // callers that must not look at them.
    bool garbledReplyHeaders = false;
};

// A plausible instrument: serial "SIM0-00000001-000000000000000001", name "Orvane simulated
// instrument" padded with spaces to 32, slope 1000, offset 0, five samples of 0x0200 (which the
// product reads as 2.048000).
Instrument plausibleInstrument();
// The 32-byte block holding `text`'s first 32 characters, padded with `pad`.
InfoBlock textBlock(const char* text, char pad = ' ');
// A calibration block with `slope` and `offset` in place and the rest zero.
InfoBlock calibrationBlock(std::int32_t slope, std::int32_t offset);
// `instrument` with its calibration block replaced by calibrationBlock(slope, offset).
Instrument withCalibration(Instrument instrument, std::int32_t slope, std::int32_t offset);
// `instrument` with all five samples set to `sample`.
Instrument withSamples(Instrument instrument, std::uint16_t sample);

// What the instrument does with one request (one WriteFile that reaches it).
enum class Response {
    Answer,      // takes the request and answers it (commands with a reply), after `delayMs`
    Mute,        // takes the request and never answers
    RefuseWrite, // the WriteFile fails at once with `error`; the request is not taken
    StallWrite,  // the write never completes: pending until cancelled (overlapped handle), a hang
                 // on a synchronous handle
    FailRead,    // takes the request; after `delayMs`, instead of the reply, the read fails with
                 // `error`, ERROR_GEN_FAILURE when 0 (at once if a read is made later, or
                 // completing a pending one); the reply still comes `replyAfterMs` after the
                 // request was taken, unless that is NEVER
    FailWrite,   // takes the request as the write is made, but the write completes only `delayMs`
                 // later (pending on an overlapped handle; a cancel no longer stops it) and says
                 // it failed with `error`, ERROR_GEN_FAILURE when 0: a write that reached the
                 // instrument though the system reports it failed. The reply comes `replyAfterMs`
                 // after the request was taken, unless that is NEVER
};
// A time the clock never reaches.
inline constexpr Millis NEVER = ~Millis{0};
struct Behaviour {
    Response response = Response::Answer;
    Millis delayMs = 0;
    DWORD error = 0;
    Millis replyAfterMs = NEVER; // FailRead and FailWrite only
    // FailRead only: the failure comes `failsAgain` more times, `againEveryMs` apart after the
    // first (another request's failures, say, while a read drains).
    int failsAgain = 0;
    Millis againEveryMs = 0;
};
Behaviour answerAtOnce();
Behaviour answerAfter(Millis delayMs);
Behaviour mute();
Behaviour refuseWrite(DWORD error);
Behaviour stallWrite();
Behaviour failRead(DWORD error, Millis delayMs = 0, Millis replyAfterMs = NEVER);
Behaviour failWrite(DWORD error, Millis delayMs = 0, Millis replyAfterMs = NEVER);

// ---------------------------------------------------------------------------------------------
// Interfaces

// One present HID interface. Enumeration lists interfaces in the order they were added.
struct InterfaceSpec {
    Path path;
    std::uint16_t vendorId = INSTRUMENT_VENDOR_ID;
    std::uint16_t productId = INSTRUMENT_PRODUCT_ID;
    std::uint16_t versionNumber = 0x0100;
    bool opensForWrite = true;
    bool opensForRead = true;
    DWORD openError = ERROR_ACCESS_DENIED; // CreateFileW's error for an access that does not open
    DWORD readOpenError = 0; // a read open's own error, when it is not openError (0: openError)
    // What HidP_GetCaps reports: the report lengths, report ID byte included.
    std::uint16_t inputReportLength = REPORT_SIZE;
    std::uint16_t outputReportLength = REPORT_SIZE;
    bool hasInstrument = true; // without one, the interface takes writes and never answers
    Instrument instrument = plausibleInstrument();
};

// A path of the usual form for the n-th simulated device (n from 1), e.g.
// \\?\hid#vid_30e9&pid_002b#7&1a2b3c4d&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030}.
Path devicePathFor(int n, std::uint16_t vendorId = INSTRUMENT_VENDOR_ID,
                   std::uint16_t productId = INSTRUMENT_PRODUCT_ID);
// A narrow text widened one character per byte (codes 0x00 to 0xFF), as the product widens paths.
Path widen(const char* text);
// A path narrowed one byte per character; characters above 0xFF become '?'. For messages.
std::string narrow(const Path& path);

// Adds an interface at the end of the enumeration order and returns its id.
InterfaceId addInterface(const InterfaceSpec& spec);
// Moves an interface to the front of the enumeration order.
void enumerateFirst(InterfaceId id);

// How the instrument behind `id` answers. The n-th request (n from 1, counted over the
// interface's life) takes onRequest's behaviour if one was given for n, else onCommand's for its
// command byte, else the default (answer at once). onRequest and onCommand replace an earlier
// choice for the same n or command.
void onRequest(InterfaceId id, int n, Behaviour behaviour);
void onCommand(InterfaceId id, std::uint8_t command, Behaviour behaviour);
void setDefaultBehaviour(InterfaceId id, Behaviour behaviour);
// How long a write that the instrument takes stays pending on an overlapped handle (default 0:
// reported pending, complete at the same virtual moment). A synchronous write blocks that long.
void setWriteLatency(InterfaceId id, Millis latencyMs);
// How long a report that reaches a pending read takes to be handed over to its caller (default 0:
// at once). The system has taken the report for that read when it comes, so a cancel no longer
// stops the read, but the read completes and its event is signalled only this much later: as
// when the calling process is descheduled on a loaded machine, or handed completions late.
void setReadHandOver(InterfaceId id, Millis handOverMs);
// The same for a write that pends (setWriteLatency above 0): the instrument takes the report when
// the latency has passed, and from then on a cancel no longer stops the write, but its completion
// reaches the caller only this much later.
void setWriteHandOver(InterfaceId id, Millis handOverMs);

// The instrument's store, changed in place (takes effect for the next request).
void setSamples(InterfaceId id, std::array<std::uint16_t, SAMPLE_COUNT> samples);
void setCalibration(InterfaceId id, std::int32_t slope, std::int32_t offset);
void setInfoBlock(InterfaceId id, std::uint8_t address, const InfoBlock& block);

// Unplugging: opens of the path fail with ERROR_FILE_NOT_FOUND, enumeration with DIGCF_PRESENT no
// longer lists it, every transfer pending on its handles completes with
// ERROR_DEVICE_NOT_CONNECTED, replies not yet produced are lost, and every later transfer or
// attribute query on a handle opened before fails with ERROR_DEVICE_NOT_CONNECTED.
void unplug(InterfaceId id);
// Unplugs when the virtual clock reaches `at` (at once if it already has).
void unplugAt(InterfaceId id, Millis at);
// Unplugs right after the instrument has taken its n-th report (from now on, counted over the
// interface's life); that report's reply is not produced.
void unplugAfterReports(InterfaceId id, int n);
// Plugs an unplugged interface back, at its old path or at `newPath`. Handles from before stay
// dead; new opens work.
void plugBack(InterfaceId id);
void plugBack(InterfaceId id, const Path& newPath);
bool isPlugged(InterfaceId id);
Path pathOf(InterfaceId id);
// How many interfaces reset() has seen added since; ids run from 0 to one less.
int interfaceCount();
// What the instrument behind `id` holds now, its store changes included.
Instrument instrumentOf(InterfaceId id);

// What the instrument received, in order: every report it took, with the virtual time it took
// it. Refused and stalled writes are not in it.
struct ReceivedReport {
    Millis at;
    Report bytes;
};
std::vector<ReceivedReport> reportsReceived(InterfaceId id);
// Only the reports whose command byte is `command`.
std::vector<ReceivedReport> reportsReceived(InterfaceId id, std::uint8_t command);
// Every LED write taken (command 0xC1), with its value (byte 2).
struct LedWrite {
    Millis at;
    std::uint8_t value;
};
std::vector<LedWrite> ledWrites(InterfaceId id);
// How many WriteFile calls have reached the instrument (taken, refused or stalled): the request
// onRequest numbers next is this plus one.
int requestsSeen(InterfaceId id);

// ---------------------------------------------------------------------------------------------
// Scenarios: a world set up in one line. Each adds to the world as it is (call reset() first)
// and returns the interfaces it made, in enumeration order.

// A plausible instrument (plausibleInstrument()) at devicePathFor(n), n counting the interfaces
// added so far.
InterfaceId attachInstrument();
InterfaceId attachInstrument(const Instrument& instrument);
InterfaceId attachInstrumentAt(const Path& path,
                               const Instrument& instrument = plausibleInstrument());
// A HID device that is not the instrument (answers nothing).
InterfaceId attachOtherHidDevice(std::uint16_t vendorId, std::uint16_t productId);
// An instrument whose path opens only for writing / only for reading (the other access fails
// with ERROR_ACCESS_DENIED).
InterfaceId attachInstrumentOpeningOnlyForWriting();
InterfaceId attachInstrumentOpeningOnlyForReading();
// An interface with the instrument's IDs and an instrument behind it, whose collection has
// reports of other lengths (report ID included): another collection of a composite instrument,
// or another device that borrows its IDs. The instrument's 65-byte requests do not fit it.
InterfaceId attachCollectionWithReports(std::uint16_t inputLength, std::uint16_t outputLength);
// An instrument that takes every request and never answers.
InterfaceId attachMuteInstrument();
// An instrument that answers everything but the sample read.
InterfaceId attachInstrumentMuteForSamples();
// An instrument whose n-th request gets no reply, so the read after it times out.
InterfaceId attachInstrumentWhoseNthReadTimesOut(int n);
// An instrument whose writes never complete.
InterfaceId attachStallingInstrument();
// Two instruments; the one attached second is enumerated first. Returns {enumerated first,
// enumerated second}; their serial numbers end in 2 and 1.
std::array<InterfaceId, 2> attachTwoInstrumentsSecondEnumeratedFirst();

// ---------------------------------------------------------------------------------------------
// The virtual clock

// Now, in virtual milliseconds since reset(). GetTickCount64 returns the same, unless the Windows
// timer is on.
Millis now();
// The Windows timer, until reset() (off by default): as Windows' default timer does, the tick
// count (GetTickCount64) moves in steps of 15.625 ms (it gives the time of the last step, in whole
// milliseconds: 0, 15, 31, 46, 62, ...), and every timed wait and Sleep ends at the first step at
// or after its time, so up to 15 ms late. Replies, write latencies and other processes keep the
// precise clock.
void useWindowsTimer(bool on);
bool windowsTimer();
// What GetTickCount64 would give now (not logged as a call).
Millis tickCountNow();
// Lets `ms` pass: replies due in that span are produced, writes complete, unplugs happen.
void advance(Millis ms);

// ---------------------------------------------------------------------------------------------
// Other processes and threads

// Another process holds the named mutex `name` (e.g. L"Global\\Orvane-30E9-002B")
// from now until the virtual clock reaches `until` (NEVER: for good), and then releases it or,
// with `dies`, ends holding it: the mutex is abandoned, and the next wait for it is told so
// (WAIT_ABANDONED) and owns it. The other process keeps a handle to the mutex for the rest of the
// world, unless it dies: its handle then goes with it, and when this process has none at that
// moment the mutex goes too (the next CreateMutexExW makes a new one, with no sign of the end).
// A wait for it meanwhile runs the clock until it is let go or the wait's time is up.
void holdMutexElsewhere(const Path& name, Millis until, bool dies = false);
// Another process's conversation writes `request` to the instrument behind `id` when the clock
// reaches `at` (at once if it has), on handles of its own that it has closed by the time a reply
// comes (it may have ended meanwhile). The instrument takes it and does `behaviour` with it, as
// for any request, though it is not one of this process's numbered requests (onRequest): its
// reply, or a read failure, goes to every read handle of this process open when it comes.
void requestElsewhere(InterfaceId id, const Report& request, Millis at, Behaviour behaviour);
// Another process has taken `name` for an object this process cannot open as its
// mutex (an event of that name: ERROR_INVALID_HANDLE; a mutex whose security shuts this user
// out: ERROR_ACCESS_DENIED): from now on every CreateMutexW and CreateMutexExW of it fails with
// `error`, until giveBackMutexName.
void takeMutexNameElsewhere(const Path& name, DWORD error);
// Another process made the mutex `name` (or will have, when this process has not
// opened it yet) under security that grants this process only the rights `granted`: an open that
// asks for any other right fails with ERROR_ACCESS_DENIED, as CreateMutexW, which asks for all of
// them, does. Handles keep the rights they were opened with: a wait needs SYNCHRONIZE, a release
// MUTEX_MODIFY_STATE, and either fails with ERROR_ACCESS_DENIED without it.
void limitMutexAccessElsewhere(const Path& name, DWORD granted);
// The other process closes what it made or took under `name` and lets go of it: the name opens
// as a mutex again with every right, and lives on only while this process has a handle to it.
void giveBackMutexName(const Path& name);
// From now until reset(), every WriteFile and ReadFile on a device by a thread that does not own
// the named mutex `name` records an OutsideTurn problem.
void guardTurn(const Path& name);

// The security a named mutex was to be made with, read from the descriptor the caller passed
// (its self-relative form, the one the product lays down) as the system reads it. SIDs are in
// their text form ("S-1-5-11").
struct AceSeen {
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
    std::string sid;
};
struct DescriptorSeen {
    bool given = false;    // the call passed security attributes that hold a descriptor
    std::string malformed; // what the system would refuse in it; empty when it is well formed
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    bool hasOwner = false; // an owner SID is given (none: the maker's default owner)
    bool hasGroup = false;
    bool nullDacl = false;     // a DACL present at offset 0: every right for everyone
    std::vector<AceSeen> sacl; // the ACEs in order (absent ACL: none)
    std::vector<AceSeen> dacl;
};
// Every CreateMutexW and CreateMutexExW since reset(), failed ones included, in order.
struct MutexOpen {
    Millis at;
    Path name;
    DWORD access; // every right, for CreateMutexW
    DWORD flags;
    DescriptorSeen security;
};
const std::vector<MutexOpen>& mutexOpens();

// Runs `change` while no service runs on another thread, so that a test may change the world
// (unplug an instrument, make it mute, ...) while host threads call. `change` must not call
// services itself.
void whileServicesWait(const std::function<void()>& change);

// ---------------------------------------------------------------------------------------------
// The call log and accounting

// Every service the world offers; `Service::HeapAlloc` is the native build's heapAlloc.
enum class Service {
    HidD_GetHidGuid,
    HidD_GetAttributes,
    SetupDiGetClassDevsW,
    SetupDiEnumDeviceInterfaces,
    SetupDiGetDeviceInterfaceDetailW,
    SetupDiDestroyDeviceInfoList,
    CreateFileW,
    WriteFile,
    ReadFile,
    CreateEventW,
    WaitForSingleObject,
    GetOverlappedResult,
    CancelIo,
    CloseHandle,
    GetLastError,
    SetLastError,
    Sleep,
    GetTickCount64,
    AcquireSRWLockExclusive,
    ReleaseSRWLockExclusive,
    CreateMutexW,
    CreateMutexExW,
    ReleaseMutex,
    // The capabilities: the product's search reads the report lengths of the instrument's
    // interfaces, and orvane-host's --probe those of every interface.
    HidD_GetPreparsedData,
    HidP_GetCaps,
    HidD_FreePreparsedData,
    // Called by orvane-host's --probe only (cross build), never by the product.
    QueryPerformanceCounter,
    QueryPerformanceFrequency,
    // The loader, through which the cross build takes hid.dll (cross build only).
    LoadLibraryExW,
    GetProcAddress,
    FreeLibrary,
    GetSystemDirectoryW,
    HeapAlloc,
};
// The service's Windows name ("CreateFileW"; "heapAlloc" for HeapAlloc).
const char* serviceName(Service service);
// Whether a call of the service can fail, and so can be made to (not GetLastError, SetLastError,
// Sleep, GetTickCount64, HidD_GetHidGuid, the SRW lock's two).
bool canFail(Service service);

// One platform call, as made. Only the fields that matter for its service are set; the others
// are zero.
struct Call {
    Service service;
    Millis at;            // virtual time when the call was made
    HANDLE handle;        // the handle acted on, or the one returned (CreateFileW, CreateEventW,
                          // SetupDiGetClassDevsW; INVALID_HANDLE_VALUE or null on failure)
    InterfaceId device;   // the interface it reached (CreateFileW, transfers, attributes), or -1
    DWORD access;         // CreateFileW, CreateMutexW (every right), CreateMutexExW
    DWORD flags;          // CreateFileW's, SetupDiGetClassDevsW's and CreateMutexExW's flags
    DWORD size;           // ReadFile, WriteFile, SetupDiGetDeviceInterfaceDetailW
    DWORD milliseconds;   // WaitForSingleObject, Sleep
    BOOL wait;            // GetOverlappedResult
    DWORD index;          // SetupDiEnumDeviceInterfaces' member index
    std::uint64_t result; // the return value, as an integer
    DWORD error;          // the last error the call left when it failed, else 0
    bool injected;        // the failure was injected
};
const std::vector<Call>& calls();
// The calls of one service, in order.
std::vector<Call> callsOf(Service service);
int countOf(Service service);
// Position in calls() of the first call of `service` at or after `from`, or -1.
int findCall(Service service, int from = 0);
// The call log as text, one call a line, for failure messages.
std::string callLogText();

// Open now: device handles (CreateFileW), events, device-information sets, mutex handles.
// Preparsed data (HidD_GetPreparsedData's, not yet freed) is counted apart: openPreparsedData.
int openFiles();
int openEvents();
int openDeviceSets();
int openMutexes();
// The handles a host call may not leave open: device handles, events, device sets, and mutex
// handles beyond the one on each named mutex that the process may keep from call to call (the
// product keeps its turn's).
int openHandles();
// Named mutexes this process has a handle on.
int mutexesKept();
// This process's open handles on the named mutex `name` (0 when it has none, or there is no such
// mutex): for telling the one handle a caller may keep on its turn's mutex from more.
int mutexHandlesOn(const Path& name);
// SRW locks and mutexes this process's threads hold now.
int locksHeld();
// Transfers that went pending and have not completed (their OVERLAPPED and buffer are still the
// stack's to write into).
int pendingTransfers();

struct Counters {
    int platformCalls;      // every call in calls() except heapAlloc
    int failableCalls;      // platform calls of services that can fail (the sweep's points)
    int injectedFailures;   // calls failed on purpose
    int heapAllocations;    // heapAlloc calls, failed ones included
    int heapReleases;       // heapFree calls with a non-null block
    int transfersPended;    // ReadFile/WriteFile that returned ERROR_IO_PENDING
    int transfersCancelled; // pending transfers that completed as cancelled
};
Counters counters();

// ---------------------------------------------------------------------------------------------
// Problems: what would go wrong on Windows, recorded instead of happening.

enum class ProblemKind {
    Hang,                     // a wait that could never end; the call returned failure instead
    EventClosedWhilePending,  // an event closed while a transfer that signals it was pending
    HandleClosedWhilePending, // a device handle closed while a transfer on it was pending
    LateCompletion,           // a transfer completed after its event was closed: Windows would
                              // have written into released memory (the sim did not)
    OverlappedReused,         // a transfer started on an OVERLAPPED still in use by a pending one
    BadHandle,                // a handle that is not open was passed to a service
    LockMisuse,  // a lock or mutex released by a thread that does not hold it, taken again by the
                 // thread that holds it (a deadlock: the call returned at once instead), or a
                 // mutex's last handle closed while this thread still owns it
    UnsafeLoad,  // hid.dll asked for in a way that lets the search path find it (a planted copy
                 // beside the host would be taken), or a module freed that was not handed out
    OutsideTurn, // a report written or read while the calling thread did not own the mutex named
                 // by guardTurn: another process's conversation could take its replies
};
struct Problem {
    ProblemKind kind;
    Millis at;
    std::string what;
};
const std::vector<Problem>& problems();
bool hangRecorded();
std::string problemsText();

// What a caller left behind: handles and events open, transfers pending, locks held, holds on
// hid.dll (cross build), problems recorded. Empty when there is none of these, so a test can check
// after every host call `EXPECT_EQ(sim::unsettled(), "")` and read what is wrong when it fails.
std::string unsettled();

// ---------------------------------------------------------------------------------------------
// The fault injector. Counts are from reset(), 1-based, and include calls failed on purpose.

// The k-th call of `service` fails with `error` in that service's own failure form (CreateFileW
// and SetupDiGetClassDevsW: INVALID_HANDLE_VALUE; CreateEventW: null; WaitForSingleObject:
// WAIT_FAILED; the others: FALSE), with GetLastError giving `error` (0: the service's usual
// error, see usualError). A failed call does nothing, except where Windows could not fail that
// way for a valid argument, so that a sweep measures the caller, not the injector: CloseHandle and
// SetupDiDestroyDeviceInfoList still release, CancelIo still cancels, ReleaseMutex by its owner
// still releases, and GetOverlappedResult with wait=TRUE still waits before it reports the
// failure.
void failCall(Service service, int k, DWORD error = 0);
// Every call of `service` from the k-th on fails.
void failCallsFrom(Service service, int k, DWORD error = 0);
// The k-th call that can fail (Counters::failableCalls, any service but heapAlloc) fails, with
// `error` or its service's usual error. For sweeps: run once, read failableCalls, then rerun with
// k = 1 .. that count.
void failPlatformCall(int k, DWORD error = 0);
// The k-th heapAlloc returns null (native build only: the DLL's malloc is not rebound).
void failHeapAlloc(int k);
// The error a failed call of `service` reports when none is given.
DWORD usualError(Service service);

// HID preparsed data handed out by HidD_GetPreparsedData and not yet freed.
int openPreparsedData();

#if defined(_WIN32)
// The loader (cross build). The simulated system holds one library, hid.dll, in its system folder
// SIMULATED_SYSTEM_FOLDER. LoadLibraryExW hands it out when asked for it from the system folder
// only: by name with LOAD_LIBRARY_SEARCH_SYSTEM32, or by its full path there. Asked for any other
// way it fails with ERROR_MOD_NOT_FOUND and records an UnsafeLoad problem; any other library is
// not found. GetProcAddress on it gives the stack's HID services, FreeLibrary lets go of one hold.
inline constexpr const WCHAR* SIMULATED_SYSTEM_FOLDER = L"C:\\windows\\system32";
// Holds on hid.dll not yet let go of (LoadLibraryExW minus FreeLibrary).
int librariesHeld();
// A Windows 7 without the update that brought LOAD_LIBRARY_SEARCH_SYSTEM32: the flag is refused
// with ERROR_INVALID_PARAMETER. Until reset().
void refuseSystemFolderFlag();
// The system folder GetSystemDirectoryW gives, and the one whose hid.dll the loader hands out by
// full path, instead of SIMULATED_SYSTEM_FOLDER (for folders whose length meets MAX_PATH). Until
// reset().
void setSystemFolder(const Path& folder);

// The Windows services the stack itself calls: its lock and its per-thread state. A module whose
// imports are rebound to the stack, and which links the stack, must keep these its own, or the
// stack would call itself (orvane-host --probe rebinds orvane-host's imports).
std::span<const char* const> ownServices();

// ---------------------------------------------------------------------------------------------
// The cross build's services by the name the DLL imports them under, for import rebinding.
struct ServiceAddress {
    const char* name; // "CreateFileW"
    void* address;    // sim_CreateFileW
};
std::span<const ServiceAddress> serviceTable();
#endif

} // namespace sim
