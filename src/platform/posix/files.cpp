// Buffered files named by Windows paths over the C runtime's FILE.
#include "platform/files.h"

#include <fcntl.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/common/descriptor_file.h"
#include "platform/common/file_checks.h"
#include "platform/common/file_mode.h"
#include "platform/common/store_name.h"
#include "platform/common/windows_path.h"
#include "platform/lasterror.h"
#include "platform/paths.h"
#include "platform/posix/host_path.h"
#include "text.h"

namespace {

// Size of the stdio buffer of every file: line reads of up to 16383 bytes
// and 16384-byte copy blocks then cost one system call per four blocks
// instead of one per page.
constexpr size_t kStdioBufferSize = 65536;

// Files that carry a buffer of ours, freed by FileClose. The extension has
// a handful of files open at once; a file opened while the table is full
// keeps the C runtime's own buffer, which changes nothing but speed.
constexpr size_t kBufferSlots = 64;

struct BufferSlot {
    FILE* file;
    char* buffer;
};

BufferSlot gBufferSlots[kBufferSlots];
std::mutex gBufferSlotsLock;

// Buffer of the kernel-less copy in FileCopyRange.
constexpr size_t kCopyBufferSize = 1u << 20;

// Largest piece handed to copy_file_range at once (it takes a size_t but
// copies at most about 2 GiB per call anyway).
constexpr int64_t kKernelCopyChunk = 1ll << 30;

// Gives file a large stdio buffer and remembers it for FileClose.
void AttachBuffer(FILE* file) {
    std::lock_guard<std::mutex> guard(gBufferSlotsLock);
    for (BufferSlot& slot : gBufferSlots) {
        if (slot.file == file && slot.buffer != nullptr) {
            // Left behind by a file closed with fclose: its memory is free to go.
            free(slot.buffer);
            slot.file = nullptr;
            slot.buffer = nullptr;
        }
    }
    for (BufferSlot& slot : gBufferSlots) {
        if (slot.buffer != nullptr) continue;
        char* buffer = static_cast<char*>(malloc(kStdioBufferSize));
        if (buffer == nullptr) return;
        if (setvbuf(file, buffer, _IOFBF, kStdioBufferSize) != 0) {
            free(buffer);
            return;
        }
        slot.file = file;
        slot.buffer = buffer;
        return;
    }
}

// Takes the buffer of file out of the table; NULL when it has none.
char* DetachBuffer(FILE* file) {
    std::lock_guard<std::mutex> guard(gBufferSlotsLock);
    for (BufferSlot& slot : gBufferSlots) {
        if (slot.file == file && slot.buffer != nullptr) {
            char* buffer = slot.buffer;
            slot.file = nullptr;
            slot.buffer = nullptr;
            return buffer;
        }
    }
    return nullptr;
}

// The fopen mode of a mode text: kind, "+", "x" for an exclusive create
// (which never follows a link either) and "e" for close-on-exec; raw and
// text mode are the same here. Returns 1, or 0 for a mode outside the
// contract. *creates is 1 when the mode may create a file, *readOnly when
// it opens for reading alone, the one way a directory opens.
int ParseMode(const char* mode, char stdioMode[5], int* creates, int* readOnly) {
    FileMode parsed;
    if (!ParseFileMode(mode, &parsed)) return 0;
    size_t n = 0;
    stdioMode[n++] = parsed.kind;
    if (parsed.plus) stdioMode[n++] = '+';
    if (parsed.exclusive) stdioMode[n++] = 'x';
    stdioMode[n++] = 'e';
    stdioMode[n] = '\0';
    *creates = parsed.kind != 'r';
    *readOnly = parsed.kind == 'r' && !parsed.plus;
    return 1;
}

// Flushes file and returns its descriptor, or -1 with the last error set.
int FlushedDescriptor(FILE* file) {
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    if (fflush(file) != 0) {
        SetLastErrorFromErrno(errno);
        return -1;
    }
    return fileno(file);
}

// Takes an exclusive lock on the open file behind fd: on the open file
// description, so that it holds against every other open of the file, in
// this process too (a lock of the process would not). wait: 1 to wait for
// another holder, 0 to fail at once. Returns 1, or 0 with errno set
// (EWOULDBLOCK while another holds it).
int LockDescriptor(int fd, int wait) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return 1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) errno = EWOULDBLOCK;
        if (errno != EINVAL) return 0;
        // A kernel without locks of the open file description.
        while (flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
            if (errno != EINTR) return 0;
        }
        return 1;
    }
}

