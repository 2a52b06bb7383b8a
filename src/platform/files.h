// Buffered files named by Windows paths, the C runtime's FILE underneath.
//
// Every file operation of the extension goes through these calls, so every
// path passes through MapWindowsPath. On failure each sets the last error.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/common/create_name.h"
#include "wintypes.h"

// Opens like fopen with the modes "r", "rb", "w", "wb", "a", "ab", "r+b",
// "w+b", plus "x" (as in "w+bx") for an exclusive create that neither
// truncates nor follows an existing file or symbolic link. A mode that
// creates a file refuses a last path component that CheckCreateName
// refuses (ERROR_INVALID_NAME): what a Windows file system refuses, alters
// or opens as a device. "t" is accepted and means text mode (the same as raw on
// this platform). Returns NULL on failure.
FILE* FileOpen(const char* path, const char* mode);

// Closes a file opened by FileOpen; a NULL file is no error. Returns 0 or EOF.
int FileClose(FILE* file);

// The position of an open file as a 64-bit offset, or -1.
int64_t FileTell(FILE* file);

// Positions an open file (whence: SEEK_SET, SEEK_CUR, SEEK_END). Returns 0 or -1.
int FileSeek(FILE* file, int64_t offset, int whence);

// Flushes an open file and cuts (or extends) it to length bytes. Returns 1 or 0.
int FileTruncate(FILE* file, int64_t length);

// Copies length bytes of from, starting at fromOffset, to the current end of
// to, through large buffers or the kernel's copy where the file systems
// offer it. Both files must have been opened by FileOpen. Afterwards from
// is positioned behind the last byte copied and to at its new end. Returns
// the number of bytes copied: fewer than length when from ends first or a
// write fails (last error set, ERROR_DISK_FULL for a full disk).
int64_t FileCopyRange(FILE* from, int64_t fromOffset, FILE* to, int64_t length);

#ifndef _WIN32
// Deletes a file. Returns TRUE on success.
BOOL DeleteFileA(LPCSTR lpFileName);
#else
// The system's DeleteFileA on the mapped path.
BOOL WINAPI PlatformDeleteFileA(LPCSTR lpFileName);
#define DeleteFileA PlatformDeleteFileA
#endif
