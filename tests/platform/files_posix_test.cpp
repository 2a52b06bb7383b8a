// Files by Windows path where this platform has what Windows has not:
// symbolic links, permission bits, unnamed files handed over by a server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// A store of another process (another host on a shared file system) in
// the same directory while this one's is open: each writes a file of its
// own and publishes its own bytes, and neither's sweep takes the other's.
TEST(FileCreateUnnamed, StoresOfTwoProcessesAtOnceNeverShare) {
    TestPrefix prefix;
    UseNamedStoreFilesForTesting(STORE_NAMED);
    char temporary[16 + STORE_FILE_NAME_SIZE];
    FILE* mine = FileCreateUnnamed("c:\\temp\\mine.bin", temporary, sizeof temporary);
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(FileWrite(mine, "this process", 12), 1);
    ASSERT_EQ(FileFlush(mine), 1);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes: 0 stored; 1 the create failed; 2 it shared the name;
        // 3 the publish failed; 4 the sweep took the other's file.
        char theirs[16 + STORE_FILE_NAME_SIZE];
        FILE* file = FileCreateUnnamed("c:\\temp\\theirs.bin", theirs, sizeof theirs);
        if (file == nullptr) _exit(1);
        if (strcmp(theirs, temporary) == 0) _exit(2);
        if (RemoveStaleStoreFiles("c:\\temp") != 0) _exit(4);
        if (!FileWrite(file, "the other", 9) || !FilePublish(file, "c:\\temp\\theirs.bin", theirs)) _exit(3);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    UseNamedStoreFilesForTesting(STORE_AS_SYSTEM);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(FilePublish(mine, "c:\\temp\\mine.bin", temporary), 1);
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/mine.bin")), "this process");
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/theirs.bin")), "the other");
}

// A temporary name that is not the store's file alone (a second name was
// given to it meanwhile) is never published through; the final name stays
// free.
TEST(FilePublish, NeverThroughATemporaryNameWithTwoLinks) {
    TestPrefix prefix;
    for (int way : {STORE_NAMED, STORE_NAMED_LINK, STORE_NAMED_COPY}) {
        SCOPED_TRACE(way);
        UseNamedStoreFilesForTesting(way);
        char temporary[16 + STORE_FILE_NAME_SIZE];
        FILE* file = FileCreateUnnamed("c:\\temp\\a.bin", temporary, sizeof temporary);
        ASSERT_NE(file, nullptr);
        std::string name = std::string(temporary).substr(8);
        ASSERT_EQ(link(prefix.Host("drive_c/temp/" + name).c_str(), prefix.Host("drive_c/temp/other").c_str()), 0);
        SetLastError(0);
        EXPECT_EQ(FilePublish(file, "c:\\temp\\a.bin", temporary), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_FALSE(FileExists(prefix.Host("drive_c/temp/a.bin")));
        EXPECT_FALSE(FileExists(prefix.Host("drive_c/temp/" + name)));
        unlink(prefix.Host("drive_c/temp/other").c_str());
    }
    UseNamedStoreFilesForTesting(STORE_AS_SYSTEM);
}

}  // namespace
