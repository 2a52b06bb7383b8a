// Files by Windows path: modes, refused names, exclusive create, positions,
// truncation, range copy, deletion and the last error of failures.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/files.h"
#include "platform/lasterror.h"
#include "support/platform_column.h"
#include "support/test_prefix.h"

namespace {

// Exercises file calls that take Windows paths and work on stdio streams. Each test builds its own
// TestPrefix, acts on c:\temp through the calls under test and mostly checks the outcome through
// prefix.Host, which gives the host path of the same file. Several tests leave bytes in the stdio
// buffer on purpose, because the calls that work by offset have to take those bytes into account
// and still leave the stream position alone. The table-driven error checks clear the last error
// before each call, so a code left by an earlier failure cannot satisfy them.
TEST(FileOpen, WritesAndReadsBackByWindowsPath) {
    TestPrefix prefix;
    FILE* f = FileOpen("c:\\temp\\a.bin", "wb");
    ASSERT_NE(f, nullptr);
    const char bytes[] = "one\r\ntwo\0three";
    // The array is 14 bytes without its terminator. Its length comes from sizeof because strlen
    // would stop at the zero byte after "two".
    ASSERT_EQ(fwrite(bytes, 1, sizeof bytes - 1, f), sizeof bytes - 1);
    EXPECT_EQ(FileClose(f), 0);
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/a.bin")), std::string(bytes, sizeof bytes - 1));

    // The ".." and the capital drive letter must lead to the same file, which the "+" found at its
    // end confirms below.
    f = FileOpen("C:\\temp\\..\\temp\\a.bin", "ab");
    ASSERT_NE(f, nullptr);
    fputs("+", f);
    FileClose(f);
    f = FileOpen("c:\\temp\\a.bin", "rt");
    ASSERT_NE(f, nullptr);
    char line[64];
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, ON_PLATFORM("one\r\n", "one\n"));  // "t" reads CR LF as LF on Windows
    FileClose(f);
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/a.bin")).back(), '+');
    EXPECT_EQ(FileClose(nullptr), 0);
}