// 1 when host names the very file open at fd and that file still has a
// name (a network file system may answer a stat of the name from its cache
// after another host deleted it); *byFd (when not NULL) gets the open
// file's status.
int NamesFile(const char* host, int fd, struct stat* byFd = nullptr) {
    struct stat byName, own;
    if (byFd == nullptr) byFd = &own;
    return stat(host, &byName) == 0 && fstat(fd, byFd) == 0 && byName.st_dev == byFd->st_dev &&
           byName.st_ino == byFd->st_ino && byFd->st_nlink > 0;
}

// How often OpenLockedDescriptor tries again when the file it opened or
// locked was replaced by another holder meanwhile.
constexpr int kLockedOpenAttempts = 1000;

// How often it tries again when the open or the lock found the file
// deleted by another host, and how long it lets that host's delete reach
// this mount before the next try: a FUSE or network mount answers from a
// cached name for up to about a second (GlusterFS's entry timeout), so
// immediate tries would all find the old file gone. The waits grow from
// 1 ms to 50 ms, about 3 s in all.
constexpr int kDeletedAttempts = 64;
constexpr long kDeletedWaitMaxNs = 50l * 1000 * 1000;

void HostDirectory(const char* host, char* dir);

// Waits before the gone-th try after a delete by another host (the first
// two at once).
void WaitForDeleteToReach(int gone) {
    if (gone <= 2) return;
    long ns = 1000l * 1000 << (gone - 3 < 6 ? gone - 3 : 6);
    if (ns > kDeletedWaitMaxNs) ns = kDeletedWaitMaxNs;
    struct timespec wait = {0, ns};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// 1 when the directory of host exists: an ENOENT of an open that creates
// then means a file deleted meanwhile, not a missing directory.
int DirectoryOfExists(const char* host) {
    char dir[HOST_PATH_SIZE];
    HostDirectory(host, dir);
    struct stat st;
    return stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

// The error a test makes the next open or lock of OpenLockedDescriptor
// fail with, as another host's delete does on a shared file system; 0
// none.
std::atomic<int> gLockedOpenFaults[2];

// The error injected at point (LOCKED_OPEN_AT_OPEN or LOCKED_OPEN_AT_LOCK)
// for this call, then disarmed; 0 when none was.
int TakeLockedOpenFault(int point) { return gLockedOpenFaults[point].exchange(0); }

// 1 for the errors of an open or a lock whose file another process (or
// host) deleted between the lookup of its name and the call: on FUSE and
// network file systems the create of O_CREAT then finds no file either.
int DeletedMeanwhile(int err) { return err == ENOENT || err == ESTALE; }

// Opens host with flags (which must allow writing) and locks it, waiting
// or not, by the lock-file protocol: a file that was deleted or replaced
// between the open and the lock (or while this one waited) is left and
// the one host names now taken instead, so that two holders never lock
// two different files under one name; an open or lock that fails because
// another holder deleted the file meanwhile is tried again too (the
// failure a missing file of an open without O_CREAT is stays final).
// Returns the descriptor (with its status in *st when st is not NULL), or
// -1 with the last error set.
int OpenLockedDescriptor(const char* host, int flags, int wait, struct stat* st = nullptr) {
    int err = 0;
    int gone = 0;
    for (int attempt = 0; attempt < kLockedOpenAttempts && gone < kDeletedAttempts; ++attempt) {
        err = TakeLockedOpenFault(LOCKED_OPEN_AT_OPEN);
        int fd = err != 0 ? -1 : open(host, flags | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (err == 0) err = errno;
            if ((flags & O_CREAT) && DeletedMeanwhile(err) && DirectoryOfExists(host)) {
                WaitForDeleteToReach(++gone);
                continue;
            }
            SetLastErrorForPath(err, host);
            return -1;
        }
        err = TakeLockedOpenFault(LOCKED_OPEN_AT_LOCK);
        if (err != 0 || !LockDescriptor(fd, wait)) {
            if (err == 0) err = errno;
            close(fd);
            if (DeletedMeanwhile(err)) {
                WaitForDeleteToReach(++gone);
                continue;
            }
            if (err == EWOULDBLOCK) {
                SetLastError(ERROR_SHARING_VIOLATION);
            } else {
                SetLastErrorFromErrno(err);
            }
            return -1;
        }
        if (NamesFile(host, fd, st)) return fd;
        err = 0;
        close(fd);
    }
    if (err != 0) {
        SetLastErrorForPath(err, host);
    } else {
        SetLastError(ERROR_SHARING_VIOLATION);
    }
    return -1;
}

// A FILE for the descriptor, read and write, with a buffer of ours; on
// failure the descriptor is closed and NULL returned.
FILE* ReadWriteFile(int fd) {
    FILE* file = DescriptorFile(fd, "w+");
    if (file != nullptr) AttachBuffer(file);
    return file;
}

// Copies through a buffer with pread/pwrite. Returns the bytes copied.
int64_t CopyThroughBuffer(int in, int64_t inOffset, int out, int64_t outOffset, int64_t length) {
    char* buffer = static_cast<char*>(malloc(kCopyBufferSize));
    if (buffer == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    int64_t copied = 0;
    while (copied < length) {
        int64_t want = length - copied;
        size_t take = want < static_cast<int64_t>(kCopyBufferSize) ? static_cast<size_t>(want) : kCopyBufferSize;
        ssize_t got = pread(in, buffer, take, inOffset + copied);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            SetLastErrorFromErrno(errno);
            break;
        }
        if (got == 0) break;
        ssize_t written = 0;
        while (written < got) {
            ssize_t n = pwrite(out, buffer + written, static_cast<size_t>(got - written), outOffset + copied + written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                SetLastErrorFromErrno(n < 0 ? errno : ENOSPC);
                break;
            }
            written += n;
        }
        copied += written;
        if (written < got) break;
    }
    free(buffer);
    return copied;
}

// Copies length bytes of in from inOffset to out at outOffset, by the
// kernel where the pair of files offers it, else through a buffer. Returns
// the bytes copied: fewer than length when in ends first or a write fails
// (last error set).
int64_t CopyDescriptorRange(int in, int64_t inOffset, int out, int64_t outOffset, int64_t length) {
    int64_t copied = 0;
    int kernel = 1;
    while (kernel && copied < length) {
        int64_t want = length - copied;
        size_t take = static_cast<size_t>(want < kKernelCopyChunk ? want : kKernelCopyChunk);
        off_t inPos = static_cast<off_t>(inOffset + copied);
        off_t outPos = static_cast<off_t>(outOffset + copied);
        ssize_t n = copy_file_range(in, &inPos, out, &outPos, take, 0);
        if (n > 0) {
            copied += n;
        } else if (n == 0) {
            break;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF ||
                   errno == EPERM || errno == ETXTBSY) {
            // This pair of files offers no kernel copy (other file systems,
            // an append-only descriptor): go on through a buffer.
            kernel = 0;
        } else {
            SetLastErrorFromErrno(errno);
            length = copied;
        }
    }
    if (!kernel) copied += CopyThroughBuffer(in, inOffset + copied, out, outOffset + copied, length - copied);
    return copied;
}

}  // namespace

FILE* FileOpen(const char* path, const char* mode) {
    char stdioMode[5];
    int creates = 0, readOnly = 0;
    if (path == nullptr || !ParseMode(mode, stdioMode, &creates, &readOnly)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (creates && !CheckCreateName(path)) return nullptr;
    char host[HOST_PATH_SIZE];
    if (!MapWindowsPath(path, host, sizeof host)) return nullptr;

    // The C runtime opens the descriptor itself (one system call, none to
    // ask the descriptor's flags again); every mode that writes refuses a
    // directory in that call.
    FILE* file = fopen(host, stdioMode);
    if (file == nullptr) {
        SetLastErrorForPath(errno, host);
        return nullptr;
    }
    struct stat st;
    if (readOnly && (fstat(fileno(file), &st) != 0 || S_ISDIR(st.st_mode))) {
        // A directory opens for reading on this system but is no file.
        SetLastError(ERROR_ACCESS_DENIED);
        fclose(file);
        return nullptr;
    }
    AttachBuffer(file);
    return file;
}

// A failed open is not asked about further: SetLastErrorForPath would
// stat the directory.
int FileOpensForReading(const char* path) {
    char host[HOST_PATH_SIZE];
    if (path == nullptr || !MapWindowsPath(path, host, sizeof host)) return 0;
    int fd = open(host, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    int file = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    close(fd);
    return file;
}

// The buffer AttachBuffer gave the file goes with it.
int FileClose(FILE* file) {
    if (file == nullptr) return 0;
    char* buffer = DetachBuffer(file);
    int result = fclose(file);
    if (result != 0) SetLastErrorFromErrno(errno);
    free(buffer);
    return result == 0 ? 0 : EOF;
}

int FileTruncate(FILE* file, int64_t length) {
    if (!CheckTruncateArguments(length)) return 0;
    int fd = FlushedDescriptor(file);
    if (fd < 0) return 0;
    if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
        SetLastErrorFromErrno(errno);
        return 0;
    }
    return 1;
}

// By offset, so that neither descriptor's position moves and the C
// runtime's notion of it stays true.
int64_t FileCopyRange(FILE* from, int64_t fromOffset, FILE* to, int64_t length) {
    if (!CheckCopyRangeArguments(fromOffset, length)) return 0;
    int in = FlushedDescriptor(from);
    int out = in < 0 ? -1 : FlushedDescriptor(to);
    if (in < 0 || out < 0) return 0;
    struct stat st;
    if (fstat(out, &st) != 0) {
        SetLastErrorFromErrno(errno);
        return 0;
    }
    return CopyDescriptorRange(in, fromOffset, out, static_cast<int64_t>(st.st_size), length);
}

void FailLockedOpenForTesting(int point, int error) {
    if (point == LOCKED_OPEN_AT_OPEN || point == LOCKED_OPEN_AT_LOCK) gLockedOpenFaults[point].store(error);
}

FILE* FileOpenLocked(const char* path) {
    char host[HOST_PATH_SIZE];
    if (!CheckLockedPath(path) || !MapWindowsPath(path, host, sizeof host)) return nullptr;
    struct stat st;
    int fd = OpenLockedDescriptor(host, O_RDWR | O_CREAT | O_NOFOLLOW, 1, &st);
    if (fd < 0) return nullptr;
    // Created just now, or left empty by its last holder: nothing to cut.
    if (!S_ISREG(st.st_mode) || (st.st_size != 0 && ftruncate(fd, 0) != 0)) {
        SetLastError(ERROR_ACCESS_DENIED);
        close(fd);
        return nullptr;
    }
    return ReadWriteFile(fd);
}

int FileCloseAndDelete(FILE* file, const char* path) {
    char host[HOST_PATH_SIZE];
    if (file == nullptr) return 0;
    if (path != nullptr && MapWindowsPath(path, host, sizeof host) && NamesFile(host, fileno(file))) unlink(host);
    return FileClose(file);
}

BOOL DeleteUnlockedFile(const char* path) {
    char host[HOST_PATH_SIZE];
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!MapWindowsPath(path, host, sizeof host)) return FALSE;
    int fd = OpenLockedDescriptor(host, O_RDWR, 0);
    if (fd < 0 && GetLastError() == ERROR_ACCESS_DENIED) {
        // A file that cannot be opened for writing cannot be held either.
        if (unlink(host) == 0) return TRUE;
        SetLastErrorForPath(errno, host);
        return FALSE;
    }
    if (fd < 0) return FALSE;
    BOOL deleted = unlink(host) == 0 ? TRUE : FALSE;
    if (!deleted) SetLastErrorForPath(errno, host);
    close(fd);
    return deleted;
}

namespace {

// How stores are made and published; another way only for tests.
std::atomic<int> gStoreWay{STORE_AS_SYSTEM};

// How often a store tries a fresh temporary name when the one it made is
// taken (by an equal name of another store, or by a sweep of leftovers
// that found it before this store held it).
constexpr int kStoreNameAttempts = 16;

// Host name buffer: a host name has at most 64 bytes on Linux, 255 in DNS.
constexpr size_t kHostNameSize = 256;

// Random bits for a temporary name: the system's, else its clock's.
uint64_t StoreEntropy() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// The length of path's directory with its last separator: the text before
// its last component.
size_t DirectoryPartLength(const char* path) { return static_cast<size_t>(WindowsFileName(path).ptr - path); }

// Creates a file under a temporary name beside path that is this store's
// alone, and holds it locked until it is published or discarded, so that
// a sweep of leftovers never takes it. Writes the name's Windows path into
// temporary (temporarySize bytes; left empty on failure) and, when
// hostPath is not NULL, its host path (HOST_PATH_SIZE bytes). Returns the
// descriptor, or -1 with the last error set.
int CreateStoreFile(const char* path, char* temporary, size_t temporarySize, char* hostPath = nullptr) {
    char hostName[kHostNameSize];
    if (gethostname(hostName, sizeof hostName) != 0) hostName[0] = '\0';
    hostName[sizeof hostName - 1] = '\0';
    const int dirLen = static_cast<int>(DirectoryPartLength(path));
    SetLastError(ERROR_FILE_EXISTS);
    for (int attempt = 0; attempt < kStoreNameAttempts; ++attempt) {
        char name[STORE_FILE_NAME_SIZE];
        char host[HOST_PATH_SIZE];
        FormStoreFileName(name, hostName, static_cast<uint32_t>(getpid()), NextStoreRandom(StoreEntropy()));
        if (!TextFormat(temporary, temporarySize, "%.*s%s", dirLen, path, name)) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            break;
        }
        if (!MapWindowsPath(temporary, host, sizeof host)) break;
        // Exclusive, never through a link: nothing that lies there is
        // taken over, let alone emptied.
        int fd = open(host, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) {
            SetLastErrorForPath(errno, host);
            break;
        }
        if (LockDescriptor(fd, 0)) {
            if (NamesFile(host, fd)) {
                if (hostPath != nullptr) TextCopy(hostPath, HOST_PATH_SIZE, host);
                return fd;
            }
            close(fd);  // a sweep removed it before this store held it
            continue;
        }
        int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) continue;  // a sweep holds it and removes it
        unlink(host);
        SetLastErrorFromErrno(err);
        break;
    }
    temporary[0] = '\0';
    return -1;
}

