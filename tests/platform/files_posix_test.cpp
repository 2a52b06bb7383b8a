// Files by Windows path where this platform has what Windows has not:
// symbolic links, permission bits, unnamed files handed over by a server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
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

// The server's file of the body is read where it lies, through a position
// of the caller's own: the server's handle keeps its position and stays
// open after the close; nothing gets a name. Only a regular file opens.
TEST(FileOpenServerFile, ReadsTheServersFileWhereItLies) {
    TestPrefix prefix;
    const std::string dir = prefix.Host("drive_c/temp");
    int fd = UnnamedFile(dir, "the body");
    if (fd < 0) GTEST_SKIP() << "no unnamed files on the prefix's file system";
    FILE* body = FileOpenServerFile(fd);
    ASSERT_NE(body, nullptr);
    char bytes[16] = {};
    EXPECT_EQ(fread(bytes, 1, sizeof bytes, body), 8u);
    EXPECT_STREQ(bytes, "the body");
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 8);
    EXPECT_EQ(FileClose(body), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    memset(bytes, 0, sizeof bytes);
    EXPECT_EQ(pread(fd, bytes, sizeof bytes, 0), 8);
    EXPECT_STREQ(bytes, "the body");
    close(fd);

    int directory = open(dir.c_str(), O_RDONLY | O_CLOEXEC);
    for (int handle : {directory, fd, -1}) {  // a directory, a closed handle, none
        SCOPED_TRACE(handle);
        EXPECT_EQ(FileOpenServerFile(handle), nullptr);
    }
    close(directory);
}

// A process killed while it holds the spool file and writes a body leaves
// no byte of the body: only the empty spool file, which the next holder
// takes over or DeleteUnlockedFile removes; also where the directory has
// no unnamed files.
TEST(FileOpenSpoolBody, AKilledHolderLeavesNoByteOfTheBody) {
    for (int way : {STORE_AS_SYSTEM, STORE_NAMED}) {
        SCOPED_TRACE(way);
        TestPrefix prefix;
        const char kSpool[] = "c:\\temp/Dump.brm";
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            UseNamedStoreFilesForTesting(way);
            FILE* spool = FileOpenLocked(kSpool);
            FILE* body = spool == nullptr ? nullptr : FileOpenSpoolBody(spool, kSpool);
            std::string bytes(1 << 20, 'b');
            char done = body != nullptr && FileWrite(body, bytes.data(), bytes.size()) && FileFlush(body) ? 'y' : 'n';
            if (write(ready[1], &done, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char done = 0;
        EXPECT_EQ(read(ready[0], &done, 1), 1);
        close(ready[0]);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(done, 'y');
        std::string names;
        for (const auto& entry : std::filesystem::directory_iterator(prefix.Host("drive_c/temp"))) {
            names += entry.path().filename().string() + "=" + std::to_string(entry.file_size()) + " ";
        }
        EXPECT_EQ(names, "Dump.brm=0 ");
        EXPECT_EQ(DeleteUnlockedFile(kSpool), TRUE);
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

namespace {

// Another host on a shared file system deletes the spool file between
// this host's lookup of its name and its open or its lock (the open of
// O_CREAT or the lock then fails with ENOENT, or ESTALE on a network file
// system): the holder tries again and holds the file the name has now,
// instead of failing the upload.
TEST(FileOpenLocked, AFileDeletedByAnotherHostMeanwhileIsTakenAnew) {
    struct Case {
        const char* title;
        int point;
        int error;
    };
    const Case cases[] = {
        {"open, ENOENT", LOCKED_OPEN_AT_OPEN, ENOENT},
        {"open, ESTALE", LOCKED_OPEN_AT_OPEN, ESTALE},
        {"lock, ENOENT", LOCKED_OPEN_AT_LOCK, ENOENT},
        {"lock, ESTALE", LOCKED_OPEN_AT_LOCK, ESTALE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        TestPrefix prefix;
        const char kSpool[] = "c:\\temp\\Dump.brm";
        FailLockedOpenForTesting(c.point, c.error);
        SetLastError(0);
        FILE* spool = FileOpenLocked(kSpool);
        FailLockedOpenForTesting(c.point, 0);
        ASSERT_NE(spool, nullptr) << GetLastError();
        struct stat byName, byFd;
        ASSERT_EQ(stat(prefix.Host("drive_c/temp/Dump.brm").c_str(), &byName), 0);
        ASSERT_EQ(fstat(fileno(spool), &byFd), 0);
        EXPECT_EQ(byName.st_ino, byFd.st_ino);
        EXPECT_EQ(FileCloseAndDelete(spool, kSpool), 0);
        EXPECT_FALSE(FileExists(prefix.Host("drive_c/temp/Dump.brm")));
    }
    // A missing directory stays a failure, not a wait.
    TestPrefix prefix;
    SetLastError(0);
    EXPECT_EQ(FileOpenLocked("c:\\missing\\Dump.brm"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// A spool name that is a symbolic link is never followed: the file it
// points to is neither locked nor emptied.
TEST(FileOpenLocked, NeverFollowsALink) {
    TestPrefix prefix;
    WriteFileBytes(prefix.Host("drive_c/temp/kept.txt"), "keep me");
    ASSERT_EQ(symlink(prefix.Host("drive_c/temp/kept.txt").c_str(), prefix.Host("drive_c/temp/Dump.brm").c_str()), 0);
    SetLastError(0);
    EXPECT_EQ(FileOpenLocked("c:\\temp\\Dump.brm"), nullptr);
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/kept.txt")), "keep me");
}

}  // namespace
