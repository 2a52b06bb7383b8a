// Program start without a shell, and the executable-file test.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/common/windows_path.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/paths.h"
#include "text.h"

extern char** environ;

namespace {

// Longest command line accepted: the scan line is at most 640 characters
// (a 511-character template, a 127-character path and two quotes); this
// leaves room for any hand-written one.
constexpr size_t kMaxCommandLine = 1023;
// Every argument takes at least one character and one separator, so a line
// within kMaxCommandLine never has more arguments than this.
constexpr size_t kMaxArgs = kMaxCommandLine / 2 + 1;
// Host paths of mapped arguments and the program, all together; PATH_MAX
// (4096) for each of a few paths.
constexpr size_t kPoolSize = 16384;
// A host path found on PATH: PATH_MAX.
constexpr size_t kMaxHostPath = 4096;

// The split command line: each argument zero-terminated in text, pointers
// in argv (argv[count] is NULL).
struct SplitLine {
    char text[kMaxCommandLine + 2];  // the arguments never take more than the line and one zero
    char* argv[kMaxArgs + 1];
    size_t count;
};

// 1 for the separators between arguments.
int IsBlank(char c) { return c == ' ' || c == '\t'; }

// Splits line into arguments by the Windows rules: the program name ends at
// blank outside quotes and quotes in it only group; in the other arguments
// 2n backslashes before a quote give n and the quote groups, 2n+1 give n and
// a literal quote, "" inside quotes gives a literal quote, and other
// backslashes are literal. Returns the number of arguments, 0 for an empty
// line or one with more than kMaxArgs.
size_t SplitCommandLine(const char* line, SplitLine* out) {
    size_t used = 0;
    out->count = 0;
    const char* p = line;
    while (IsBlank(*p)) ++p;
    if (*p == '\0') {
        out->argv[0] = nullptr;
        return 0;
    }
    // The program name.
    out->argv[out->count++] = out->text + used;
    int quoted = 0;
    for (; *p != '\0' && (quoted || !IsBlank(*p)); ++p) {
        if (*p == '"') {
            quoted = !quoted;
        } else {
            out->text[used++] = *p;
        }
    }
    out->text[used++] = '\0';
    for (;;) {
        while (IsBlank(*p)) ++p;
        if (*p == '\0') break;
        if (out->count == kMaxArgs) return 0;
        out->argv[out->count++] = out->text + used;
        quoted = 0;
        while (*p != '\0' && (quoted || !IsBlank(*p))) {
            if (*p == '\\') {
                size_t slashes = 0;
                while (*p == '\\') {
                    ++slashes;
                    ++p;
                }
                if (*p == '"') {
                    for (size_t i = 0; i < slashes / 2; ++i) out->text[used++] = '\\';
                    if (slashes % 2 == 1) {
                        out->text[used++] = '"';
                        ++p;
                    }
                } else {
                    for (size_t i = 0; i < slashes; ++i) out->text[used++] = '\\';
                }
            } else if (*p == '"') {
                if (quoted && p[1] == '"') {
                    out->text[used++] = '"';
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
            } else {
                out->text[used++] = *p++;
            }
        }
        out->text[used++] = '\0';
    }
    out->argv[out->count] = nullptr;
    return out->count;
}

// 1 when the argument is a Windows path with a drive: a letter, a colon and
// a backslash or slash. Any other argument, backslashes and all, is an
// option or a pattern of the program's own.
int IsDrivePath(const char* arg) { return HasDriveLetter(arg) && IsPathSeparator(arg[2]); }

// Replaces each argument that is a drive path by its host path, and in an
// argument that holds filePath (when given) that path by its host path,
// the text around it kept; the results are kept in pool. An argument that
// cannot be mapped stays as written. Returns 1, or 0 when the pool is full.
int MapArguments(SplitLine* line, const char* filePath, char* pool, size_t poolSize) {
    size_t used = 0;
    size_t fileLen = filePath != nullptr ? strlen(filePath) : 0;
    for (size_t i = 0; i < line->count; ++i) {
        const char* arg = line->argv[i];
        const char* at = fileLen > 0 ? strstr(arg, filePath) : nullptr;
        if (at == nullptr && !IsDrivePath(arg)) continue;
        if (used >= poolSize) return 0;
        char* slot = pool + used;
        size_t room = poolSize - used;
        size_t before = at != nullptr ? static_cast<size_t>(at - arg) : 0;
        // The text before the path, the mapped path, the text after it.
        if (!TextCopyBytes(slot, room, arg, before)) return 0;
        if (MapWindowsPath(at != nullptr ? filePath : arg, slot + before, room - before) == 0) {
            if (GetLastError() == ERROR_FILENAME_EXCED_RANGE) return 0;
            continue;
        }
        if (at != nullptr && !TextAppend(slot, room, at + fileLen)) return 0;
        line->argv[i] = slot;
        used += strlen(slot) + 1;
    }
    return 1;
}

// 1 when path names a regular file that this process may execute.
int IsRunnableFile(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// Finds the program: a name holding "/" is taken as it stands, any other is
// looked up in the directories of PATH (empty entries skipped, so the
// working directory is never searched by accident). Writes the path to run
// into out. Returns 1, or 0 when nothing runnable was found.
int FindProgram(const char* program, char* out, size_t size) {
    if (strchr(program, '/') != nullptr) {
        return TextCopy(out, size, program) && IsRunnableFile(out);
    }
    const char* path = getenv("PATH");
    if (path == nullptr) path = "/usr/local/bin:/usr/bin:/bin";
    while (*path != '\0') {
        const char* end = strchr(path, ':');
        size_t len = end ? static_cast<size_t>(end - path) : strlen(path);
        if (len > 0 && TextCopyBytes(out, size, path, len) && TextAppend(out, size, "/") &&
            TextAppend(out, size, program) && IsRunnableFile(out)) {
            return 1;
        }
        path += len;
        if (*path == ':') ++path;
    }
    return 0;
}

// Writes all of value to fd, in the child, where only async-signal-safe
// calls may be made.
void ReportChildError(int fd, int value) {
    ssize_t ignored = write(fd, &value, sizeof value);
    (void)ignored;
}

// Runs in the new process after the second fork: a clean signal state,
// stdin from /dev/null, no inherited descriptors beyond 0 to 2, then exec.
// Reports errno through reportFd when exec fails.
[[noreturn]] void ExecDetached(const char* path, char* const* argv, int reportFd, int nullFd) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    if (nullFd > 0) dup2(nullFd, 0);
    if (nullFd == 0) fcntl(0, F_SETFD, 0);
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execve(path, argv, environ);
    ReportChildError(reportFd, errno);
    _exit(127);
}

// Starts path with argv detached from the caller (a new session, through an
// intermediate process that exits at once and is reaped here). Returns 0
// when the program is running, otherwise the errno of the failure.
int SpawnDetached(const char* path, char* const* argv) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    int result = 0;
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        setsid();
        pid_t grandchild = fork();
        if (grandchild == 0) ExecDetached(path, argv, report[1], nullFd);
        if (grandchild < 0) ReportChildError(report[1], errno);
        _exit(0);
    }
    if (child < 0) result = errno;
    close(report[1]);
    if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        int childError = 0;
        ssize_t got;
        while ((got = read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
        }
        if (got == static_cast<ssize_t>(sizeof childError)) result = childError != 0 ? childError : ENOEXEC;
        else if (got != 0) result = EIO;
    }
    close(report[0]);
    if (nullFd >= 0) close(nullFd);
    return result;
}