// Writes the directory of the host path host into dir (HOST_PATH_SIZE
// bytes): "." for a bare name, "/" for one in the root.
void HostDirectory(const char* host, char* dir) {
    const char* slash = strrchr(host, '/');
    size_t dirLen = slash == nullptr ? 1 : slash == host ? 1 : static_cast<size_t>(slash - host);
    memcpy(dir, slash == nullptr ? "." : host, dirLen);
    dir[dirLen] = '\0';
}

// Opens a new file without a name in dir for reading and writing
// (O_TMPFILE) with mode. Returns the descriptor, or -1 with errno set:
// EOPNOTSUPP where the file system has no such files (or a test says so).
int OpenUnnamedIn(const char* dir, mode_t mode) {
    if (gStoreWay.load() != STORE_AS_SYSTEM) {
        errno = EOPNOTSUPP;
        return -1;
    }
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    // Kernels and file systems without O_TMPFILE say so in three ways.
    if (fd < 0 && (errno == EISDIR || errno == EINVAL)) errno = EOPNOTSUPP;
    return fd;
}

// 1 when temporary names a temporary file (it is not empty).
int HasTemporaryName(const char* temporary) { return temporary != nullptr && temporary[0] != '\0'; }

// Copies the whole file open at fd, named temp, into a new file host,
// created exclusively: the way of a file system with neither a move that
// never replaces nor links, where a crash during the copy leaves part of
// the file under its name. The bytes are read through a descriptor of
// their own, opened by the name that still names the file: a FUSE driver
// of such a file system (fusefat) gives zeros to a read through the
// descriptor that wrote them. Returns 1, or 0 with the last error set and
// no file left at host.
int CopyToNewFile(int fd, const char* temp, const char* host) {
    struct stat st, own;
    int in = open(temp, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0 || fstat(in, &st) != 0 || fstat(fd, &own) != 0 || st.st_dev != own.st_dev || st.st_ino != own.st_ino) {
        SetLastError(ERROR_ACCESS_DENIED);
        if (in >= 0) close(in);
        return 0;
    }
    int out = open(host, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) {
        SetLastErrorForPath(errno, host);
        close(in);
        return 0;
    }
    const int64_t size = static_cast<int64_t>(st.st_size);
    int ok = CopyDescriptorRange(in, 0, out, 0, size) == size;
    close(in);
    if (close(out) != 0 && ok) {
        SetLastErrorFromErrno(errno);
        ok = 0;
    }
    if (!ok) {
        DWORD error = GetLastError();
        unlink(host);
        SetLastError(error);
    }
    return ok;
}

