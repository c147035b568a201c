// What orvane-host knows about the DLL file it is told to load: where the path points, which
// architecture the file is built for, the version in its resource, and what a failed load means in
// words. Paths are UTF-16 from end to end, as Windows keeps them, so a folder named in any script
// works whatever the system's ANSI code page is.
#pragma once

#include <windows.h>

#include <cstddef>

// Room for any path Windows can open (32767 UTF-16 units and the NUL).
inline constexpr std::size_t DLL_PATH_SIZE = 32768;
// Room for any reason explainLoadFailure gives, the system's own message included.
inline constexpr std::size_t DLL_TEXT_SIZE = 1024;

// The file to load, as a full path. No --dll (`given` null): Orvane.dll in orvane-host.exe's own
// folder, the folder a host application's DLLs lie in. A given path, relative or not, is taken from
// the current folder, as any program takes a path it is given. Returns false when the result does
// not fit in `size` UTF-16 units.
bool resolveDllPath(const wchar_t* given, wchar_t* out, std::size_t size);

// Whether `path` (a full path, as resolveDllPath gives it) names a file a DLL can be loaded from,
// told apart before anything is loaded: no such file or folder, a folder, a file that cannot be
// looked at. Returns false with the reason in words (UTF-8, DLL_TEXT_SIZE bytes) in `why`.
// Otherwise `loadPath` (DLL_PATH_SIZE units) is the path to give LoadLibrary for exactly that
// file: a name without an extension gets a trailing dot, so that the system does not append
// ".dll" and load another file, or none.
bool checkDllFile(const wchar_t* path, wchar_t* loadPath, char* why);

// The architecture a PE file is built for, from its headers.
enum class Machine { Unreadable, NotWindows, X86, X64, Other };
Machine fileMachine(const wchar_t* path);
// This process's architecture: X86 for the 32-bit orvane-host, X64 for the 64-bit one.
Machine hostMachine();
// "32-bit" or "64-bit" (or "unknown").
const char* machineBits(Machine machine);

// A module's version from its version resource (its fixed file information), e.g. "1.0.0".
// Returns false, with `out` unchanged, when the module carries none or it is malformed. `module`
// may be loaded as a data file.
bool moduleVersion(HMODULE module, char* out, std::size_t size);

// Why LoadLibrary failed with `error` on `path`, in words (UTF-8): not found; found, but a DLL it
// needs is missing or lacks a function it imports; its DllMain refused; built for the other
// architecture, with the release's folder that holds the
// Orvane.dll this host needs; built for another processor; not a Windows DLL; a DLL of this
// architecture that the system cannot load (damaged: its headers or its length are wrong); or
// the system's own message, its inserts ("%1") never left unfilled. Writes DLL_TEXT_SIZE bytes at
// most, which every reason fits.
void explainLoadFailure(const wchar_t* path, DWORD error, char* out);

// The system's message for `error` in the user's language, as UTF-8 without its line end or final
// full stop, each insert ("%1") read as "the file"; "" when the system has none. `size` bytes.
void systemMessage(DWORD error, char* out, std::size_t size);

// `text` (UTF-16) as UTF-8, NUL-terminated in `out`; a character that does not fit is not begun.
void toUtf8(const wchar_t* text, char* out, std::size_t size);
