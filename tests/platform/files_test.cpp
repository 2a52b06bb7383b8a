// Files by Windows path: modes, refused names, exclusive create, positions,
// truncation, range copy, deletion and the last error of failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/lasterror.h"
#include "support/test_prefix.h"

namespace {

TEST(FileOpen, WritesAndReadsBackByWindowsPath) {
    TestPrefix prefix;
    FILE* f = FileOpen("c:\\temp\\a.bin", "wb");
    ASSERT_NE(f, nullptr);
    const char bytes[] = "one\r\ntwo\0three";
    ASSERT_EQ(fwrite(bytes, 1, sizeof bytes - 1, f), sizeof bytes - 1);
    EXPECT_EQ(FileClose(f), 0);
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/a.bin")), std::string(bytes, sizeof bytes - 1));

    f = FileOpen("C:\\temp\\..\\temp\\a.bin", "ab");
    ASSERT_NE(f, nullptr);
    fputs("+", f);
    FileClose(f);
    f = FileOpen("c:\\temp\\a.bin", "rt");
    ASSERT_NE(f, nullptr);
    char line[64];
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "one\r\n");
    FileClose(f);
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/a.bin")).back(), '+');
    EXPECT_EQ(FileClose(nullptr), 0);
}

TEST(FileOpen, CreateRefusesWindowsInvalidNames) {
    TestPrefix prefix;
    const char* names[] = {"a<b", "a>b", "a:b", "a\"b", "a|b", "a?b", "a*b", "a\rb", "line\n", "\x01", "tab\t",
                           "dot.", "space ", "NUL", "con.txt", "Lpt1.a.b", "com\xB9", "aux .x"};
    for (const char* name : names) {
        std::string path = std::string("c:\\temp\\") + name;
        for (const char* mode : {"wb", "ab", "w+bx"}) {
            SCOPED_TRACE(path + " " + mode);
            SetLastError(0);
            EXPECT_EQ(FileOpen(path.c_str(), mode), nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
        }
    }
    // A directory may hold such bytes in Windows form only in its last component.
    FILE* f = FileOpen("c:\\temp\\ok name.txt", "wb");
    EXPECT_NE(f, nullptr);
    FileClose(f);
    EXPECT_TRUE(FileExists(prefix.Host("drive_c/temp/ok name.txt")));
}

TEST(FileOpen, ExclusiveCreateNeverTruncatesNorFollows) {
    TestPrefix prefix;
    WriteFileBytes(prefix.Host("drive_c/temp/kept.txt"), "keep me");
    ASSERT_EQ(symlink(prefix.Host("drive_c/temp/kept.txt").c_str(), prefix.Host("drive_c/temp/link.txt").c_str()), 0);
    ASSERT_EQ(symlink(prefix.Host("drive_c/temp/nothing").c_str(), prefix.Host("drive_c/temp/dangling").c_str()), 0);

    for (const char* name : {"c:\\temp\\kept.txt", "c:\\temp\\link.txt", "c:\\temp\\dangling"}) {
        SCOPED_TRACE(name);
        SetLastError(0);
        EXPECT_EQ(FileOpen(name, "w+bx"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    }
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/kept.txt")), "keep me");
    EXPECT_FALSE(FileExists(prefix.Host("drive_c/temp/nothing")));

    FILE* f = FileOpen("c:\\temp\\new.txt", "w+bx");
    ASSERT_NE(f, nullptr);
    fputs("abc", f);
    ASSERT_EQ(FileSeek(f, 0, SEEK_SET), 0);
    char back[4] = {};
    EXPECT_EQ(fread(back, 1, 3, f), 3u);
    EXPECT_STREQ(back, "abc");
    FileClose(f);
}

TEST(FileOpen, FailuresSetTheLastError) {
    TestPrefix prefix;
    WriteFileBytes(prefix.Host("drive_c/temp/plain"), "x");
    const struct {
        const char* path;
        const char* mode;
        DWORD error;
    } rows[] = {
        {"c:\\temp\\missing.txt", "rb", ERROR_FILE_NOT_FOUND},
        {"c:\\nodir\\a.txt", "wb", ERROR_PATH_NOT_FOUND},
        {"c:\\nodir\\a.txt", "rb", ERROR_PATH_NOT_FOUND},
        {"c:\\temp\\plain\\a.txt", "wb", ERROR_PATH_NOT_FOUND},  // through a regular file
        {"d:\\a.txt", "wb", ERROR_PATH_NOT_FOUND},
        {"c:\\temp", "rb", ERROR_ACCESS_DENIED},  // a directory is no file
        {"c:\\temp", "wb", ERROR_ACCESS_DENIED},
        {"c:\\temp\\plain", "rw", ERROR_INVALID_PARAMETER},
        {"c:\\temp\\plain", "rx", ERROR_INVALID_PARAMETER},
        {"c:\\temp\\plain", "", ERROR_INVALID_PARAMETER},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " " + row.mode);
        SetLastError(0);
        EXPECT_EQ(FileOpen(row.path, row.mode), nullptr);
        EXPECT_EQ(GetLastError(), row.error);
    }
}

TEST(FileOpen, ReadOnlyFileRefusesWritingUnlessRoot) {
    if (geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
    TestPrefix prefix;
    WriteFileBytes(prefix.Host("drive_c/temp/ro"), "x");
    chmod(prefix.Host("drive_c/temp/ro").c_str(), 0444);
    SetLastError(0);
    EXPECT_EQ(FileOpen("c:\\temp\\ro", "ab"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(FileTruncate, CutsAfterFlushingPendingWrites) {
    TestPrefix prefix;
    FILE* f = FileOpen("c:\\temp\\t.bin", "w+b");
    ASSERT_NE(f, nullptr);
    fputs("0123456789", f);  // still in the stdio buffer
    EXPECT_EQ(FileTell(f), 10);
    ASSERT_EQ(FileTruncate(f, 4), 1);
    ASSERT_EQ(FileSeek(f, 0, SEEK_END), 0);
    EXPECT_EQ(FileTell(f), 4);
    EXPECT_EQ(FileTruncate(f, -1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    FileClose(f);
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/t.bin")), "0123");
    EXPECT_EQ(FileTruncate(nullptr, 0), 0);
}

TEST(FileSeek, HandlesOffsetsBeyondFourGigabytes) {
    TestPrefix prefix;
    FILE* f = FileOpen("c:\\temp\\sparse.bin", "w+b");
    ASSERT_NE(f, nullptr);
    const int64_t far = (int64_t{5} << 30) + 3;
    ASSERT_EQ(FileSeek(f, far, SEEK_SET), 0);
    fputc('z', f);
    EXPECT_EQ(FileTell(f), far + 1);
    ASSERT_EQ(FileSeek(f, -1, SEEK_CUR), 0);
    EXPECT_EQ(fgetc(f), 'z');
    SetLastError(0);
    EXPECT_EQ(FileSeek(f, -5, SEEK_SET), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    FileClose(f);
}

// Bytes that differ at every offset, so a shifted or repeated block shows.
std::string PatternBytes(size_t n) {
    std::string bytes(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(x >> 24);
    }
    return bytes;
}

TEST(FileCopyRange, AppendsTheRangeAndMovesNeitherPosition) {
    TestPrefix prefix;
    const std::string source = PatternBytes((3u << 20) + 777);
    WriteFileBytes(prefix.Host("drive_c/temp/src.bin"), source);
    const struct {
        const char* toMode;
        int64_t offset;
        int64_t length;
        int64_t expected;
    } rows[] = {
        {"w+b", 0, static_cast<int64_t>(source.size()), static_cast<int64_t>(source.size())},
        {"w+b", 1000, 2'500'000, 2'500'000},
        {"ab", 5, 100, 100},  // an append-only descriptor copies through the buffer
        {"w+b", static_cast<int64_t>(source.size()) - 10, 50, 10},  // the source ends first
        {"w+b", 17, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.toMode) + " " + std::to_string(row.offset) + "+" + std::to_string(row.length));
        FILE* from = FileOpen("c:\\temp\\src.bin", "rb");
        FILE* to = FileOpen("c:\\temp\\dst.bin", row.toMode);
        ASSERT_NE(from, nullptr);
        ASSERT_NE(to, nullptr);
        if (row.toMode[0] == 'w') fputs("head", to);  // pending in the stdio buffer
        char first[3] = {};
        ASSERT_EQ(fread(first, 1, 2, from), 2u);  // the C runtime holds a buffer of from
        ASSERT_EQ(FileCopyRange(from, row.offset, to, row.length), row.expected);
        EXPECT_EQ(FileTell(from), 2);
        EXPECT_EQ(FileTell(to), row.toMode[0] == 'w' ? 4 : 0);
        char next[3] = {};
        ASSERT_EQ(fread(next, 1, 2, from), 2u);
        EXPECT_EQ(std::string(next, 2), source.substr(2, 2));
        ASSERT_EQ(FileSeek(to, 0, SEEK_END), 0);
        fputs("tail", to);
        FileClose(from);
        FileClose(to);
        std::string want = (row.toMode[0] == 'w' ? "head" : "") +
                           source.substr(static_cast<size_t>(row.offset), static_cast<size_t>(row.expected)) + "tail";
        EXPECT_TRUE(ReadFileBytes(prefix.Host("drive_c/temp/dst.bin")) == want);
        unlink(prefix.Host("drive_c/temp/dst.bin").c_str());
    }
}

TEST(FileReadAt, ReadsByOffsetSeesPendingWritesAndKeepsThePosition) {
    TestPrefix prefix;
    FILE* f = FileOpen("c:\\temp\\at.bin", "w+b");
    ASSERT_NE(f, nullptr);
    fputs("0123456789", f);  // still in the stdio buffer
    const struct {
        int64_t offset;
        size_t size;
        const char* expected;
    } rows[] = {{0, 4, "0123"}, {7, 10, "789"}, {10, 4, ""}, {25, 4, ""}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.offset);
        char buffer[16] = {};
        ASSERT_EQ(FileReadAt(f, row.offset, buffer, row.size), static_cast<int64_t>(strlen(row.expected)));
        EXPECT_STREQ(buffer, row.expected);
        EXPECT_EQ(FileTell(f), 10);
    }
    EXPECT_EQ(FileReadAt(f, -1, nullptr, 0), -1);
    fputs("ab", f);
    FileClose(f);
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/at.bin")), "0123456789ab");
}

// A server's unnamed file with the given bytes, made in dir (O_TMPFILE
// with more flags when given); -1 where the file system has none.
int UnnamedFile(const std::string& dir, const std::string& bytes, int flags = 0) {
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | flags, 0600);
    if (fd >= 0 && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// The server's unnamed file becomes the held file at the path, its bytes
// unchanged and its handle still the server's; wherever it cannot be named
// (a file there, another file system, a named or unlinkable file, no
// descriptor at all) nothing at the path changes.
TEST(FileAdoptLocked, NamesAndHoldsTheServersFileOnlyWhereItCan) {
    TestPrefix prefix;
    const char kSpool[] = "c:\\temp\\Dump.brm";
    const std::string spool = prefix.Host("drive_c/temp/Dump.brm");
    const std::string dir = prefix.Host("drive_c/temp");
    int fd = UnnamedFile(dir, "the body");
    if (fd < 0) GTEST_SKIP() << "no unnamed files on the prefix's file system";
    FILE* held = FileAdoptLocked(kSpool, fd);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(ReadFileBytes(spool), "the body");
    char bytes[16] = {};
    EXPECT_EQ(FileReadAt(held, 0, bytes, sizeof bytes), 8);
    EXPECT_STREQ(bytes, "the body");
    SetLastError(0);
    EXPECT_EQ(DeleteUnlockedFile(kSpool), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    // Held already: another unnamed file is not named over it.
    int other = UnnamedFile(dir, "another body");
    ASSERT_GE(other, 0);
    EXPECT_EQ(FileAdoptLocked(kSpool, other), nullptr);
    EXPECT_EQ(ReadFileBytes(spool), "the body");
    close(other);
    EXPECT_EQ(FileCloseAndDelete(held, kSpool), 0);
    EXPECT_FALSE(FileExists(spool));
    memset(bytes, 0, sizeof bytes);
    EXPECT_EQ(pread(fd, bytes, sizeof bytes, 0), 8);
    EXPECT_STREQ(bytes, "the body");
    close(fd);

    WriteFileBytes(prefix.Host("drive_c/temp/named.bin"), "named");
    int named = open(prefix.Host("drive_c/temp/named.bin").c_str(), O_RDWR | O_CLOEXEC);
    int unlinkable = UnnamedFile(dir, "unlinkable", O_EXCL);
    struct stat here, shm;
    int elsewhere = stat(dir.c_str(), &here) == 0 && stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev
                        ? UnnamedFile("/dev/shm", "elsewhere")
                        : -1;
    for (int handle : {named, unlinkable, elsewhere, -1}) {
        SCOPED_TRACE(handle);
        if (handle == elsewhere && handle < 0) continue;  // no other file system to try
        EXPECT_EQ(FileAdoptLocked(kSpool, handle), nullptr);
        EXPECT_FALSE(FileExists(spool));
    }
    for (int handle : {named, unlinkable, elsewhere}) {
        if (handle >= 0) close(handle);
    }
}

TEST(DeleteFileA, DeletesFilesOnlyAndReportsWhy) {
    TestPrefix prefix;
    WriteFileBytes(prefix.Host("drive_c/temp/gone.txt"), "x");
    EXPECT_EQ(DeleteFileA("C:\\temp\\gone.txt"), TRUE);
    EXPECT_FALSE(FileExists(prefix.Host("drive_c/temp/gone.txt")));
    const struct {
        const char* path;
        DWORD error;
    } rows[] = {
        {"c:\\temp\\gone.txt", ERROR_FILE_NOT_FOUND},
        {"c:\\temp", ERROR_ACCESS_DENIED},
        {"q:\\x", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        SetLastError(0);
        EXPECT_EQ(DeleteFileA(row.path), FALSE);
        EXPECT_EQ(GetLastError(), row.error);
    }
}

}  // namespace