// Gives the file open at fd, created under the temporary host path temp,
// the name host, never replacing a file or link there, and takes the
// temporary name away: by a move that never replaces, else (a file
// system without it, such as some FUSE ones) by a link, else (exFAT and
// vfat have no links where the move is missing) by a copy into an
// exclusive create. Only a temporary name that still names this file and
// nothing else is used. Returns 1, or 0 with the last error set.
int PublishStoreFile(int fd, const char* temp, const char* host) {
    struct stat st;
    if (!NamesFile(temp, fd, &st) || st.st_nlink != 1) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    const int way = gStoreWay.load();
    if (way < STORE_NAMED_LINK) {
        if (renameat2(AT_FDCWD, temp, AT_FDCWD, host, RENAME_NOREPLACE) == 0) return 1;
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            SetLastErrorForPath(errno, host);
            return 0;
        }
    }
    if (way < STORE_NAMED_COPY) {
        if (link(temp, host) == 0) {
            unlink(temp);
            return 1;
        }
        if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) {
            SetLastErrorForPath(errno, host);
            return 0;
        }
    }
    if (!CopyToNewFile(fd, temp, host)) return 0;
    unlink(temp);
    return 1;
}

}  // namespace

void UseNamedStoreFilesForTesting(int way) { gStoreWay.store(way); }

