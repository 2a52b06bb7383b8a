// The file side of INI files on this platform: a file read whole (with
// whether a stat can tell every later change from the copy), written in
// place where that is as safe as a replacement, or replaced atomically.
#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "text.h"

// Largest INI file handled: far beyond any settings file (the longest
// values are 16383 characters), small enough to read whole on every call.
// A larger file cannot be read (CheckProfileFile says so, the reads give
// the defaults) and is never rewritten.
constexpr size_t kMaxIniFileSize = 4u << 20;

// A whole INI file in memory; data is NULL for a missing file.
struct IniFile {
    char* data;
    size_t size;
    int exists;
    struct stat st;
    int settled;  // 1 when any later change shows in a stat (IsSettledCopy)
    long fsType;  // the file system's type, for IsSettledCopy after a write
};

// The bytes of file, as the INI grammar reads them.
inline TextView IniFileText(const IniFile* file) { return TextView{file->data, file->size}; }

// Reads the file at the host path whole; settled is found only for a copy
// that may be kept (keep 1). Returns 1 (a missing file gives exists 0), or
// 0 with the last error set.
int LoadIniFile(const char* host, IniFile* file, int keep);

// 1 when the existing file at host may not be written. A file that may not
// be written stays as it is, even though replacing it through the directory
// would succeed: a read-only INI file is the administrator's way of
// freezing it. Without any write bit it counts as read-only for root too.
int IsFrozen(const char* host, const IniFile* old);

// 1 when the stat of an open file shows the very file that was read: same
// inode, length and times.
int SameFileAsRead(const struct stat* now, const struct stat* read);

// What a write of the file did, beside success (1) and failure (0, with
// the last error set and the file unchanged).
enum {
    INI_WRITE_REPLACE = -1,  // nothing written: the replacement must do it
    INI_WRITE_CHANGED = -2,  // nothing written: the file is no longer the one read; read it again
};

// Gives the new value of a key (value, n bytes, replacing old's bytes
// [at, at + n)) to the file in place when that is as safe as a
// replacement: the new file has the old one's length, and the bytes that
// differ lie in one sector. The counter's step (41 to 42) is such a change.
// Returns 1 when written, 0 on a failure with the last error set and the
// file unchanged, INI_WRITE_CHANGED for a file that changed (or went)
// since it was read, INI_WRITE_REPLACE when the replacement must do it:
// another length, a change across sectors, the value the file holds
// already, a directory whose rights the replacement would run into
// (read-only or sticky), or a path whose last component is a symbolic
// link. When written and after is not NULL, *after gets the file's status
// behind the write and *afterSettled whether it stands for old with the
// new value: the file read back holds just that, and a later change will
// show in a stat.
int OverwriteInPlace(const char* host, const IniFile* old, size_t at, const char* value, size_t n,
                     struct stat* after = nullptr, int* afterSettled = nullptr);

// Replaces the file at host (old as read, or missing) by the given pieces
// (head, insert, tail) through a temporary file in the same directory and
// a rename, keeping the old file's permissions and, where it may, its
// owner. The rename happens only under an exclusive lock of the file,
// just after the file was read again and found to be the very one old
// was read from, with the same bytes, and open for writing by no one (a
// file half written in place must not lose its other half); a missing
// file is created only while nothing has its name. A result past
// kMaxIniFileSize is refused (ERROR_NOT_ENOUGH_MEMORY): it could not be
// read. Returns 1, INI_WRITE_CHANGED when the file is not the one read,
// or 0 with the last error set; the file is unchanged unless 1.
int ReplaceIniFile(const char* host, const IniFile* old, const char* head, size_t headLen, const char* insert,
                   size_t insertLen, const char* tail, size_t tailLen);

// Writes through a symbolic link go to the file it names, so that the link
// stays: host (HOST_PATH_SIZE bytes) becomes the resolved path when there
// is one.
void ResolveLinks(char* host);

// Points of a write at which a test acts as another writer would: once the
// write has read the file (INI_HOOK_READ), and once its bytes are written in
// place, before the file's status behind them is taken (INI_HOOK_WRITTEN),
// and once a replacement has found the file unchanged under its lock, just
// before it puts the new file in its place (INI_HOOK_LOCKED).
enum { INI_HOOK_READ = 1, INI_HOOK_WRITTEN = 2, INI_HOOK_LOCKED = 3 };
typedef void (*IniWriteHook)(int point, const char* host);
void SetIniWriteHookForTesting(IniWriteHook hook);
void RunIniWriteHook(int point, const char* host);
