// The Windows directory and the mapping of Windows paths to host paths.
//
// The platform has a prefix directory, taken from the environment variable
// BRIMLY_PREFIX (./var when unset), the way an operating-system setting is
// set: never from the extension's own INI file. Drive C: is
// <prefix>/drive_c, drive D: <prefix>/drive_d and so on; the Windows
// directory is C:\windows.
//
// On Windows the drives are the machine's own and GetWindowsDirectoryA is
// the system's: without BRIMLY_PREFIX a path is used as it stands (with '/'
// written as '\'). With BRIMLY_PREFIX set (the tests do) the drive letters
// map below the prefix as described here, and a path that already lies
// below the prefix is used as it stands.
#pragma once

#include <cstddef>

#include "wintypes.h"

#ifndef _WIN32
// Copies "C:\windows" into lpBuffer. Returns its length, or the size needed
// (with the terminating zero) when uSize is too small, or 0 on failure.
UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);
#endif

// Maps a Windows path to the host path that every file operation uses:
// - a leading drive letter and colon (either case) becomes that drive's
//   directory below the prefix; a drive whose directory does not exist
//   fails like a missing drive (ERROR_PATH_NOT_FOUND);
// - a path rooted by a backslash without a drive lies on drive C:;
// - backslashes are separators;
// - a POSIX absolute path passes through unchanged, so an administrator can
//   write TargetDir=/srv/uploads; a relative path stays relative.
// Writes the host path into out (size bytes). Returns 1, or 0 when the path
// cannot be mapped or does not fit (last error set).
int MapWindowsPath(const char* windowsPath, char* out, size_t size);

// 1 when the Windows paths a and b name the same file as this system
// resolves and compares names, whether or not it exists: the same
// directory, with links, "." and ".." resolved (and short names on
// Windows), and the same last component, compared byte for byte here and
// without regard to case on Windows. 0 when either path cannot be mapped.
int IsSameFilePath(const char* a, const char* b);

// Writes the short (8.3) name that the system gave the existing file at
// windowsPath into name (size bytes): on Windows the last component that
// GetShortPathNameA gives, from the file's directory entry (the long name
// itself where the name is one already or the volume makes no short
// names). Returns 1; 0 on a system without short names, with nothing
// written; -1 when it cannot be read or does not fit (last error set).
int GetShortFileName(const char* windowsPath, char* name, size_t size);