TEST(FileOpen, CreateRefusesWindowsInvalidNames) {
    TestPrefix prefix;
    // Device names are refused in any letter case and with any extension, and a space before the
    // dot does not hide them. Byte B9 is a superscript one in Latin-1, which Windows also treats
    // as a port digit after COM. The literal with \x1f is split because "\x1fb" would be read as
    // one longer escape.
    const char* names[] = {"a<b",
                           "a>b",
                           "a:b",
                           "a\"b",
                           "a|b",
                           "a?b",
                           "a*b",
                           "a\rb",
                           "line\n",
                           "\x01",
                           "a\x1f"
                           "b",
                           "tab\t",
                           "dot.",
                           "space ",
                           "NUL",
                           "con.txt",
                           "Lpt1.a.b",
                           "com\xB9",
                           "aux .x",
                           "CONOUT$"};
    for (const char* name : names) {
        std::string path = std::string("c:\\temp\\") + name;
        // Each of these modes would create a missing file, so the name has to be judged before
        // anything is opened.
        for (const char* mode : {"w", "wb", "a", "ab", "w+bx"}) {
            SCOPED_TRACE(path + " " + mode);
            SetLastError(0);
            EXPECT_EQ(FileOpen(path.c_str(), mode), nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
        }
    }
    // A refused name must not leave even an empty file behind.
    EXPECT_TRUE(std::filesystem::is_empty(prefix.Host("drive_c/temp")));
    // A directory may hold such bytes in Windows form only in its last component.
    FILE* f = FileOpen("c:\\temp\\ok name.txt", "wb");
    EXPECT_NE(f, nullptr);
    FileClose(f);
    EXPECT_TRUE(FileExists(prefix.Host("drive_c/temp/ok name.txt")));
}

TEST(FileOpen, ExclusiveCreateNeverTruncates) {
    TestPrefix prefix;
    WriteFileBytes(prefix.Host("drive_c/temp/kept.txt"), "keep me");
    SetLastError(0);
    EXPECT_EQ(FileOpen("c:\\temp\\kept.txt", "w+bx"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/kept.txt")), "keep me");

    FILE* f = FileOpen("c:\\temp\\new.txt", "w+bx");
    ASSERT_NE(f, nullptr);
    fputs("abc", f);
    // A stream open for update needs a seek or flush between writing and reading; this one also
    // goes back to the start.
    ASSERT_EQ(FileSeek(f, 0, SEEK_SET), 0);
    char back[4] = {};
    EXPECT_EQ(fread(back, 1, 3, f), 3u);
    EXPECT_STREQ(back, "abc");
    FileClose(f);
}

TEST(FileOpen, FailuresSetTheLastError) {
    TestPrefix prefix;
    WriteFileBytes(prefix.Host("drive_c/temp/plain"), "x");
    // A missing last component gives "file not found", but a missing directory, a missing drive or
    // a regular file in the middle of the path gives "path not found", for reading as well as
    // writing. The rows with bad modes use a file that exists, so only the mode can be the cause.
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

TEST(FileTruncate, CutsAfterFlushingPendingWrites) {
    TestPrefix prefix;
    FILE* f = FileOpen("c:\\temp\\t.bin", "w+b");
    ASSERT_NE(f, nullptr);
    fputs("0123456789", f);  // still in the stdio buffer
    EXPECT_EQ(FileTell(f), 10);
    // If the cut came before the flush, it would act on an empty file and the ten buffered bytes
    // would reach the disk afterwards. Flushed first, "0123456789" becomes "0123".
    ASSERT_EQ(FileTruncate(f, 4), 1);
    // The position is not pulled back to the new end. It stays at 10, six bytes past it, until the
    // seek below.
    EXPECT_EQ(FileTell(f), 10);
    ASSERT_EQ(FileSeek(f, 0, SEEK_END), 0);
    EXPECT_EQ(FileTell(f), 4);
    // A negative length is refused and leaves the four bytes as they are.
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
    // This is 5368709123, which does not fit in 32 bits. The shift is done on an int64_t because a
    // plain int would overflow.
    const int64_t beyond = (int64_t{5} << 30) + 3;
    ASSERT_EQ(FileSeek(f, beyond, SEEK_SET), 0);
    fputc('z', f);
    EXPECT_EQ(FileTell(f), beyond + 1);
    // Stepping back over the byte just written also allows the switch from writing to reading.
    ASSERT_EQ(FileSeek(f, -1, SEEK_CUR), 0);
    EXPECT_EQ(fgetc(f), 'z');
    SetLastError(0);
    // A position before the start of the file is refused.
    EXPECT_EQ(FileSeek(f, -5, SEEK_SET), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    FileClose(f);
}

// Bytes that differ at every offset, so a shifted or repeated block shows.
std::string PatternBytes(size_t n) {
    std::string bytes(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps at 32 bits by definition, and the start value is fixed, so
        // every run gets the same bytes. The top byte is taken because the low bits of such a
        // generator repeat after a short period.
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(x >> 24);
    }
    return bytes;
}

TEST(FileCopyRange, AppendsTheRangeAndMovesNeitherPosition) {
    TestPrefix prefix;
    // Three megabytes and 777 bytes, so a copy made in power-of-two blocks has to finish with a
    // partial one.
    const std::string source = PatternBytes((3u << 20) + 777);
    WriteFileBytes(prefix.Host("drive_c/temp/src.bin"), source);
    // A range that runs past the end of the source is not an error: 50 bytes asked for 10 before
    // the end give 10. A length of 0 copies nothing and returns 0.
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
        // These four bytes have to reach the file before the range does, or the range would start
        // at offset 0 instead of 4.
        if (row.toMode[0] == 'w') fputs("head", to);  // pending in the stdio buffer
        char first[3] = {};
        // The stream has usually read far ahead of these two bytes, so the position that must
        // survive is the stream's and not the descriptor's.
        ASSERT_EQ(fread(first, 1, 2, from), 2u);  // the C runtime holds a buffer of from
        ASSERT_EQ(FileCopyRange(from, row.offset, to, row.length), row.expected);
        EXPECT_EQ(FileTell(from), 2);
        // The file has grown by the copied range, yet the stream still stands right after "head",
        // or at 0 where nothing was written.
        EXPECT_EQ(FileTell(to), row.toMode[0] == 'w' ? 4 : 0);
        char next[3] = {};
        ASSERT_EQ(fread(next, 1, 2, from), 2u);
        EXPECT_EQ(std::string(next, 2), source.substr(2, 2));
        // Since the copy leaves the position at 4, writing "tail" without this seek would
        // overwrite the start of the range.
        ASSERT_EQ(FileSeek(to, 0, SEEK_END), 0);
        fputs("tail", to);
        FileClose(from);
        FileClose(to);
        std::string want = (row.toMode[0] == 'w' ? "head" : "") +
                           source.substr(static_cast<size_t>(row.offset), static_cast<size_t>(row.expected)) + "tail";
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of bytes.
        EXPECT_TRUE(ReadFileBytes(prefix.Host("drive_c/temp/dst.bin")) == want);
        // The "ab" row expects to append to an empty file, so the target of the row before has to
        // go.
        std::filesystem::remove(prefix.Host("drive_c/temp/dst.bin"));
    }
}

TEST(FileReadAt, ReadsByOffsetSeesPendingWritesAndKeepsThePosition) {
    TestPrefix prefix;
    FILE* f = FileOpen("c:\\temp\\at.bin", "w+b");
    ASSERT_NE(f, nullptr);
    fputs("0123456789", f);  // still in the stdio buffer
    // A read that reaches the end is short: 10 bytes from offset 7 give "789". At the end or past
    // it the result is 0, not an error.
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
    // A negative offset is an error even when no bytes are asked for.
    EXPECT_EQ(FileReadAt(f, -1, nullptr, 0), -1);
    // Lands after the 9 only because none of the reads moved the stream.
    fputs("ab", f);
    FileClose(f);
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/at.bin")), "0123456789ab");
}

TEST(FileCalls, ArgumentsOutsideTheContractAreRefusedBeforeAnyFileIsTouched) {
    TestPrefix prefix;
    FILE* from = FileOpen("c:\\temp\\from.bin", "w+b");
    FILE* to = FileOpen("c:\\temp\\to.bin", "w+b");
    ASSERT_NE(from, nullptr);
    ASSERT_NE(to, nullptr);
    fputs("0123", from);  // still in the stdio buffer: no refused call flushes it
    char buffer[4];
    // The calls are wrapped in lambdas so that each runs inside the loop, after the last error has
    // been cleared.
    const struct {
        const char* call;
        std::function<bool()> refused;
        DWORD error;
    } rows[] = {
        {"FileReadAt at -1", [&] { return FileReadAt(from, -1, buffer, sizeof buffer) == -1; },
         ERROR_INVALID_PARAMETER},
        {"FileWriteAt at -1", [&] { return FileWriteAt(from, -1, "z", 1) == 0; }, ERROR_INVALID_PARAMETER},
        {"FileTruncate to -1", [&] { return FileTruncate(from, -1) == 0; }, ERROR_INVALID_PARAMETER},
        {"FileCopyRange from -1", [&] { return FileCopyRange(from, -1, to, 4) == 0; }, ERROR_INVALID_PARAMETER},
        {"FileCopyRange of -1", [&] { return FileCopyRange(from, 0, to, -1) == 0; }, ERROR_INVALID_PARAMETER},
        {"FileOpenLocked of NULL", [&] { return FileOpenLocked(nullptr) == nullptr; }, ERROR_INVALID_PARAMETER},
        {"FileOpenLocked of a device name", [&] { return FileOpenLocked("c:\\temp\\nul.txt") == nullptr; },
         ERROR_INVALID_NAME},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call);
        SetLastError(0);
        EXPECT_TRUE(row.refused());
        // FileCopyRange returns 0 both for a refusal and for an empty range, so the last error is
        // what tells them apart.
        EXPECT_EQ(GetLastError(), row.error);
    }
    // "0123" is still in the buffer, so an empty file on disk shows that no refused call flushed
    // it.
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/from.bin")), "");
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/to.bin")), "");
    EXPECT_FALSE(std::filesystem::exists(prefix.Host("drive_c/temp/nul.txt")));
    FileClose(from);
    FileClose(to);
    // The pending bytes survive the refused calls and are written by the close.
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/from.bin")), "0123");
}

TEST(FileWriteAt, WritesByOffsetAfterPendingWritesAndKeepsThePosition) {
    TestPrefix prefix;
    FILE* f = FileOpen("c:\\temp\\wat.bin", "w+b");
    ASSERT_NE(f, nullptr);
    // On an empty file at offset 0, as the spool is written: a read from
    // the position sees the bytes.
    ASSERT_EQ(FileWriteAt(f, 0, "hello", 5), 1);
    char first[6] = {};
    ASSERT_EQ(fread(first, 1, 5, f), 5u);
    EXPECT_STREQ(first, "hello");
    // Returns to the start and lets the stream change from reading to writing.
    ASSERT_EQ(FileSeek(f, 0, SEEK_SET), 0);
    fputs("0123456789", f);  // still in the stdio buffer
    // Offset 2 lies inside the pending digits, so they must be flushed first or they would later
    // cover "ab". Offset 12 is past the end at 10 and leaves a two-byte hole. Writing nothing
    // succeeds.
    const struct {
        int64_t offset;
        const char* bytes;
    } rows[] = {{2, "ab"}, {12, "xy"}, {0, ""}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.offset);
        ASSERT_EQ(FileWriteAt(f, row.offset, row.bytes, strlen(row.bytes)), 1);
        EXPECT_EQ(FileTell(f), 10);
    }
    SetLastError(0);
    EXPECT_EQ(FileWriteAt(nullptr, 0, "z", 1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // A failure made for a test writes nothing.
    FailFileWriteForTesting(1, ERROR_DISK_FULL);
    EXPECT_EQ(FileWriteAt(f, 0, "zz", 2), 0);
    // Switched off before the last error is read, and the code of the failed write must still be
    // there.
    FailFileWriteForTesting(0, 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    fputs("Z", f);  // at the kept position, over the hole
    FileClose(f);
    // The Z fills the first byte of the hole at offset 10 and offset 11 stays zero, which makes 10
    // + 1 + 1 + 2 = 14 bytes. The length is given because the literal contains that zero.
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/wat.bin")), std::string("01ab456789Z\0xy", 14));
}

TEST(DeleteFileA, DeletesFilesOnlyAndReportsWhy) {
    TestPrefix prefix;
    WriteFileBytes(prefix.Host("drive_c/temp/gone.txt"), "x");
    EXPECT_EQ(DeleteFileA("C:\\temp\\gone.txt"), TRUE);
    EXPECT_FALSE(FileExists(prefix.Host("drive_c/temp/gone.txt")));
    // The first row deletes the same file again and finds it missing. A directory is refused with
    // "access denied", and a drive that does not exist counts as a missing path.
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
