#include "platform/posix/ini_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/lasterror.h"
#include "platform/posix/host_path.h"
#include "text.h"

namespace {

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

}  // namespace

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

// Writes all n bytes to fd. Returns 1, or 0 with the last error set.
static int WriteAll(int fd, const char* bytes, size_t n) {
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

int IsFrozen(const char* host, const IniFile* old) {
    return (old->st.st_mode & 0222) == 0 || faccessat(AT_FDCWD, host, W_OK, AT_EACCESS) != 0;
}

// A disk writes a sector whole: bytes that lie in one such block reach the
// disk together or not at all.
static constexpr size_t kSectorBytes = 512;

int SameFileAsRead(const struct stat* now, const struct stat* read) {
    return now->st_dev == read->st_dev && now->st_ino == read->st_ino && now->st_size == read->st_size &&
           now->st_mtim.tv_sec == read->st_mtim.tv_sec && now->st_mtim.tv_nsec == read->st_mtim.tv_nsec &&
           now->st_ctim.tv_sec == read->st_ctim.tv_sec && now->st_ctim.tv_nsec == read->st_ctim.tv_nsec;
}

// 1 when the open file holds exactly old's bytes with value (n bytes) in
// place of [at, at + n): read back from fd, not from any copy.
static int FileHoldsEdit(int fd, const IniFile* old, size_t at, const char* value, size_t n) {
    char chunk[4096];
    size_t pos = 0;
    while (pos < old->size) {
        size_t want = old->size - pos < sizeof chunk ? old->size - pos : sizeof chunk;
        ssize_t got = pread(fd, chunk, want, static_cast<off_t>(pos));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return 0;
        for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
            size_t k = pos + i;
            if (chunk[i] != (k >= at && k < at + n ? value[k - at] : old->data[k])) return 0;
        }
        pos += static_cast<size_t>(got);
    }
    char beyond;
    ssize_t more;
    while ((more = pread(fd, &beyond, 1, static_cast<off_t>(pos))) < 0 && errno == EINTR) {
    }
    return more == 0;
}

// Why this is safe: the file keeps its length and its inode, nothing is
// truncated or allocated, and no byte outside the changed ones is written,
// so no failure or crash can cost the administrator a line. A write of a
// few bytes inside one page of an existing file either happens whole or
// fails before it starts, and the block reaches the disk as one sector;
// at worst a crash keeps the old value. It also saves the new inode per
// write that the replacement makes.
int OverwriteInPlace(const char* host, const IniFile* old, size_t at, const char* value, size_t n, struct stat* after,
                     int* afterSettled) {
    size_t first = 0, last = n;
    while (first < n && value[first] == old->data[at + first]) ++first;
    while (last > first && value[last - 1] == old->data[at + last - 1]) --last;
    if (first == last) return INI_WRITE_REPLACE;  // the same value: rewritten as before
    if ((at + first) / kSectorBytes != (at + last - 1) / kSectorBytes) return INI_WRITE_REPLACE;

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
        return INI_WRITE_REPLACE;
    }

    int fd = open(host, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? INI_WRITE_CHANGED : INI_WRITE_REPLACE;
    struct stat now;
    if (fstat(fd, &now) != 0 || !SameFileAsRead(&now, &old->st)) {
        close(fd);
        return INI_WRITE_CHANGED;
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
    if (ok) RunIniWriteHook(INI_HOOK_WRITTEN, host);
    if (ok && after != nullptr) {
        // The status behind the write stands for the copy with the new
        // value only when the file is read back holding just that: an
        // edit of someone else's that landed since the write shows in the
        // status, and must not be taken for ours. As for any copy, a
        // change after this read shows in a later stat only when the
        // times are settled.
        struct timespec readAt;
        clock_gettime(CLOCK_REALTIME, &readAt);
        *afterSettled = fstat(fd, after) == 0 && static_cast<size_t>(after->st_size) == old->size &&
                        FileHoldsEdit(fd, old, at, value, n) && old->fsType != 0 &&
                        IsSettledCopy(after, readAt, old->fsType);
    }
    if (close(fd) != 0 && ok) {
        SetLastErrorFromErrno(errno);
        ok = 0;
    }
    return ok;
}

// Distinguishes the temporary files of concurrent writers in one process.
static std::atomic<unsigned> gTempSerial{0};

// Tries of the lock of a file to be replaced, a pause apart, before it
// counts as in use.
constexpr int kLockAttempts = 10;
constexpr struct timespec kLockPause = {0, 1000000};

// Just before the replacement: locks the file at host against the other
// writers of this kind (an exclusive flock on it; the lock of a file that
// a replacement has taken away is worth nothing, so the path must still
// name it) and reads it again. Returns 1 when the file is the one old was
// read from (same inode, length and times) and holds the same bytes;
// *lockFd is then the locked descriptor (read only). Returns
// INI_WRITE_CHANGED when it is not, or when someone else holds a lock on
// it for longer than a few tries, 0 on a failure with the last error
// set. The caller closes *lockFd when it is not -1.
//
// A writer in place that does not lock (`cat new.ini > brimly.ini`) would
// lose whatever it writes after the replacement, into the old file: a
// file half written must not be replaced. The kernel tells whether anyone
// has a file open for writing by refusing a read lease then, and breaks a
// lease it gave when someone opens the file for writing. So the file is
// leased (*leased 1) before it is read again, and a lease refused or
// broken is a changed file. Where no lease can be had (a file of another
// owner without CAP_LEASE, a network file system), nothing tells (*leased
// 0). A broken lease signals its holder, with SIGURG (ignored unless asked
// for) rather than SIGIO, whose default ends the process.
static int LockUnchanged(const char* host, const IniFile* old, int* lockFd, int* leased) {
    int fd = open(host, O_RDONLY | O_CLOEXEC);
    *lockFd = fd;
    *leased = 0;
    if (fd < 0) {
        if (errno == ENOENT) return INI_WRITE_CHANGED;
        SetLastErrorFromErrno(errno);
        return 0;
    }
    // Another holder of a lock on the file (ours are held for a moment)
    // must not stall every request: after a few tries the file is in use.
    int locked = 0;
    for (int attempt = 0; attempt < kLockAttempts && !locked; ++attempt) {
        if (attempt > 0) nanosleep(&kLockPause, nullptr);
        locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    if (!locked) return INI_WRITE_CHANGED;
    if (fcntl(fd, F_SETSIG, SIGURG) == 0) {
        if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
            *leased = 1;
        } else if (errno == EAGAIN) {
            return INI_WRITE_CHANGED;
        }
    }
    struct stat now, named;
    if (fstat(fd, &now) != 0 || stat(host, &named) != 0 || named.st_dev != now.st_dev || named.st_ino != now.st_ino ||
        !SameFileAsRead(&now, &old->st) || !FileHoldsEdit(fd, old, 0, nullptr, 0) ||
        (*leased && fcntl(fd, F_GETLEASE) != F_RDLCK)) {
        return INI_WRITE_CHANGED;
    }
    return 1;
}

// Puts the temporary file in the place of the locked file (lockFd) at
// host. The two are exchanged, so that the file taken out keeps a name
// until it is known to be the locked one: a rename over host (`sed -i`,
// `mv`) that landed after the lock's check is exchanged back, and the edit
// is planned again on the new file. Under a lease the file taken out must
// also not have been opened for writing meanwhile; if it was, they are
// exchanged back, and that writer (held by the kernel until the lease
// goes) writes into the file at host. Only where the file system cannot
// exchange does a plain rename do it, and a rename over host right after
// the check is then replaced. Returns 1, INI_WRITE_CHANGED, or 0 with the
// last error set. temp names the old file or nothing on 1, the new file
// on INI_WRITE_CHANGED.
static int SwapInIniFile(const char* temp, const char* host, int lockFd, int leased) {
    RunIniWriteHook(INI_HOOK_LOCKED, host);
    if (renameat2(AT_FDCWD, temp, AT_FDCWD, host, RENAME_EXCHANGE) == 0) {
        struct stat out, locked;
        int same = lstat(temp, &out) == 0 && fstat(lockFd, &locked) == 0 && out.st_dev == locked.st_dev &&
                   out.st_ino == locked.st_ino;
        if (same && (!leased || fcntl(lockFd, F_GETLEASE) == F_RDLCK)) return 1;
        if (renameat2(AT_FDCWD, temp, AT_FDCWD, host, RENAME_EXCHANGE) == 0) return INI_WRITE_CHANGED;
        if (same) return 1;  // the new file stays; the writer's bytes go to the old one
        // Not seen: give the other file its name back over ours.
        SetLastErrorFromErrno(errno);
        if (rename(temp, host) != 0) SetLastErrorFromErrno(errno);
        return 0;
    }
    int err = errno;
    if (err == ENOENT) return INI_WRITE_CHANGED;  // the file went since the check
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        if (rename(temp, host) == 0) return 1;
        err = errno;
    }
    SetLastErrorFromErrno(err);
    return 0;
}

