// Starting programs and recognising executable files.
#pragma once

#include <cstddef>

#include "wintypes.h"

// WinExec's results up to this one are failures; a larger one means the
// program was started.
#define WINEXEC_LAST_FAILURE 31

#ifndef _WIN32
#define SW_MINIMIZE 6

// Kinds of executable that GetBinaryTypeA reports.
#define SCS_32BIT_BINARY 0
#define SCS_DOS_BINARY 1
#define SCS_WOW_BINARY 2
#define SCS_PIF_BINARY 3
#define SCS_POSIX_BINARY 4
#define SCS_OS216_BINARY 5
#define SCS_64BIT_BINARY 6

// Starts the command line as a new process and returns at once, never
// waiting for it. The line is split into a program and its arguments by the
// Windows command-line rules (double quotes group, backslashes before a
// quote escape it); each argument that is a Windows path with a drive (a
// letter, a colon and a backslash or slash) is mapped to its host path,
// every other argument is passed on byte for byte; the program is looked
// up on PATH unless it names a directory; no shell is involved. The process
// is detached: it is not a child of the caller and leaves no zombie.
// uCmdShow has no meaning here. Returns a value above WINEXEC_LAST_FAILURE
// when the program was started, 0 when it could not be (last error set).
UINT WinExec(LPCSTR lpCmdLine, UINT uCmdShow);

// WinExec for a command line that hands over the file at the Windows path
// lpFilePath (NULL or empty: none): where an argument holds that path, the
// path in it is mapped to its host path too, whatever form it has.
UINT WinExecWithFile(LPCSTR lpCmdLine, UINT uCmdShow, LPCSTR lpFilePath);

// The program that WinExecWithFile would start for lpCmdLine, looked up the
// same way, without starting it: its host path goes into out (size bytes).
// Returns 1, or 0 when the line names no runnable program or the path does
// not fit (last error set).
int FindCommandProgram(LPCSTR lpCmdLine, LPCSTR lpFilePath, char* out, size_t size);

// TRUE when the file at the Windows path lpApplicationName begins like an
// executable program: an MZ header (SCS_DOS_BINARY, or SCS_32BIT_BINARY /
// SCS_64BIT_BINARY behind a PE header), an ELF header (SCS_32BIT_BINARY or
// SCS_64BIT_BINARY by its class) or "#!" (SCS_POSIX_BINARY). FALSE for any
// other or unreadable file.
BOOL GetBinaryTypeA(LPCSTR lpApplicationName, LPDWORD lpBinaryType);
#else
// WinExec is the system's own: the command line goes to the new process as
// it stands, and the program parses it. GetBinaryTypeA is the system's on
// the mapped path: Windows programs (MZ, PE) count, other files do not.
BOOL WINAPI PlatformGetBinaryTypeA(LPCSTR lpApplicationName, LPDWORD lpBinaryType);
#define GetBinaryTypeA PlatformGetBinaryTypeA

// The program reads the path as written: WinExec.
inline UINT WinExecWithFile(LPCSTR lpCmdLine, UINT uCmdShow, LPCSTR lpFilePath) {
    (void)lpFilePath;
    return WinExec(lpCmdLine, uCmdShow);
}
#endif
