// INI files through this platform's own profile calls: every edit seen by
// the next read on any file system, reads in a batch, writes in place,
// permissions, links and failed writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/lasterror.h"
#include "platform/posix/ini_file.h"
#include "platform/profile.h"
#include "profile_reads.h"
#include "support/test_prefix.h"

namespace {

// The Windows directory of a prefix on a file system of its own (type) for
// as long as the object lives. On ramfs file times come from the kernel's
// coarse clock, so that an edit within one tick keeps every time a stat
// shows. Mounting needs root.
struct MountedWindowsDir {
    MountedWindowsDir(const TestPrefix& prefix, const char* type) : dir(prefix.Host("drive_c/windows")) {
        if (geteuid() != 0) {
            why = std::string("mounting a ") + type + " needs root";
        } else if (mount(type, dir.c_str(), type, 0, nullptr) != 0) {
            why = std::string("cannot mount a ") + type + ": " + strerror(errno);
        } else {
            mounted = true;
        }
    }
    ~MountedWindowsDir() {
        if (mounted) umount2(dir.c_str(), MNT_DETACH);
    }
    std::string dir;
    bool mounted = false;
    std::string why;
};

// Every read sees the file as it is: an edit made right after a read, of
// any kind, is seen by the next read, also one that keeps the length and
// lands within the same tick of the file system's clock, and also a write
// that another thread makes through the profile calls.
class EveryEdit : public ::testing::TestWithParam<const char*> {};

TEST_P(EveryEdit, IsSeenByTheNextRead) {
    TestPrefix prefix;
    std::optional<MountedWindowsDir> mounted;
    if (GetParam() != nullptr) {
        mounted.emplace(prefix, GetParam());
        if (!mounted->mounted) GTEST_SKIP() << mounted->why;
    }
    const std::string ini = prefix.IniPath();
    auto overwrite = [&](const std::string& bytes) {
        int fd = open(ini.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        close(fd);
    };
    prefix.WriteIni("[Brimly]\nTargetDir=c:\\a00\n");
    EXPECT_EQ(ReadKey("Brimly", "TargetDir", "dflt"), "c:\\a00");
    // Same length, same file, one after the other as fast as they come.
    for (int i = 1; i < 100; ++i) {
        char value[8];
        snprintf(value, sizeof value, "a%02d", i);
        overwrite(std::string("[Brimly]\nTargetDir=c:\\") + value + "\n");
        EXPECT_EQ(ReadKey("Brimly", "TargetDir", "dflt"), std::string("c:\\") + value);
    }
    // The same through the profile call of another thread (a value of the
    // same length is written in place).
    for (int i = 0; i < 100; ++i) {
        char value[16];
        snprintf(value, sizeof value, "c:\\b%02d", i);
        std::thread writer([&] { EXPECT_EQ(WritePrivateProfileStringA("Brimly", "TargetDir", value, kIni), TRUE); });
        writer.join();
        EXPECT_EQ(ReadKey("Brimly", "TargetDir", "dflt"), value);
    }
    prefix.WriteIni("[Brimly]\nTargetDir=c:\\longer\n");
    EXPECT_EQ(ReadKey("Brimly", "TargetDir", "dflt"), "c:\\longer");
    // Replaced by another file of the same length.
    WriteFileBytes(ini + ".new", "[Brimly]\nTargetDir=c:\\LONGER\n");
    ASSERT_EQ(rename((ini + ".new").c_str(), ini.c_str()), 0);
    EXPECT_EQ(ReadKey("Brimly", "TargetDir", "dflt"), "c:\\LONGER");
    // A write of ours (in place, over the copy the read before it kept),
    // then an edit of the same length, as fast as they come.
    for (int i = 0; i < 50; ++i) {
        char ours[16], theirs[16];
        snprintf(ours, sizeof ours, "c:\\sec%03d", i);
        snprintf(theirs, sizeof theirs, "c:\\SEC%03d", i);
        EXPECT_EQ(ReadKey("Brimly", "TargetDir", "dflt").size(), strlen(ours));
        ASSERT_EQ(WritePrivateProfileStringA("Brimly", "TargetDir", ours, kIni), TRUE);
        EXPECT_EQ(ReadKey("Brimly", "TargetDir", "dflt"), ours);
        overwrite(std::string("[Brimly]\nTargetDir=") + theirs + "\n");
        EXPECT_EQ(ReadKey("Brimly", "TargetDir", "dflt"), theirs);
    }
    // Removed, then the drive's directory too.
    ASSERT_EQ(unlink(ini.c_str()), 0);
    EXPECT_EQ(ReadKey("Brimly", "TargetDir", "dflt"), "dflt");
    prefix.WriteIni("[Brimly]\nTargetDir=c:\\back\n");
    EXPECT_EQ(ReadKey("Brimly", "TargetDir", "dflt"), "c:\\back");
    mounted.reset();
    std::filesystem::rename(prefix.Host("drive_c"), prefix.Host("drive_x"));
    EXPECT_EQ(ReadKey("Brimly", "TargetDir", "dflt"), "dflt");
    std::filesystem::rename(prefix.Host("drive_x"), prefix.Host("drive_c"));
    prefix.WriteIni("[Brimly]\nTargetDir=c:\\back\n");
    EXPECT_EQ(ReadKey("Brimly", "TargetDir", "dflt"), "c:\\back");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, EveryEdit, ::testing::Values(static_cast<const char*>(nullptr), "ramfs", "tmpfs"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::string("On") + (param.param ? param.param : "ThePrefixFileSystem");
                         });

// Within a batch every read takes the file as the first read found it; an
// edit shows once the batch ends, and a write of the batch's thread ends
// its view at once.
TEST(GetPrivateProfileStringA, ABatchLooksAtTheFileOnce) {
    TestPrefix prefix;
    prefix.WriteIni("[Brimly]\nTargetDir=c:\\one\nPrefix=p1\n");
    BeginProfileBatch();
    EXPECT_EQ(ReadKey("Brimly", "TargetDir", "dflt"), "c:\\one");
    prefix.WriteIni("[Brimly]\nTargetDir=c:\\two\nPrefix=p2\n");
    EXPECT_EQ(ReadKey("Brimly", "Prefix", "dflt"), "p1");
    ASSERT_EQ(WritePrivateProfileStringA("Brimly", "Prefix", "p3", kIni), TRUE);
    EXPECT_EQ(ReadKey("Brimly", "TargetDir", "dflt"), "c:\\two");
    EXPECT_EQ(ReadKey("Brimly", "Prefix", "dflt"), "p3");
    prefix.WriteIni("[Brimly]\nTargetDir=c:\\six\nPrefix=p4\n");
    EXPECT_EQ(ReadKey("Brimly", "Prefix", "dflt"), "p3");
    EndProfileBatch();
    EXPECT_EQ(ReadKey("Brimly", "TargetDir", "dflt"), "c:\\six");
    EXPECT_EQ(ReadKey("Brimly", "Prefix", "dflt"), "p4");
}

TEST(WritePrivateProfileStringA, KeepsPermissionsAndLeavesNoTemporaryFile) {
    TestPrefix prefix;
    prefix.WriteIni("[Internal]\r\nCounter=1\r\n");
    chmod(prefix.IniPath().c_str(), 0640);
    ASSERT_EQ(WritePrivateProfileStringA("Internal", "Counter", "2", kIni), TRUE);
    struct stat st;
    ASSERT_EQ(stat(prefix.IniPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::string listing;
    for (const auto& entry : std::filesystem::directory_iterator(prefix.Host("drive_c/windows")))
        listing += entry.path().filename().string() + " ";
    EXPECT_EQ(listing, "brimly.ini ");
}

// A value of the old one's length whose changed bytes lie in one 512-byte
// block is written into the same file; any other change makes a new file.
// Either way every other byte stays.
TEST(WritePrivateProfileStringA, SameLengthValueIsWrittenInPlace) {
    const std::string head = "; settings\r\n[Brimly]\r\nTargetDir=c:\\temp\r\n[Internal]\r\n";
    // Pads the key line so that its value starts at offset at.
    auto counterAt = [&](size_t at, const char* value) {
        std::string line = "Counter=";
        std::string pad(at - head.size() - line.size(), ' ');
        return head + line + pad + value + "\r\nZ=z\r\n";
    };
    const struct {
        const char* what;
        std::string before;
        const char* value;
        std::string after;
        bool sameFile;
    } rows[] = {
        {"counter step", head + "Counter=41\r\nZ=z\r\n", "42", head + "Counter=42\r\nZ=z\r\n", true},
        {"carry inside a block", counterAt(400, "1099"), "1100", counterAt(400, "1100"), true},
        {"changed bytes across two blocks", counterAt(511, "19"), "20", counterAt(511, "20"), false},
        {"unchanged bytes across two blocks", counterAt(510, "121"), "122", counterAt(510, "122"), true},
        {"longer value", head + "Counter=99\r\nZ=z\r\n", "100", head + "Counter=100\r\nZ=z\r\n", false},
        {"same value", head + "Counter=7\r\nZ=z\r\n", "7", head + "Counter=7\r\nZ=z\r\n", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TestPrefix prefix;
        prefix.WriteIni(row.before);
        chmod(prefix.IniPath().c_str(), 0640);
        struct stat before, after;
        ASSERT_EQ(stat(prefix.IniPath().c_str(), &before), 0);
        ASSERT_EQ(WritePrivateProfileStringA("Internal", "Counter", row.value, kIni), TRUE);
        ASSERT_EQ(stat(prefix.IniPath().c_str(), &after), 0);
        EXPECT_EQ(ReadFileBytes(prefix.IniPath()), row.after);
        EXPECT_EQ(after.st_ino == before.st_ino, row.sameFile);
        EXPECT_EQ(after.st_mode & 07777, 0640u);
    }
}

TEST(WritePrivateProfileStringA, WritesThroughASymbolicLink) {
    TestPrefix prefix;
    WriteFileBytes(prefix.Host("drive_c/real.ini"), "[Internal]\nCounter=1\n");
    ASSERT_EQ(symlink(prefix.Host("drive_c/real.ini").c_str(), prefix.IniPath().c_str()), 0);
    ASSERT_EQ(WritePrivateProfileStringA("Internal", "Counter", "2", kIni), TRUE);
    struct stat st;
    ASSERT_EQ(lstat(prefix.IniPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/real.ini")), "[Internal]\nCounter=2\n");
}

TEST(WritePrivateProfileStringA, RefusesTextsThatWouldBreakLines) {
    TestPrefix prefix;
    const char before[] = "[Internal]\r\nCounter=1\r\n";
    prefix.WriteIni(before);
    const struct {
        const char* section;
        const char* key;
        const char* value;
    } rows[] = {
        {"Internal", "Counter", "2\r\n[Brimly]"},
        {"Internal", "Counter", "2\n"},
        {"Int]ernal", "Counter", "2"},
        {"Internal", "Coun=ter", "2"},
        {"Internal\n", "Counter", "2"},
        {"", "Counter", "2"},
        {nullptr, "Counter", "2"},
        {"Internal", "", "2"},
    };
    for (const auto& row : rows) {
        SetLastError(0);
        EXPECT_EQ(WritePrivateProfileStringA(row.section, row.key, row.value, kIni), FALSE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_EQ(ReadFileBytes(prefix.IniPath()), before);
}

TEST(WritePrivateProfileStringA, FailedWriteLeavesTheFileUnchanged) {
    TestPrefix prefix;
    const std::string before = "[Brimly]\r\nTargetDir=c:\\temp\r\n[Internal]\r\nCounter=1\r\n";
    prefix.WriteIni(before);
    // A file size limit makes every write past it fail, as a full disk
    // does, also for root.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = before.size();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    SetLastError(0);
    BOOL ok = WritePrivateProfileStringA("Internal", "Counter", "1000000", kIni);
    DWORD error = GetLastError();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(ok, FALSE);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(ReadFileBytes(prefix.IniPath()), before);
    std::string listing;
    for (const auto& entry : std::filesystem::directory_iterator(prefix.Host("drive_c/windows")))
        listing += entry.path().filename().string() + " ";
    EXPECT_EQ(listing, "brimly.ini ");
}

TEST(WritePrivateProfileStringA, ReadOnlyDirectoryRefusesUnlessRoot) {
    if (geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
    TestPrefix prefix;
    prefix.WriteIni("[Internal]\r\nCounter=1\r\n");
    chmod(prefix.Host("drive_c/windows").c_str(), 0555);
    SetLastError(0);
    EXPECT_EQ(WritePrivateProfileStringA("Internal", "Counter", "2", kIni), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    chmod(prefix.Host("drive_c/windows").c_str(), 0755);
    EXPECT_EQ(ReadFileBytes(prefix.IniPath()), "[Internal]\r\nCounter=1\r\n");
}

// An administrator's edit that lands while a write of ours is under way:
// after the write has read the file (INI_HOOK_READ), as `cat new.ini >
// brimly.ini` (whole, or half of it for a while) or `sed -i` (a new file
// renamed over the old) would make it. The write never puts back what the
// edit replaced: the file ends as the edit left it, with at most the
// written value in it.
enum class Edit { InPlaceWhole, InPlaceHalf, RenamedOver };
Edit gEdit;
std::string gEditText;
int gEditFd = -1;
int gEditsDone = 0;

void EditAfterTheRead(int point, const char* host) {
    if (point != INI_HOOK_READ || gEditsDone++ > 0) return;
    if (gEdit == Edit::RenamedOver) {
        std::string temp = std::string(host) + ".sed";
        WriteFileBytes(temp, gEditText);
        rename(temp.c_str(), host);
        return;
    }
    gEditFd = open(host, O_WRONLY | O_TRUNC);
    size_t n = gEdit == Edit::InPlaceHalf ? gEditText.find("[Internal]") : gEditText.size();
    if (write(gEditFd, gEditText.data(), n) != static_cast<ssize_t>(n)) ADD_FAILURE() << "edit not written";
}

TEST(WritePrivateProfileStringA, NeverUndoesAnEditMadeMeanwhile) {
    const std::string before = "[Brimly]\nTargetDir=c:\\temp\n[Security]\nRejectExt=none\n[Internal]\nCounter=41\n";
    const std::string edited = "[Brimly]\nTargetDir=c:\\temp\n[Security]\nRejectExt=.exe\n[Internal]\nCounter=41\n";
    std::string written = edited;
    written.replace(written.find("41"), 2, "42");
    const struct {
        const char* what;
        Edit edit;
        std::string after;  // the file once the edit is complete
    } rows[] = {
        {"rewritten in place", Edit::InPlaceWhole, written},
        // The half holds no counter: only a new file could take it, and a
        // new file would lose the half yet to come.
        {"half rewritten in place", Edit::InPlaceHalf, edited},
        {"renamed over", Edit::RenamedOver, written},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TestPrefix prefix;
        prefix.WriteIni(before);
        gEdit = row.edit;
        gEditText = edited;
        gEditsDone = 0;
        SetIniWriteHookForTesting(EditAfterTheRead);
        WritePrivateProfileStringA("Internal", "Counter", "42", kIni);
        SetIniWriteHookForTesting(nullptr);
        if (gEditFd >= 0) {
            size_t n = gEditText.size() - gEditText.find("[Internal]");
            if (row.edit == Edit::InPlaceHalf &&
                write(gEditFd, gEditText.data() + gEditText.size() - n, n) != static_cast<ssize_t>(n)) {
                ADD_FAILURE() << "edit not finished";
            }
            close(gEditFd);
            gEditFd = -1;
        }
        EXPECT_EQ(gEditsDone > 0, true);
        EXPECT_EQ(ReadFileBytes(prefix.IniPath()), row.after);
    }
}

// A `sed -i` or `mv` edit that lands after a replacement of ours found the
// file unchanged under its lock, just before the new file takes its place
// (INI_HOOK_LOCKED): the replacement never puts back what the edit
// replaced, nor removes the edited file; it writes its value into the edit.
// The replacement runs for a value of another length, and for any value
// when the INI file is a symbolic link (the link stays).
void RenameOverAfterTheCheck(int point, const char* host) {
    if (point != INI_HOOK_LOCKED || gEditsDone++ > 0) return;
    std::string temp = std::string(host) + ".sed";
    WriteFileBytes(temp, gEditText);
    if (rename(temp.c_str(), host) != 0) ADD_FAILURE() << "edit not renamed over";
}

TEST(WritePrivateProfileStringA, NeverReplacesAFileRenamedOverAfterItsCheck) {
    const struct {
        const char* what;
        bool linked;
        const char* stored;
        const char* written;
    } rows[] = {
        {"a value of another length", false, "9", "10"},
        {"a symbolic link, a value of the same length", true, "41", "42"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TestPrefix prefix;
        auto ini = [](const char* reject, const char* counter) {
            return std::string("[Security]\nRejectExt=") + reject + "\n[Internal]\nCounter=" + counter + "\n";
        };
        std::string file = prefix.IniPath();
        if (row.linked) {
            file = prefix.Host("drive_c/windows/settings.ini");
            ASSERT_EQ(symlink("settings.ini", prefix.IniPath().c_str()), 0);
        }
        WriteFileBytes(file, ini("none", row.stored));
        gEditText = ini(".exe", row.stored);
        gEditsDone = 0;
        SetIniWriteHookForTesting(RenameOverAfterTheCheck);
        EXPECT_EQ(WritePrivateProfileStringA("Internal", "Counter", row.written, kIni), TRUE);
        SetIniWriteHookForTesting(nullptr);
        EXPECT_EQ(gEditsDone > 0, true);
        EXPECT_EQ(ReadFileBytes(file), ini(".exe", row.written));
        struct stat st;
        EXPECT_EQ(lstat(prefix.IniPath().c_str(), &st) == 0 && S_ISLNK(st.st_mode), row.linked);
        EXPECT_FALSE(FileExists(file + ".sed"));
    }
}

// Someone else holding a lock on the INI file (flock) does not stall a
// write that must rebuild it: the write fails as for a file in use, the
// file unchanged, and succeeds once the lock is gone. A write that waited
// for the lock would get it only when the test gives it up, after 20
// seconds, and then succeed.
TEST(WritePrivateProfileStringA, ALockHeldByAnotherIsAFileInUse) {
    TestPrefix prefix;
    const std::string before = "[Internal]\nCounter=9\n";
    prefix.WriteIni(before);
    int held = open(prefix.IniPath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::mutex m;
    std::condition_variable cv;
    bool returned = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return returned; })) flock(held, LOCK_UN);
    });
    SetLastError(0);
    BOOL written = WritePrivateProfileStringA("Internal", "Counter", "10", kIni);
    DWORD error = GetLastError();
    {
        std::lock_guard<std::mutex> lock(m);
        returned = true;
    }
    cv.notify_one();
    watchdog.join();
    EXPECT_EQ(written, FALSE);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(ReadFileBytes(prefix.IniPath()), before);
    close(held);
    EXPECT_EQ(WritePrivateProfileStringA("Internal", "Counter", "10", kIni), TRUE);
    EXPECT_EQ(ReadFileBytes(prefix.IniPath()), "[Internal]\nCounter=10\n");
}

// An in-place edit that lands right behind a write of ours, before the
// write has taken the file's status (INI_HOOK_WRITTEN), is seen by the
// next read: the kept copy is not taken for the file. The edit's times lie
// beyond any clock's slack before the status is taken, so that only what
// the copy holds can tell.
void EditRightBehindTheWrite(int point, const char* host) {
    if (point != INI_HOOK_WRITTEN || gEditsDone++ > 0) return;
    int fd = open(host, O_WRONLY);
    const std::string at = "c:\\aaa";
    if (pwrite(fd, "c:\\bbb", at.size(), static_cast<off_t>(gEditText.find(at))) != static_cast<ssize_t>(at.size()))
        ADD_FAILURE() << "edit not written";
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(WritePrivateProfileStringA, AnEditRightBehindAnOwnWriteIsRead) {
    TestPrefix prefix;
    gEditText = "[Brimly]\nTargetDir=c:\\aaa\n[Internal]\nCounter=41\n";
    prefix.WriteIni(gEditText);
    // The copy the write starts from is kept once its times are settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ReadKey("Brimly", "TargetDir", "dflt"), "c:\\aaa");
    gEditsDone = 0;
    SetIniWriteHookForTesting(EditRightBehindTheWrite);
    EXPECT_EQ(WritePrivateProfileStringA("Internal", "Counter", "42", kIni), TRUE);
    SetIniWriteHookForTesting(nullptr);
    EXPECT_EQ(gEditsDone, 1);
    EXPECT_EQ(ReadKey("Brimly", "TargetDir", "dflt"), "c:\\bbb");
    EXPECT_EQ(ReadKey("Internal", "Counter", "dflt"), "42");
}

}  // namespace