FILE* FileCreateUnnamed(const char* path, char* temporary, size_t temporarySize) {
    char host[HOST_PATH_SIZE];
    char dir[HOST_PATH_SIZE];
    if (path == nullptr || temporary == nullptr || temporarySize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    temporary[0] = '\0';
    if (!CheckCreateName(path) || !MapWindowsPath(path, host, sizeof host)) return nullptr;
    HostDirectory(host, dir);
    int fd = OpenUnnamedIn(dir, 0666);
    if (fd < 0 && errno == EOPNOTSUPP) {
        fd = CreateStoreFile(path, temporary, temporarySize);
        if (fd < 0) return nullptr;
        FILE* named = ReadWriteFile(fd);
        if (named == nullptr) {
            DWORD error = GetLastError();
            if (MapWindowsPath(temporary, host, sizeof host)) unlink(host);
            temporary[0] = '\0';
            SetLastError(error);
        }
        return named;
    }
    if (fd < 0) {
        SetLastErrorForPath(errno, host);
        return nullptr;
    }
    return ReadWriteFile(fd);
}

FILE* FileCreateNameless(const char* path) {
    char host[HOST_PATH_SIZE];
    char dir[HOST_PATH_SIZE];
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!CheckCreateName(path) || !MapWindowsPath(path, host, sizeof host)) return nullptr;
    HostDirectory(host, dir);
    int fd = OpenUnnamedIn(dir, 0666);
    if (fd < 0) {
        if (errno == EOPNOTSUPP) SetLastError(ERROR_NOT_SUPPORTED);
        else SetLastErrorForPath(errno, host);
        return nullptr;
    }
    return ReadWriteFile(fd);
}