// Little-endian 16- and 32-bit values of a header.
uint32_t ReadLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t ReadLe16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The kind of an MZ file: 32- or 64-bit when a PE header follows, DOS
// otherwise.
DWORD ClassifyMz(FILE* file, const unsigned char* head, size_t got) {
    if (got < 0x40) return SCS_DOS_BINARY;
    // "PE\0\0", the 20-byte file header, the optional header's magic.
    unsigned char pe[26];
    if (FileSeek(file, ReadLe32(head + 0x3c), SEEK_SET) != 0 || fread(pe, 1, sizeof pe, file) != sizeof pe ||
        memcmp(pe, "PE\0\0", 4) != 0) {
        return SCS_DOS_BINARY;
    }
    return ReadLe16(pe + 24) == 0x20b ? SCS_64BIT_BINARY : SCS_32BIT_BINARY;
}

// Splits the command line, maps its paths (into pool) and finds its program
// (into program, kMaxHostPath bytes). Returns 1, or 0 with the last error set.
int PrepareCommand(LPCSTR lpCmdLine, LPCSTR lpFilePath, SplitLine* line, char* pool, size_t poolSize, char* program) {
    if (lpCmdLine == nullptr || strlen(lpCmdLine) > kMaxCommandLine) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    if (SplitCommandLine(lpCmdLine, line) == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (!MapArguments(line, lpFilePath, pool, poolSize)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    if (!FindProgram(line->argv[0], program, kMaxHostPath)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return 1;
}

}  // namespace

UINT WinExec(LPCSTR lpCmdLine, UINT uCmdShow) { return WinExecWithFile(lpCmdLine, uCmdShow, nullptr); }

UINT WinExecWithFile(LPCSTR lpCmdLine, UINT uCmdShow, LPCSTR lpFilePath) {
    (void)uCmdShow;
    SplitLine line;
    char pool[kPoolSize];
    char program[kMaxHostPath];
    if (!PrepareCommand(lpCmdLine, lpFilePath, &line, pool, sizeof pool, program)) return 0;
    int err = SpawnDetached(program, line.argv);
    if (err != 0) {
        if (err == ENOEXEC) SetLastError(ERROR_BAD_EXE_FORMAT);
        else SetLastErrorFromErrno(err);
        return 0;
    }
    return WINEXEC_LAST_FAILURE + 2;  // 33, what Windows gives for a program it started
}

int FindCommandProgram(LPCSTR lpCmdLine, LPCSTR lpFilePath, char* out, size_t size) {
    SplitLine line;
    char pool[kPoolSize];
    char program[kMaxHostPath];
    if (!PrepareCommand(lpCmdLine, lpFilePath, &line, pool, sizeof pool, program)) return 0;
    if (!TextCopy(out, size, program)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    return 1;
}

BOOL GetBinaryTypeA(LPCSTR lpApplicationName, LPDWORD lpBinaryType) {
    // Enough for the MZ header up to its e_lfanew field at 0x3c.
    unsigned char head[64];
    FILE* file = FileOpen(lpApplicationName, "rb");
    if (file == nullptr) return FALSE;
    size_t got = fread(head, 1, sizeof head, file);
    BOOL isProgram = TRUE;
    DWORD kind = SCS_32BIT_BINARY;
    if (got >= 2 && head[0] == 'M' && head[1] == 'Z') {
        kind = ClassifyMz(file, head, got);
    } else if (got >= 5 && memcmp(head,
                                  "\x7f"
                                  "ELF",
                                  4) == 0) {
        kind = head[4] == 2 ? SCS_64BIT_BINARY : SCS_32BIT_BINARY;
    } else if (got >= 2 && head[0] == '#' && head[1] == '!') {
        kind = SCS_POSIX_BINARY;
    } else {
        isProgram = FALSE;
    }
    FileClose(file);
    if (!isProgram) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return FALSE;
    }
    if (lpBinaryType != nullptr) *lpBinaryType = kind;
    return TRUE;
}
