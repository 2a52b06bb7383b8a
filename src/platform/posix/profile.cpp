// INI files through the Windows profile calls: read whole (kept per thread
// while a stat shows the file unchanged and can tell), replaced atomically
// on write (a value of the same length in place).
#include "platform/profile.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/lasterror.h"
#include "platform/paths.h"
#include "platform/posix/host_path.h"
#include "platform/posix/ini_file.h"
#include "platform/common/ini_text.h"
#include "text.h"

namespace {

// Counts the writes of this process: every thread's copy read before the
// last write ended is stale, whatever a stat shows.
std::atomic<uint64_t> gIniWrites{0};

// The last INI file this thread read, so that the dozen reads of one
// request (and those of the next) read it once: a read uses the copy only
// when it was settled as it was read (IsSettledCopy), no write of this
// process has ended since, and one stat of the path shows the same file
// with the same length and times as when it was read. So any edit,
// replacement or removal is seen by the next read.
struct IniCache {
    char* host;  // the path it was read from, NULL when nothing is kept
    IniFile file;
    uint64_t writes;  // gIniWrites before the read began
    ~IniCache() {
        free(host);
        free(file.data);
    }
};
thread_local IniCache tIniCache;

// A batch of reads (BeginProfileBatch): while tBatch is 1, the copy that
// tBatchCopy marks as checked or read within the batch answers every read
// of its path without a stat, settled or not, as one read of the whole
// file would.
thread_local int tBatch = 0;
thread_local int tBatchCopy = 0;

void DropIniCache(void) {
    free(tIniCache.host);
    free(tIniCache.file.data);
    tIniCache.host = nullptr;
    memset(&tIniCache.file, 0, sizeof tIniCache.file);
    tBatchCopy = 0;
}

// Keeps file (which exists) as the copy of host, read when gIniWrites was
// writes, taking its data. A copy that is not settled is kept only for the
// batch that reads it.
void KeepIniFile(const char* host, IniFile* file, uint64_t writes) {
    if (!file->settled && !tBatch) return;
    size_t n = strlen(host) + 1;
    char* copy = static_cast<char*>(malloc(n));
    if (copy == nullptr) return;  // not kept: the caller frees the data
    memcpy(copy, host, n);
    tIniCache.host = copy;
    tIniCache.file = *file;
    tIniCache.writes = writes;
    tBatchCopy = tBatch;
    memset(file, 0, sizeof *file);
}

}  // namespace

// Gives the INI file at windowsPath in *file: the kept copy when it may be
// trusted, else loaded (read anew, and kept when it is settled). Returns
// PROFILE_FILE_READABLE, PROFILE_FILE_MISSING, or PROFILE_FILE_UNREADABLE
// with the last error set. The caller frees loaded->data.
static int ObtainIniFile(const char* windowsPath, IniFile* loaded, const IniFile** file) {
    char host[HOST_PATH_SIZE];
    struct stat st;
    memset(loaded, 0, sizeof *loaded);
    *file = loaded;
    // The stat that checks the kept copy also proves that the drive's
    // directory exists; when it fails, the checked mapping and the read
    // give the answer as for any missing file.
    int mapped = MapWindowsPathUnchecked(windowsPath, host, sizeof host);
    if (mapped && tBatch && tBatchCopy && tIniCache.host != nullptr && strcmp(tIniCache.host, host) == 0) {
        *file = &tIniCache.file;
        return PROFILE_FILE_READABLE;
    }
    if (mapped && stat(host, &st) == 0) {
        if (tIniCache.host != nullptr && tIniCache.file.settled && tIniCache.writes == gIniWrites.load() &&
            SameFileAsRead(&st, &tIniCache.file.st) && strcmp(tIniCache.host, host) == 0) {
            *file = &tIniCache.file;
            tBatchCopy = tBatch;
            return PROFILE_FILE_READABLE;
        }
        DropIniCache();
        uint64_t writes = gIniWrites.load();
        if (!LoadIniFile(host, loaded, 1)) return PROFILE_FILE_UNREADABLE;
        if (!loaded->exists) return PROFILE_FILE_MISSING;
        KeepIniFile(host, loaded, writes);
        if (tIniCache.host != nullptr) *file = &tIniCache.file;
        return PROFILE_FILE_READABLE;
    }
    if (!MapWindowsPath(windowsPath, host, sizeof host)) return PROFILE_FILE_MISSING;
    if (!LoadIniFile(host, loaded, 0)) {
        // A path through a file, as for a missing directory: no such file.
        return GetLastError() == ERROR_PATH_NOT_FOUND ? PROFILE_FILE_MISSING : PROFILE_FILE_UNREADABLE;
    }
    return loaded->exists ? PROFILE_FILE_READABLE : PROFILE_FILE_MISSING;
}

