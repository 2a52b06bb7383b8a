// Files by Windows path where this platform has what Windows has not:
// symbolic links, permission bits, unnamed files handed over by a server.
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

TEST(FileOpen, ExclusiveCreateNeverFollowsALink) {
    TestPrefix prefix;
    WriteFileBytes(prefix.Host("drive_c/temp/kept.txt"), "keep me");
    ASSERT_EQ(symlink(prefix.Host("drive_c/temp/kept.txt").c_str(), prefix.Host("drive_c/temp/link.txt").c_str()), 0);
    ASSERT_EQ(symlink(prefix.Host("drive_c/temp/nothing").c_str(), prefix.Host("drive_c/temp/dangling").c_str()), 0);

    for (const char* name : {"c:\\temp\\link.txt", "c:\\temp\\dangling"}) {
        SCOPED_TRACE(name);
        SetLastError(0);
        EXPECT_EQ(FileOpen(name, "w+bx"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    }
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/kept.txt")), "keep me");
    EXPECT_FALSE(FileExists(prefix.Host("drive_c/temp/nothing")));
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

}  // namespace
