// Buffered files named by Windows paths, the C runtime's FILE underneath.
//
// Every file operation of the extension goes through these calls, so every
// path passes through MapWindowsPath. On failure each sets the last error.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/common/create_name.h"
#include "platform/common/store_name.h"
#include "wintypes.h"

// Opens like fopen with the modes "r", "rb", "w", "wb", "a", "ab", "r+b",
// "w+b", plus "x" (as in "w+bx") for an exclusive create that neither
// truncates nor follows an existing file or symbolic link. A mode that
// creates a file refuses a last path component that CheckCreateName
// refuses (ERROR_INVALID_NAME): what a Windows file system refuses, alters
// or opens as a device. "t" is accepted and means text mode (the same as raw on
// this platform). Returns NULL on failure.
FILE* FileOpen(const char* path, const char* mode);

// 1 when FileOpen(path, "rb") would give a file: it is opened and closed
// again at once. 0 otherwise; the last error is not promised then, so a
// missing file costs one system call.
int FileOpensForReading(const char* path);

// Closes a file opened by FileOpen; a NULL file is no error. Returns 0 or EOF.
int FileClose(FILE* file);

// Writes n bytes to file (buffered). Returns 1 when all of them were taken,
// or 0 with the last error set (ERROR_DISK_FULL for a full disk). A write
// that fails may have taken some bytes; the file is no longer whole.
int FileWrite(FILE* file, const void* bytes, size_t n);

// Hands what file buffers to the system. Returns 1, or 0 with the last
// error set: a write the buffer held has failed.
int FileFlush(FILE* file);

// Writes n bytes to file at offset, after what it buffers and past its
// buffer, without changing its position: handed to the system when it
// returns. Returns 1, or 0 with the last error set as FileWrite does.
// FailFileWriteForTesting counts it as one call.
int FileWriteAt(FILE* file, int64_t offset, const void* bytes, size_t n);

// For tests: the count-th FileWrite, FileWriteAt or FileFlush call from now (1: the
// next) fails with error without writing anything, as on a disk full for a
// moment; the calls before and after it work. 0 disarms.
void FailFileWriteForTesting(int count, DWORD error);

// Opens the file at path for reading and writing raw bytes, creating it
// when it is missing, and holds it exclusively against every other
// FileOpenLocked of it, by this process or another, until
// FileCloseAndDelete: an advisory lock on the file itself here, a handle
// that shares nothing on Windows. It waits while another holds the file
// (on Windows at most two minutes, then ERROR_SHARING_VIOLATION), then
// empties it. A file that was deleted while waiting, or between its open
// and its lock (by another host on a shared file system too), is opened
// anew, so that the holder always holds the file that path names; here a
// path that is a symbolic link is refused. NULL on failure, with the last
// error set.
FILE* FileOpenLocked(const char* path);

// The file that holds an upload's body while locked (from FileOpenLocked
// on path) holds the spool file's name: on Linux a file in path's
// directory that has no name (O_TMPFILE, else created under a temporary
// name of its own and unlinked at once), so that no byte of the body
// outlives the process, whatever ends it, and the spool file itself stays
// empty; on Windows locked itself, which the system deletes when the last
// handle goes, also when the process is killed. Open for reading and
// writing at offset 0. The caller closes it before locked (unless it is
// locked). NULL on failure, with the last error set.
FILE* FileOpenSpoolBody(FILE* locked, const char* path);

// The web server's file of the body at handle, opened anew for reading and
// writing at offset 0, so that its position and its close are the caller's
// and the server's handle stays as it was; nothing is named or copied.
// NULL (last error set) where there is none: not a regular file, or a
// system whose server hands over no such file (Windows).
FILE* FileOpenServerFile(intptr_t handle);

// Deletes the file at path, which file (from FileOpenLocked on path)
// holds, and closes file; so the next holder finds a new file. Returns 0,
// or EOF when the close failed.
int FileCloseAndDelete(FILE* file, const char* path);

// Deletes the file at path unless a FileOpenLocked holds it. TRUE when it
// was deleted; FALSE with the last error set otherwise (a held file:
// ERROR_SHARING_VIOLATION).
BOOL DeleteUnlockedFile(const char* path);

// Creates the file that FilePublish will name path, so that path names a
// file only once it is complete: open for reading and writing raw bytes,
// under no name where the system offers that (Linux), else under a
// temporary name in path's directory that is this store's alone (see
// platform/common/store_name.h), created exclusively and held until the
// file is published or discarded, so that no other store, process or host
// ever writes into it and RemoveStaleStoreFiles leaves it alone. Writes
// that name's Windows path into temporary (temporarySize bytes; empty for
// an unnamed file), which the caller passes on to FilePublish or
// FileDiscard. path must pass CheckCreateName. NULL on failure, with the
// last error set (ERROR_FILENAME_EXCED_RANGE when the temporary path does
// not fit).
FILE* FileCreateUnnamed(const char* path, char* temporary, size_t temporarySize);

