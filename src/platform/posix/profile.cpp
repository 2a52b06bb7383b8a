// INI files through the Windows profile calls: read whole (kept per thread
// while a stat shows the file unchanged and can tell), replaced atomically
// on write (a value of the same length in place).
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/lasterror.h"
#include "platform/paths.h"
#include "platform/posix/host_path.h"
#include "text.h"

namespace {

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

// One line as offsets into the file: content without its line end, and
// the offset just behind the line end.
struct IniLine {
    size_t start;
    size_t contentEnd;
    size_t end;
};

// Where a section and a key lie in the file.
struct IniMatch {
    int sectionFound;
    size_t sectionStart;    // start of the section's header line
    size_t sectionEnd;      // start of the next header line, or the file's end
    size_t lastContentEnd;  // behind the section's last non-blank line
    int keyFound;
    size_t keyLineStart;
    size_t keyLineEnd;
    size_t valueStart;      // the value with white space trimmed
    size_t valueEnd;
};

// 1 for the white space trimmed around names and values.
int IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Trims white space at both ends of [*start, *end) in data.
void TrimRange(const char* data, size_t* start, size_t* end) {
    while (*start < *end && IsBlank(data[*start])) ++*start;
    while (*end > *start && IsBlank(data[*end - 1])) --*end;
}

// 1 when data[start, end) equals name ignoring ASCII case.
int RangeEqualsNoCase(const char* data, size_t start, size_t end, const char* name) {
    size_t n = strlen(name);
    if (end - start != n) return 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char a = static_cast<unsigned char>(data[start + i]), b = static_cast<unsigned char>(name[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
        if (a != b) return 0;
    }
    return 1;
}

// Reads the line that starts at pos. Returns 0 when pos is at the end.
int NextLine(const IniFile* file, size_t pos, IniLine* line) {
    if (pos >= file->size) return 0;
    const void* nl = memchr(file->data + pos, '\n', file->size - pos);
    size_t lf = nl ? static_cast<size_t>(static_cast<const char*>(nl) - file->data) : file->size;
    line->start = pos;
    line->contentEnd = lf;
    line->end = nl ? lf + 1 : lf;
    return 1;
}

// Finds the first section named section and, when key is not NULL, the
// first key of that name in it.
void FindIniKey(const IniFile* file, const char* section, const char* key, IniMatch* m) {
    memset(m, 0, sizeof *m);
    int inSection = 0;
    IniLine line;
    for (size_t pos = 0; NextLine(file, pos, &line); pos = line.end) {
        size_t s = line.start, e = line.contentEnd;
        TrimRange(file->data, &s, &e);
        if (s == e || file->data[s] == ';') continue;
        if (file->data[s] == '[') {
            if (inSection) {
                m->sectionEnd = line.start;
                return;
            }
            const void* close = memchr(file->data + s + 1, ']', e - s - 1);
            size_t ns = s + 1, ne = close ? static_cast<size_t>(static_cast<const char*>(close) - file->data) : e;
            TrimRange(file->data, &ns, &ne);
            if (RangeEqualsNoCase(file->data, ns, ne, section)) {
                inSection = 1;
                m->sectionFound = 1;
                m->sectionStart = line.start;
                m->lastContentEnd = line.end;
            }
            continue;
        }
        if (!inSection) continue;
        m->lastContentEnd = line.end;
        if (key == nullptr || m->keyFound) continue;
        const void* eq = memchr(file->data + s, '=', e - s);
        if (eq == nullptr) continue;
        size_t ks = s, ke = static_cast<size_t>(static_cast<const char*>(eq) - file->data);
        size_t vs = ke + 1, ve = e;
        TrimRange(file->data, &ks, &ke);
        TrimRange(file->data, &vs, &ve);
        if (RangeEqualsNoCase(file->data, ks, ke, key)) {
            m->keyFound = 1;
            m->keyLineStart = line.start;
            m->keyLineEnd = line.end;
            m->valueStart = vs;
            m->valueEnd = ve;
        }
    }
    if (inSection) m->sectionEnd = file->size;
}

constexpr int64_t kNsPerSecond = 1000000000;

int64_t Nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec; }

// 1 for a local file system, whose file times come from this machine's
// clock; a network file system's come from the server's, which may lag.
int HasLocalFileTimes(long type) {
    static const unsigned long kLocal[] = {
        0xEF53,      // ext2, ext3, ext4
        0x58465342,  // xfs
        0x9123683E,  // btrfs
        0x01021994,  // tmpfs
        0x858458F6,  // ramfs
        0xF2F52010,  // f2fs
        0x794C7630,  // overlayfs
        0x2FC12FC1,  // zfs
        0xCA451A4E,  // bcachefs
        0x4D44,      // vfat
        0x2011BAB0,  // exfat
    };
    for (unsigned long local : kLocal) {
        if (static_cast<unsigned long>(type) == local) return 1;
    }
    return 0;
}

// 1 for a file system that gives a change made after a stat of the file a
// time finer than its clock's tick ("multigrain" times, Linux 6.13 and
// later): such a change always shows as another time.
int HasMultigrainTimes(long type) {
    static const int kernel = [] {
        struct utsname u;
        int major = 0, minor = 0;
        if (uname(&u) != 0 || sscanf(u.release, "%d.%d", &major, &minor) != 2) return 0;
        return major > 6 || (major == 6 && minor >= 13) ? 1 : 0;
    }();
    unsigned long t = static_cast<unsigned long>(type);
    return kernel && (t == 0xEF53 || t == 0x58465342 || t == 0x9123683E || t == 0x01021994);
}

// How far a file time may lie behind the moment of the change it records.
// The kernel takes file times from its coarse clock, which lags the real
// one by up to a tick (twice that, to be safe), and a file system keeps
// them only to its own granularity, which the times themselves betray: a
// nanosecond part that is a round number, or none at all (a time in whole
// seconds may be one of a file system that keeps two).
int64_t FileTimeSlack(const struct stat* st, long fsType) {
    static const int64_t tick = [] {
        struct timespec res;
        return clock_getres(CLOCK_REALTIME_COARSE, &res) == 0 ? Nanoseconds(res) : kNsPerSecond / 100;
    }();
    if (HasMultigrainTimes(fsType)) return 0;
    int64_t granularity = 1;
    if (st->st_mtim.tv_nsec == 0 && st->st_ctim.tv_nsec == 0) {
        granularity = 2 * kNsPerSecond;
    } else {
        while (granularity < kNsPerSecond / 10 && st->st_mtim.tv_nsec % (granularity * 10) == 0 &&
               st->st_ctim.tv_nsec % (granularity * 10) == 0) {
            granularity *= 10;
        }
    }
    return granularity + 2 * tick;
}

// 1 when a copy of a file read at readAt (taken before the stat that
// preceded the read) can be told from every later change of the file by
// one stat. A change made after readAt gets times of at least readAt less
// the slack, so when both of the copy's times lie further back than that,
// a later change shows as another time; otherwise a change within the same
// tick of the file system's clock could keep every time, the length and
// the inode (a value of the same length written in place), and the copy
// must not be trusted beyond the call that read it. This is the rule
// version-control tools apply to "racy" entries.
int IsSettledCopy(const struct stat* st, const struct timespec& readAt, long fsType) {
    int64_t latest = Nanoseconds(readAt) - FileTimeSlack(st, fsType);
    return HasLocalFileTimes(fsType) && Nanoseconds(st->st_mtim) < latest && Nanoseconds(st->st_ctim) < latest;
}

// Reads the file at the host path whole; settled is found only for a copy
// that may be kept (keep 1). Returns 1 (a missing file gives exists 0), or
// 0 with the last error set.
int LoadIniFile(const char* host, IniFile* file, int keep) {
    memset(file, 0, sizeof *file);
    struct timespec readAt;
    clock_gettime(CLOCK_REALTIME, &readAt);
    int fd = open(host, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        SetLastErrorFromErrno(err);
        return err == ENOENT;
    }
    int ok = 0;
    if (fstat(fd, &file->st) != 0) {
        SetLastErrorFromErrno(errno);
    } else if (!S_ISREG(file->st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
    } else if (static_cast<uint64_t>(file->st.st_size) > kMaxIniFileSize) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } else {
        size_t want = static_cast<size_t>(file->st.st_size);
        file->data = static_cast<char*>(malloc(want + 1));
        if (file->data == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        } else {
            ok = 1;
            while (file->size < want) {
                ssize_t n = read(fd, file->data + file->size, want - file->size);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    SetLastErrorFromErrno(errno);
                    ok = 0;
                    break;
                }
                if (n == 0) break;  // the file shrank meanwhile: take what is there
                file->size += static_cast<size_t>(n);
            }
            file->exists = ok;
            struct statfs fs;
            file->fsType = keep && ok && fstatfs(fd, &fs) == 0 ? static_cast<long>(fs.f_type) : 0;
            file->settled = file->fsType != 0 && IsSettledCopy(&file->st, readAt, file->fsType);
        }
    }
    close(fd);
    if (!ok) {
        free(file->data);
        file->data = nullptr;
        file->size = 0;
    }
    return ok;
}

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

