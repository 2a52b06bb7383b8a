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
#include "platform/posix/ini_text.h"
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

// 1 when text holds a line end, which would split the line written.
int HasLineEnd(const char* text) { return strpbrk(text, "\r\n") != nullptr; }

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

// Starts a batch of reads of this thread.
void BeginProfileBatch(void) {
    tBatch = 1;
    tBatchCopy = 0;
}

// Ends the batch; a copy kept only for it goes.
void EndProfileBatch(void) {
    tBatch = 0;
    tBatchCopy = 0;
    if (tIniCache.host != nullptr && !tIniCache.file.settled) DropIniCache();
}

// Whether the INI file at lpFileName can be read whole.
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

// Copies the value of key in section (or lpDefault) into lpReturnedString,
// cut to nSize - 1 characters. Returns the number of characters copied.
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
            value = file->data + m.valueStart;
            valueLen = m.valueEnd - m.valueStart;
            // A value in double quotes is given without them.
            if (valueLen >= 2 && value[0] == '"' && value[valueLen - 1] == '"') {
                ++value;
                valueLen -= 2;
            }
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
// the file's status behind the write. Returns 1 when written, 0 on a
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

// Sets key in section to lpString (a NULL string deletes the key, a NULL key
// the whole section), creating file, section and key as needed. TRUE, or
// FALSE with the last error set and the file unchanged.
BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName) {
    if (lpAppName == nullptr || lpFileName == nullptr || lpAppName[0] == '\0' || HasLineEnd(lpAppName) ||
        strchr(lpAppName, ']') != nullptr ||
        (lpKeyName != nullptr && (lpKeyName[0] == '\0' || HasLineEnd(lpKeyName) || strchr(lpKeyName, '=') != nullptr ||
                                  lpKeyName[0] == ';' || lpKeyName[0] == '[')) ||
        (lpString != nullptr && HasLineEnd(lpString))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char host[HOST_PATH_SIZE];
    if (lpKeyName != nullptr && lpString != nullptr && MapWindowsPathUnchecked(lpFileName, host, sizeof host) &&
        CheckCreateName(lpFileName)) {
        int written = WriteOverKeptCopy(host, lpAppName, lpKeyName, lpString);
        if (written >= 0) {
            if (written) SetLastError(ERROR_SUCCESS);
            return written ? TRUE : FALSE;
        }
    }
    // Read anew rather than from the kept copy: what is written must rest
    // on the file as it is now. Whatever happens, the next read reads anew.
    DropIniCache();
    IniFile file;
    // An existing file proves its drive's directory, and a path that names
    // the file itself needs no resolving for a write in place; in any other
    // case the path is mapped with its checks and resolved first.
    int resolved = 0;
    if (!MapWindowsPathUnchecked(lpFileName, host, sizeof host) || !LoadIniFile(host, &file, 0) || !file.exists) {
        if (!MapWindowsPath(lpFileName, host, sizeof host)) return FALSE;
        ResolveLinks(host);
        resolved = 1;
        if (lpKeyName != nullptr && lpString != nullptr && !CheckCreateName(lpFileName)) return FALSE;
        if (!LoadIniFile(host, &file, 0)) return FALSE;
    } else if (lpKeyName != nullptr && lpString != nullptr && !CheckCreateName(lpFileName)) {
        free(file.data);
        return FALSE;
    }
    IniMatch m;
    FindIniKey(IniFileText(&file), lpAppName, lpKeyName, &m);

    const char* eol = "\r\n";
    const void* firstLf = file.size ? memchr(file.data, '\n', file.size) : nullptr;
    if (firstLf != nullptr && (firstLf == file.data || static_cast<const char*>(firstLf)[-1] != '\r')) eol = "\n";

    // The new file is file[0, cut) + insert + file[resume, size).
    size_t cut = file.size, resume = file.size;
    size_t insertSize = strlen(lpAppName) + (lpKeyName ? strlen(lpKeyName) : 0) + (lpString ? strlen(lpString) : 0) + 16;
    char* insert = static_cast<char*>(malloc(insertSize));
    if (insert == nullptr) {
        free(file.data);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    insert[0] = '\0';
    int change = 1;
    if (lpKeyName == nullptr) {
        change = m.sectionFound;
        cut = m.sectionStart;
        resume = m.sectionEnd;
    } else if (lpString == nullptr) {
        change = m.keyFound;
        cut = m.keyLineStart;
        resume = m.keyLineEnd;
    } else if (m.keyFound) {
        cut = m.valueStart;
        resume = m.valueEnd;
        TextCopy(insert, insertSize, lpString);
    } else {
        cut = resume = m.sectionFound ? m.lastContentEnd : file.size;
        if (cut > 0 && file.data[cut - 1] != '\n') TextAppend(insert, insertSize, eol);
        if (!m.sectionFound) TextAppendFormat(insert, insertSize, "[%s]%s", lpAppName, eol);
        TextAppendFormat(insert, insertSize, "%s=%s%s", lpKeyName, lpString, eol);
    }
    BOOL ok = TRUE;
    size_t insertLen = strlen(insert);
    int inPlace = -1;
    if (change && lpKeyName != nullptr && lpString != nullptr && m.keyFound && insertLen == resume - cut) {
        if (IsFrozen(host, &file)) {
            SetLastError(ERROR_ACCESS_DENIED);
            inPlace = 0;
        } else {
            inPlace = OverwriteInPlace(host, &file, cut, insert, insertLen);
        }
    }
    if (inPlace >= 0) {
        ok = inPlace ? TRUE : FALSE;
    } else if (change) {
        if (!resolved) ResolveLinks(host);
        const char* data = file.data ? file.data : "";
        ok = ReplaceIniFile(host, &file, data, cut, insert, insertLen, data + resume, file.size - resume) ? TRUE
                                                                                                           : FALSE;
    }
    // Every thread's copy is older than this write now.
    gIniWrites.fetch_add(1);
    if (ok) SetLastError(ERROR_SUCCESS);
    free(insert);
    free(file.data);
    return ok;
}