namespace {

// Links the unnamed file open at fd as host, never replacing anything:
// by the descriptor itself where the kernel lets its opener do that (Linux
// 6.10, or a process with the right), else through /proc. Returns 0, or
// an errno value.
int LinkUnnamed(int fd, const char* host) {
    if (linkat(fd, "", AT_FDCWD, host, AT_EMPTY_PATH) == 0) return 0;
    if (errno != EPERM && errno != ENOENT && errno != EINVAL) return errno;
    char self[32];  // strlen("/proc/self/fd/") and a descriptor's digits
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, self, AT_FDCWD, host, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

}  // namespace

int FilePublish(FILE* file, const char* path, const char* temporary) {
    char host[HOST_PATH_SIZE];
    char temp[HOST_PATH_SIZE];
    int fd = FlushedDescriptor(file);
    int published = 0;
    if (fd >= 0 && path == nullptr) SetLastError(ERROR_INVALID_PARAMETER);
    if (fd >= 0 && path != nullptr && MapWindowsPath(path, host, sizeof host)) {
        if (!HasTemporaryName(temporary)) {
            int err = LinkUnnamed(fd, host);
            published = err == 0;
            if (!published) SetLastErrorFromErrno(err);
        } else if (MapWindowsPath(temporary, temp, sizeof temp)) {
            published = PublishStoreFile(fd, temp, host);
        }
    }
    if (!published) {
        DWORD error = GetLastError();
        FileDiscard(file, temporary);
        SetLastError(error);
        return 0;
    }
    if (FileClose(file) != 0) {
        // What the close reports was never stored: the name must not stay.
        DWORD error = GetLastError();
        unlink(host);
        SetLastError(error);
        return 0;
    }
    return 1;
}

// A temporary file is taken only when no store holds it (its lock is free)
// and its name still names the file that was locked; a file whose
// temporary name is one of two (a store ended between its link and the
// removal of the temporary name) keeps its other name and its bytes.
int RemoveStaleStoreFiles(const char* directory) {
    char host[HOST_PATH_SIZE];
    if (directory == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (!MapWindowsPath(directory, host, sizeof host)) return -1;
    DIR* dir = opendir(host);
    if (dir == nullptr) {
        SetLastErrorForPath(errno, host);
        return -1;
    }
    int removed = 0;
    const int dirFd = dirfd(dir);
    struct dirent* entry;
    while ((entry = readdir(dir)) != nullptr) {
        if (!IsMadeStoreFileName(entry->d_name)) continue;
        int fd = openat(dirFd, entry->d_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held, named;
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && LockDescriptor(fd, 0) &&
            fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino && unlinkat(dirFd, entry->d_name, 0) == 0) {
            ++removed;
        }
        close(fd);
    }
    closedir(dir);
    return removed;
}

// A description of its own, through /proc, so that the position and the
// close are this caller's and the server's handle stays as it was.
FILE* FileOpenServerFile(intptr_t handle) {
    char self[32];  // strlen("/proc/self/fd/") and a descriptor's digits
    if (handle < 0 || handle > INT_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    snprintf(self, sizeof self, "/proc/self/fd/%d", static_cast<int>(handle));
    int fd = open(self, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        close(fd);
        return nullptr;
    }
    return ReadWriteFile(fd);
}

// Where the directory has no unnamed files, the file gets a temporary name
// of the stores' pattern for a moment, so that a crash between its create
// and its unlink leaves a name that RemoveStaleStoreFiles removes.
FILE* FileOpenSpoolBody(FILE* locked, const char* path) {
    char host[HOST_PATH_SIZE];
    char dir[HOST_PATH_SIZE];
    (void)locked;
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!MapWindowsPath(path, host, sizeof host)) return nullptr;
    HostDirectory(host, dir);
    int fd = OpenUnnamedIn(dir, 0600);
    if (fd < 0 && errno == EOPNOTSUPP) {
        char temporary[HOST_PATH_SIZE];
        fd = CreateStoreFile(path, temporary, sizeof temporary, host);
        if (fd < 0) return nullptr;
        if (unlink(host) != 0) {
            int err = errno;
            close(fd);
            SetLastErrorFromErrno(err);
            return nullptr;
        }
        return ReadWriteFile(fd);
    }
    if (fd < 0) {
        SetLastErrorForPath(errno, host);
        return nullptr;
    }
    return ReadWriteFile(fd);
}

// Drops the file: a temporary name goes while the lock still holds it.
void FileDiscard(FILE* file, const char* temporary) {
    char temp[HOST_PATH_SIZE];
    if (file == nullptr) return;
    if (HasTemporaryName(temporary) && MapWindowsPath(temporary, temp, sizeof temp) && NamesFile(temp, fileno(file))) {
        unlink(temp);
    }
    FileClose(file);
}

// Through the descriptor, past the C runtime's buffer and position.
int64_t FileReadAt(FILE* file, int64_t offset, void* buffer, size_t size) {
    if (!CheckReadAtArguments(offset)) return -1;
    int fd = FlushedDescriptor(file);
    if (fd < 0) return -1;
    ssize_t n;
    do {
        n = pread(fd, buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetLastErrorFromErrno(errno);
        return -1;
    }
    return static_cast<int64_t>(n);
}

int FileAppendBytes(const char* path, const void* bytes, size_t n) {
    if (path == nullptr || (bytes == nullptr && n > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!CheckCreateName(path)) return 0;
    char host[HOST_PATH_SIZE];
    if (!MapWindowsPath(path, host, sizeof host)) return 0;
    int fd = open(host, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        SetLastErrorForPath(errno, host);
        return 0;
    }
    const char* p = static_cast<const char*>(bytes);
    int ok = 1;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            SetLastErrorFromErrno(w < 0 ? errno : ENOSPC);
            ok = 0;
            break;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    if (close(fd) != 0 && ok) {
        SetLastErrorFromErrno(errno);
        ok = 0;
    }
    return ok;
}

BOOL DeleteFileA(LPCSTR lpFileName) {
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char host[HOST_PATH_SIZE];
    if (!MapWindowsPath(lpFileName, host, sizeof host)) return FALSE;
    if (unlink(host) != 0) {
        SetLastErrorForPath(errno, host);
        return FALSE;
    }
    return TRUE;
}