// Writes all n bytes to fd. Returns 1, or 0 with the last error set.
int WriteAll(int fd, const char* bytes, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, bytes, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            SetLastErrorFromErrno(w < 0 ? errno : ENOSPC);
            return 0;
        }
        bytes += w;
        n -= static_cast<size_t>(w);
    }
    return 1;
}

// 1 when the existing file at host may not be written. A file that may not
// be written stays as it is, even though replacing it through the directory
// would succeed: a read-only INI file is the administrator's way of
// freezing it. Without any write bit it counts as read-only for root too.
int IsFrozen(const char* host, const IniFile* old) {
    return (old->st.st_mode & 0222) == 0 || faccessat(AT_FDCWD, host, W_OK, AT_EACCESS) != 0;
}

// A disk writes a sector whole: bytes that lie in one such block reach the
// disk together or not at all.
constexpr size_t kSectorBytes = 512;

// 1 when the stat of an open file shows the very file that was read: same
// inode, length and times.
int SameFileAsRead(const struct stat* now, const struct stat* read) {
    return now->st_dev == read->st_dev && now->st_ino == read->st_ino && now->st_size == read->st_size &&
           now->st_mtim.tv_sec == read->st_mtim.tv_sec && now->st_mtim.tv_nsec == read->st_mtim.tv_nsec &&
           now->st_ctim.tv_sec == read->st_ctim.tv_sec && now->st_ctim.tv_nsec == read->st_ctim.tv_nsec;
}