// The same as FileCreateUnnamed where the file system offers files with
// no name at all (O_TMPFILE), its temporary name empty; where it offers
// none (Windows, exFAT, vfat) NULL with ERROR_NOT_SUPPORTED, nothing made.
// For a file made ahead of need, whose only cost must be where it helps.
FILE* FileCreateNameless(const char* path);

// Gives file (from FileCreateUnnamed with the same path and temporary)
// the name path and closes it; its temporary name is gone then. An
// existing file or link at path is never replaced: then, as on any
// failure, the file is discarded and 0 returned with the last error set
// (ERROR_FILE_EXISTS). Returns 1 when path names the file. Only on a file
// system that offers neither a move that never replaces nor hard links
// (none that Linux or Windows mounts natively) are the bytes copied into
// a file created exclusively at path, so that a crash during that copy
// leaves part of the file there.
int FilePublish(FILE* file, const char* path, const char* temporary);

// Closes file (from FileCreateUnnamed) without naming it: its bytes and
// its temporary name are gone.
void FileDiscard(FILE* file, const char* temporary);

// Removes from directory the temporary files of stores that ended without
// publishing or discarding them (a crash), by the names that stores make
// (IsMadeStoreFileName), when no store holds them now;
// a file is never written or followed through such a name, so a stored
// file that one of them was a second name of keeps its bytes. Returns how
// many were removed, or -1 (last error set) when the directory cannot be
// read.
int RemoveStaleStoreFiles(const char* directory);

#ifndef _WIN32
// For tests: the ways FileCreateUnnamed and FilePublish take, as on file
// systems that lack what this one offers.
enum {
    STORE_AS_SYSTEM,   // an unnamed file where the file system offers it
    STORE_NAMED,       // a temporary name, published by a move that never replaces
    STORE_NAMED_LINK,  // the same, published by a link, as where that move is missing
    STORE_NAMED_COPY,  // the same, copied into an exclusive create, as where links are missing too
};
void UseNamedStoreFilesForTesting(int way);

// For tests: the next open (LOCKED_OPEN_AT_OPEN) or lock
// (LOCKED_OPEN_AT_LOCK) of FileOpenLocked or DeleteUnlockedFile fails with
// the system error (an errno value) once, as when another host deletes the
// file on a shared file system between the lookup of its name and the
// call; 0 disarms.
enum { LOCKED_OPEN_AT_OPEN, LOCKED_OPEN_AT_LOCK };
void FailLockedOpenForTesting(int point, int error);
#endif

// The position of an open file as a 64-bit offset, or -1 with the last
// error set.
int64_t FileTell(FILE* file);

// Positions an open file (whence: SEEK_SET, SEEK_CUR, SEEK_END). Returns 0,
// or -1 with the last error set.
int FileSeek(FILE* file, int64_t offset, int whence);

// Flushes an open file and cuts (or extends) it to length bytes, keeping
// its position. Returns 1, or 0 with the last error set.
int FileTruncate(FILE* file, int64_t length);

// Copies length bytes of from, starting at fromOffset, to the current end of
// to, through large buffers or the kernel's copy where the file systems
// offer it. Both files must have been opened by FileOpen. Neither file's
// position changes. Returns the number of bytes copied: fewer than length
// when from ends first or a write fails (last error set, ERROR_DISK_FULL
// for a full disk).
int64_t FileCopyRange(FILE* from, int64_t fromOffset, FILE* to, int64_t length);

// Reads up to size bytes of file at offset without changing its position,
// after handing the file what it buffers for writing. Returns the number
// of bytes read, fewer than size only at the end of the file (0 there), or
// -1 with the last error set.
int64_t FileReadAt(FILE* file, int64_t offset, void* buffer, size_t size);

// Appends n bytes to the file at path in text mode, creating it when it is
// missing: opened, written and closed within the call, so that the bytes
// are handed to the file system when it returns and no handle is kept.
// Returns 1, or 0 with the last error set (nothing written when the file
// cannot be opened).
int FileAppendBytes(const char* path, const void* bytes, size_t n);

#ifndef _WIN32
// Deletes a file. Returns TRUE on success.
BOOL DeleteFileA(LPCSTR lpFileName);
#else
// The system's DeleteFileA on the mapped path.
BOOL WINAPI PlatformDeleteFileA(LPCSTR lpFileName);
#define DeleteFileA PlatformDeleteFileA
#endif
