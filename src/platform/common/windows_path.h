// The grammar of a Windows path, read once for both platforms: what kind
// of path it is, its drive, its last component, and where it lies below a
// directory that stands for the drives.
#pragma once

#include <cstddef>

#include "text.h"
#include "wintypes.h"

// The kinds of Windows path.
enum {
    WINDOWS_PATH_RELATIVE,  // "x\y": from the working directory
    WINDOWS_PATH_DRIVE,     // "c:\x", or "c:x" from the drive's current directory
    WINDOWS_PATH_ROOTED,    // "\x": from the root of the current drive
    WINDOWS_PATH_NETWORK,   // "\\server\share": on no drive
};

// A Windows path taken apart, as views into the caller's text.
struct WindowsPath {
    int kind;       // one of WINDOWS_PATH_
    char drive;     // DRIVE: its letter in lower case; ROOTED: 'c'; otherwise 0
    TextView rest;  // DRIVE: what follows the colon; otherwise the whole path
};

// 1 when c is an ASCII letter, as a drive is named.
inline int IsDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// 1 when c separates the components of a Windows path: a backslash or a slash.
inline int IsPathSeparator(char c) { return c == '\\' || c == '/'; }

// 1 when path begins with a drive letter and its colon.
inline int HasDriveLetter(const char* path) { return IsDriveLetter(path[0]) && path[1] == ':'; }

// Takes path apart; either separator counts. Two separators at the start
// make a network path, one a rooted path; the current drive of a rooted
// path is C:, the drive of the Windows directory.
WindowsPath ParseWindowsPath(const char* path);

// The last component of path: what follows a leading drive and its colon,
// and after that the last backslash or slash. Empty for a path ending with
// a separator.
TextView WindowsFileName(const char* path);

// Writes the path the file calls use for windowsPath into out (size bytes),
// every separator written as separator. With prefix NULL the path is used
// as it stands. Otherwise prefix stands for the drives: a path with a
// drive, or a rooted one (drive C:), lies in <prefix><separator>drive_<letter>,
// which must pass driveExists (when that is not NULL); "c:x" lies in that
// directory's root; a relative path stays relative. Returns 0 (done), or
// the error that a caller sets as the last error, out then empty:
// ERROR_PATH_NOT_FOUND for an empty path, a network path or a drive whose
// directory is missing, ERROR_FILENAME_EXCED_RANGE for a path that does
// not fit.
DWORD MapWindowsPathBelow(const char* windowsPath, const char* prefix, char separator,
                          int (*driveExists)(const char* directory), char* out, size_t size);