void BeginProfileBatch(void) {
    tBatch = 1;
    tBatchCopy = 0;
}

// A copy kept only for the batch goes with it.
void EndProfileBatch(void) {
    tBatch = 0;
    tBatchCopy = 0;
    if (tIniCache.host != nullptr && !tIniCache.file.settled) DropIniCache();
}

int CheckProfileFile(LPCSTR lpFileName) {
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return PROFILE_FILE_UNREADABLE;
    }
    IniFile loaded;
    const IniFile* file;
    int state = ObtainIniFile(lpFileName, &loaded, &file);
    free(loaded.data);
    return state;
}

DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                               DWORD nSize, LPCSTR lpFileName) {
    if (lpReturnedString == nullptr || nSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    lpReturnedString[0] = '\0';
    if (lpAppName == nullptr || lpKeyName == nullptr || lpFileName == nullptr) {
        // Listing section or key names is not offered.
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* value = lpDefault ? lpDefault : "";
    size_t valueLen = strlen(value);
    IniFile loaded;
    const IniFile* file = nullptr;
    int found = 0;
    int have = ObtainIniFile(lpFileName, &loaded, &file) == PROFILE_FILE_READABLE;
    if (have) {
        IniMatch m;
        FindIniKey(IniFileText(file), lpAppName, lpKeyName, &m);
        if (m.keyFound) {
            found = 1;
            TextView stored = IniKeyValue(IniFileText(file), &m);
            value = stored.ptr;
            valueLen = stored.len;
        }
    }
    TextCopyBytes(lpReturnedString, nSize, value, valueLen);
    DWORD copied = static_cast<DWORD>(strlen(lpReturnedString));
    free(loaded.data);
    SetLastError(found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    return copied;
}

// Writes the new value of an existing key over the old one in the file at
// host, starting from this thread's copy when it may be trusted: the write
// in place checks that the open file is the one the copy was read from, so
// the file need not be read again. The copy then holds the new value and
// the file's status behind the write, when the file read back holds just
// that; else it goes, since someone else's edit may be in that status.
// Returns 1 when written, 0 on a
// failure (last error set, file unchanged), -1 when the general way must
// do it: no trusted copy, a missing key, a new length, a file without
// write bits or one that changed since the copy was read, and every case
// OverwriteInPlace leaves to the replacement.
static int WriteOverKeptCopy(const char* host, LPCSTR section, LPCSTR key, LPCSTR value) {
    IniFile* copy = &tIniCache.file;
    if (tIniCache.host == nullptr || !copy->settled || tIniCache.writes != gIniWrites.load() ||
        strcmp(tIniCache.host, host) != 0 || (copy->st.st_mode & 0222) == 0) {
        return -1;
    }
    IniMatch m;
    FindIniKey(IniFileText(copy), section, key, &m);
    size_t n = strlen(value);
    if (!m.keyFound || m.valueEnd - m.valueStart != n) return -1;
    struct stat after;
    int settled = 0;
    // A file that may not be written fails the open in there, and the
    // general way tells why.
    int written = OverwriteInPlace(host, copy, m.valueStart, value, n, &after, &settled);
    if (written < 0) return -1;
    uint64_t mine = gIniWrites.fetch_add(1) + 1;
    if (written == 0 || !settled) {
        DropIniCache();
        return written;
    }
    memcpy(copy->data + m.valueStart, value, n);
    copy->st = after;
    tIniCache.writes = mine;
    return 1;
}

// Reads the file at lpFileName anew for a write, rather than from the kept
// copy: what is written must rest on the file as it is now. An existing
// file proves its drive's directory, and a path that names the file itself
// needs no resolving for a write in place; in any other case the path is
// mapped with its checks and its links resolved (*resolved 1). host
// (HOST_PATH_SIZE bytes) gets the path to write. Returns 1, or 0 with the
// last error set; the caller frees file->data either way.
static int LoadForWrite(LPCSTR lpFileName, int setsValue, char* host, IniFile* file, int* resolved) {
    *resolved = 0;
    if (MapWindowsPathUnchecked(lpFileName, host, HOST_PATH_SIZE) && LoadIniFile(host, file, 0) && file->exists) {
        RunIniWriteHook(INI_HOOK_READ, host);
        return !setsValue || CheckCreateName(lpFileName);
    }
    if (!MapWindowsPath(lpFileName, host, HOST_PATH_SIZE)) return 0;
    ResolveLinks(host);
    *resolved = 1;
    if (setsValue && !CheckCreateName(lpFileName)) return 0;
    int ok = LoadIniFile(host, file, 0);
    if (ok) RunIniWriteHook(INI_HOOK_READ, host);
    return ok;
}

// Writes the edit of file (read from host) that PlanIniEdit makes: in place
// when it replaces a value by one of its length and the file may be
// written, else through a replacement, which resolves host's links first
// unless they are resolved. Returns 1; INI_WRITE_CHANGED, with nothing
// written, when the file is no longer the one read (the edit must be
// planned again on the file as it is now); or 0 with the last error set and
// the file unchanged.
static int WriteIniEdit(char* host, IniFile* file, int resolved, LPCSTR section, LPCSTR key, LPCSTR value) {
    size_t insertSize = strlen(section) + (key ? strlen(key) : 0) + (value ? strlen(value) : 0) + INI_INSERT_EXTRA;
    char* insert = static_cast<char*>(malloc(insertSize));
    TextAccum acc;
    IniEdit edit;
    int ok = 1;
    int inPlace = -1;

    if (insert == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    TextAccumStart(&acc, insert, insertSize);
    PlanIniEdit(IniFileText(file), section, key, value, &edit, &acc);
    if (edit.replacesValue && acc.len == edit.resume - edit.cut) {
        if (IsFrozen(host, file)) {
            SetLastError(ERROR_ACCESS_DENIED);
            inPlace = 0;
        } else {
            inPlace = OverwriteInPlace(host, file, edit.cut, insert, acc.len);
        }
    }
    if (inPlace >= 0 || inPlace == INI_WRITE_CHANGED) {
        ok = inPlace;
    } else if (edit.change) {
        if (!resolved) ResolveLinks(host);
        const char* data = file->data ? file->data : "";
        ok = ReplaceIniFile(host, file, data, edit.cut, insert, acc.len, data + edit.resume, file->size - edit.resume);
    }
    free(insert);
    return ok;
}

// Attempts of a write whose file changes under it each time, before it
// gives up with ERROR_SHARING_VIOLATION, the file unchanged.
#define INI_WRITE_ATTEMPTS 8

// The one way out releases the file's copy; every write that was tried
// makes every thread's copy older than the file. A write rests on the file
// as it is when it writes: one that finds the file changed since its read
// reads it again and plans the edit anew, so that it never writes back
// what someone else's write has replaced.
BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName) {
    char host[HOST_PATH_SIZE];
    IniFile file;
    int setsValue = lpKeyName != nullptr && lpString != nullptr;
    int resolved = 0;
    int written = -1;  // 1 written, 0 failed, -1 not tried yet

    memset(&file, 0, sizeof file);
    if (lpAppName == nullptr || lpFileName == nullptr || !IsIniName(lpAppName, 1) ||
        (lpKeyName != nullptr && !IsIniName(lpKeyName, 0)) ||
        (lpString != nullptr && strpbrk(lpString, "\r\n") != nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        written = 0;
    }
    if (written < 0 && setsValue && MapWindowsPathUnchecked(lpFileName, host, sizeof host) &&
        CheckCreateName(lpFileName)) {
        written = WriteOverKeptCopy(host, lpAppName, lpKeyName, lpString);
    }
    if (written < 0) DropIniCache();
    for (int attempt = 0; written < 0 && attempt < INI_WRITE_ATTEMPTS; ++attempt) {
        free(file.data);
        memset(&file, 0, sizeof file);
        if (!LoadForWrite(lpFileName, setsValue, host, &file, &resolved)) {
            written = 0;
        } else {
            written = WriteIniEdit(host, &file, resolved, lpAppName, lpKeyName, lpString);
            gIniWrites.fetch_add(1);
        }
    }
    if (written < 0) {
        SetLastError(ERROR_SHARING_VIOLATION);
        written = 0;
    }
    free(file.data);
    if (written) SetLastError(ERROR_SUCCESS);
    return written ? TRUE : FALSE;
}