// Gives the temporary file the name host when nothing has it: a file made
// meanwhile is never replaced. Without renameat2's RENAME_NOREPLACE, a
// hard link does it; on a file system with neither, a plain rename.
// Returns 1, INI_WRITE_CHANGED when a file appeared, or 0 with the last
// error set.
static int PublishNewIniFile(const char* temp, const char* host) {
    if (renameat2(AT_FDCWD, temp, AT_FDCWD, host, RENAME_NOREPLACE) == 0) return 1;
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        if (link(temp, host) == 0) {
            unlink(temp);
            return 1;
        }
        err = errno;
        if (err == EPERM || err == ENOTSUP) {
            if (rename(temp, host) == 0) return 1;
            err = errno;
        }
    }
    if (err == EEXIST) return INI_WRITE_CHANGED;
    SetLastErrorFromErrno(err);
    return 0;
}

int ReplaceIniFile(const char* host, const IniFile* old, const char* head, size_t headLen, const char* insert,
                   size_t insertLen, const char* tail, size_t tailLen) {
    if (old->exists && IsFrozen(host, old)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    if (headLen + insertLen + tailLen > kMaxIniFileSize) {
        // Such a file could not be read: every setting would be lost.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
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
    int lockFd = -1, leased = 0;
    if (ok && old->exists) ok = LockUnchanged(host, old, &lockFd, &leased);
    if (ok == 1) ok = old->exists ? SwapInIniFile(temp, host, lockFd, leased) : PublishNewIniFile(temp, host);
    // Whatever temp names now is no longer wanted: the new file that was
    // not used, or the old one behind an exchange.
    unlink(temp);
    if (leased) fcntl(lockFd, F_SETLEASE, F_UNLCK);
    if (lockFd >= 0) close(lockFd);
    return ok;
}

void ResolveLinks(char* host) {
    char resolved[HOST_PATH_SIZE];
    if (realpath(host, resolved) != nullptr) TextCopy(host, HOST_PATH_SIZE, resolved);
}

static std::atomic<IniWriteHook> gWriteHook{nullptr};

void SetIniWriteHookForTesting(IniWriteHook hook) { gWriteHook.store(hook); }

void RunIniWriteHook(int point, const char* host) {
    IniWriteHook hook = gWriteHook.load();
    if (hook != nullptr) hook(point, host);
}