// Gives the new value of a key (value, n bytes, replacing old's bytes
// [at, at + n)) to the file in place when that is as safe as a
// replacement: the new file has the old one's length, and the bytes that
// differ lie in one sector. The counter's step (41 to 42) is such a change.
//
// Why this is safe: the file keeps its length and its inode, nothing is
// truncated or allocated, and no byte outside the changed ones is written,
// so no failure or crash can cost the administrator a line. A write of a
// few bytes inside one page of an existing file either happens whole or
// fails before it starts, and the block reaches the disk as one sector;
// at worst a crash keeps the old value. It also saves the new inode per
// write that the replacement makes.
//
// Returns 1 when written, 0 on a failure with the last error set and the
// file unchanged, -1 when the replacement must do it: another length, a
// change across sectors, the value the file holds already, a directory
// whose rights the replacement would run into (read-only or sticky), a
// path whose last component is a symbolic link, or a file that changed
// since it was read. When written and after is not NULL, *after gets the
// file's status behind the write and *afterSettled whether a later change
// will show in a stat (IsSettledCopy).
int OverwriteInPlace(const char* host, const IniFile* old, size_t at, const char* value, size_t n,
                     struct stat* after = nullptr, int* afterSettled = nullptr) {
    size_t first = 0, last = n;
    while (first < n && value[first] == old->data[at + first]) ++first;
    while (last > first && value[last - 1] == old->data[at + last - 1]) --last;
    if (first == last) return -1;  // the same value: rewritten as before
    if ((at + first) / kSectorBytes != (at + last - 1) / kSectorBytes) return -1;

    // The replacement needs a directory that lets a file be created and
    // renamed over this one; where it would fail, it answers.
    char dir[HOST_PATH_SIZE];
    const char* slash = strrchr(host, '/');
    if (slash == nullptr) {
        TextCopy(dir, sizeof dir, ".");
    } else {
        TextCopyBytes(dir, sizeof dir, host, slash == host ? 1 : static_cast<size_t>(slash - host));
    }
    struct stat dirSt;
    if (stat(dir, &dirSt) != 0 || (dirSt.st_mode & S_ISVTX) != 0 ||
        faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0) {
        return -1;
    }

    int fd = open(host, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat now;
    if (fstat(fd, &now) != 0 || !SameFileAsRead(&now, &old->st)) {
        close(fd);
        return -1;
    }
    int ok = 1;
    size_t done = first;
    while (done < last) {
        ssize_t w = pwrite(fd, value + done, last - done, static_cast<off_t>(at + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            SetLastErrorFromErrno(w < 0 ? errno : ENOSPC);
            ok = 0;
            break;
        }
        done += static_cast<size_t>(w);
    }
    if (!ok && done > first) {
        // Not seen on a local file system; put the old bytes back all the same.
        ssize_t ignored = pwrite(fd, old->data + at + first, done - first, static_cast<off_t>(at + first));
        (void)ignored;
    }
    if (ok && after != nullptr) {
        struct timespec statAt;
        clock_gettime(CLOCK_REALTIME, &statAt);
        *afterSettled = fstat(fd, after) == 0 && old->fsType != 0 && IsSettledCopy(after, statAt, old->fsType);
    }
    if (close(fd) != 0 && ok) {
        SetLastErrorFromErrno(errno);
        ok = 0;
    }
    return ok;
}

// Distinguishes the temporary files of concurrent writers in one process.
std::atomic<unsigned> gTempSerial{0};

// Replaces the file at host by the given pieces (head, insert, tail) through
// a temporary file in the same directory and a rename. Returns 1, or 0 with
// the last error set and the file unchanged.
int ReplaceIniFile(const char* host, const IniFile* old, const char* head, size_t headLen, const char* insert,
                   size_t insertLen, const char* tail, size_t tailLen) {
    if (old->exists && IsFrozen(host, old)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    char temp[HOST_PATH_SIZE];
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        if (!TextFormat(temp, sizeof temp, "%s.%ld-%u.tmp", host, static_cast<long>(getpid()),
                        gTempSerial.fetch_add(1))) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return 0;
        }
        fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        SetLastErrorForPath(errno, temp);
        return 0;
    }
    int ok = WriteAll(fd, head, headLen) && WriteAll(fd, insert, insertLen) && WriteAll(fd, tail, tailLen);
    if (ok && old->exists) {
        // Keep the administrator's permissions and owner on the new file.
        if (fchmod(fd, old->st.st_mode & 07777) != 0) {
            SetLastErrorFromErrno(errno);
            ok = 0;
        }
        if (fchown(fd, old->st.st_uid, old->st.st_gid) != 0) {
            // Only the owner of the directory can give the file away; the
            // content matters more than who owns it.
        }
    }
    if (close(fd) != 0 && ok) {
        SetLastErrorFromErrno(errno);
        ok = 0;
    }
    if (ok && rename(temp, host) != 0) {
        SetLastErrorFromErrno(errno);
        ok = 0;
    }
    if (!ok) unlink(temp);
    return ok;
}

// Writes through a symbolic link go to the file it names, so that the link
// stays: host becomes the resolved path when there is one.
void ResolveLinks(char* host) {
    char resolved[HOST_PATH_SIZE];
    if (realpath(host, resolved) != nullptr) TextCopy(host, HOST_PATH_SIZE, resolved);
}

// 1 when text holds a line end, which would split the line written.
int HasLineEnd(const char* text) { return strpbrk(text, "\r\n") != nullptr; }

}  // namespace

// Gives the INI file at windowsPath in *file: the kept copy when it may be
// trusted, else loaded (read anew, and kept when it is settled). Returns
// PROFILE_FILE_READABLE, PROFILE_FILE_MISSING, or PROFILE_FILE_UNREADABLE
// with the last error set. The caller frees loaded->data.
int ObtainIniFile(const char* windowsPath, IniFile* loaded, const IniFile** file) {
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
        FindIniKey(file, lpAppName, lpKeyName, &m);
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
    FindIniKey(copy, section, key, &m);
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
    FindIniKey(&file, lpAppName, lpKeyName, &m);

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
