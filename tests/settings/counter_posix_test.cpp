// The persistent file counter where the test needs this platform's own
// profile calls (which keep every other line byte for byte), POSIX file
// modes and a process without root's rights.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "records.h"
#include "settings/counter_fixture.h"
#include "text.h"

namespace {

struct CounterPosixTest : CounterFixture {};

TEST_F(CounterPosixTest, OtherLinesOfTheFileAreKept) {
    const std::string before =
        "; Brimly settings\n[Brimly]\nTargetDir=c:\\temp\n\n[Internal]\nCounter=41\nOther=x\n[Security]\nSendMail=no\n";
    prefix.WriteIni(before);
    EXPECT_EQ(NextFileCounter(), 42);
    std::string expected = before;
    expected.replace(expected.find("Counter=41"), 10, "Counter=42");
    EXPECT_EQ(ReadFileBytes(prefix.IniPath()), expected);
}

// Runs two counter calls in a child without root's right to write anything,
// so that the read-only file or directory holds. Returns the two values.
std::pair<int32_t, int32_t> TwoCallsUnprivileged() {
    int fds[2];
    std::pair<int32_t, int32_t> values{0, 0};
    if (pipe(fds) != 0) return values;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        int32_t got[2] = {NextFileCounter(), NextFileCounter()};
        ssize_t n = write(fds[1], got, sizeof got);
        _exit(n == static_cast<ssize_t>(sizeof got) ? 0 : 3);
    }
    close(fds[1]);
    int32_t got[2] = {0, 0};
    ssize_t n = read(fds[0], got, sizeof got);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (n == static_cast<ssize_t>(sizeof got)) values = {got[0], got[1]};
    return values;
}

TEST_F(CounterPosixTest, UnwritableFileGivesTheSameValueAgain) {
    struct Row {
        const char* what;
        mode_t fileMode;
        mode_t dirMode;
    };
    const Row rows[] = {
        {"read-only file", 0444, 0777},
        {"read-only directory", 0644, 0555},
    };
    const std::string windowsDir = prefix.Host("drive_c/windows");
    chmod(prefix.root.c_str(), 0755);
    for (const Row& row : rows) {
        prefix.WriteIni("[Internal]\nCounter=41\n");
        chmod(prefix.IniPath().c_str(), row.fileMode);
        chmod(windowsDir.c_str(), row.dirMode);
        std::pair<int32_t, int32_t> values = TwoCallsUnprivileged();
        chmod(windowsDir.c_str(), 0755);
        chmod(prefix.IniPath().c_str(), 0644);
        EXPECT_EQ(values.first, 42) << row.what;
        EXPECT_EQ(values.second, 42) << row.what;
        EXPECT_EQ(StoredCounter(), "41") << row.what;
    }
}

// The administrator's INI file of edit i: every edit has the same length,
// and the counter comes late, so that a file half written holds none, but
// not last, so that what comes behind it is a setting.
std::string EditedIni(int i) {
    char text[200];
    snprintf(text, sizeof text,
             "[Brimly]\nTargetDir=c:\\temp\nPrefixFiles=no\n[Security]\nRejectExt=.e%02d\n[Internal]\nCounter=500\n"
             "[Redirection]\nOk=http://x/ok.html\n",
             i % 100);
    return text;
}

// The file without its Counter line: what the administrator's edit set.
std::string WithoutCounter(std::string text) {
    size_t at = text.find("Counter=");
    if (at != std::string::npos) text.erase(at, text.find('\n', at) + 1 - at);
    return text;
}

// `cat new.ini > brimly.ini` that stalls halfway: while the file holds only
// its first half, file parts are counted; then the rest arrives. The edit
// stands whole.
TEST_F(CounterPosixTest, AFileHalfWrittenInPlaceIsNotReplaced) {
    prefix.WriteIni(EditedIni(1));
    EXPECT_EQ(NextFileCounter(), 501);
    const std::string edit = EditedIni(2);
    const size_t half = edit.find("[Internal]");
    int fd = open(prefix.IniPath().c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, edit.data(), half), static_cast<ssize_t>(half));
    for (int i = 0; i < 3; ++i) NextFileCounter();
    ASSERT_EQ(write(fd, edit.data() + half, edit.size() - half), static_cast<ssize_t>(edit.size() - half));
    close(fd);
    EXPECT_EQ(ReadFileBytes(prefix.IniPath()), edit);
    EXPECT_EQ(NextFileCounter(), 501);
}

// Edits by an administrator while file parts are counted as fast as they
// come: rewritten in place (whole, or in two writes with a pause), or a
// new file renamed over the old. After every edit, once the counting has
// gone on, the file holds what the edit set. Prints the edits whose
// settings were lost.
TEST_F(CounterPosixTest, EditsWhileCountingAreNeverLost) {
    enum class How { InPlace, InPlaceWithPause, RenamedOver };
    const struct {
        const char* what;
        How how;
    } rows[] = {
        {"cat new.ini > brimly.ini", How::InPlace},
        {"the same, half written for a while", How::InPlaceWithPause},
        {"sed -i (a new file renamed over)", How::RenamedOver},
    };
    const int kEdits = 300;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        prefix.WriteIni(EditedIni(0));
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> calls{0};
        std::thread counting([&] {
            memset(&gSettings, 0, sizeof gSettings);
            TextCopy(gSettings.InitFilePath, "C:\\windows\\brimly.ini");
            while (!stop.load()) {
                NextFileCounter();
                calls.fetch_add(1);
            }
        });
        int lost = 0;
        const std::string ini = prefix.IniPath();
        for (int i = 1; i <= kEdits; ++i) {
            const std::string edit = EditedIni(i);
            if (row.how == How::RenamedOver) {
                WriteFileBytes(ini + ".sed", edit);
                ASSERT_EQ(rename((ini + ".sed").c_str(), ini.c_str()), 0);
            } else {
                int fd = open(ini.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ASSERT_GE(fd, 0);
                size_t half = row.how == How::InPlaceWithPause ? edit.size() / 2 : edit.size();
                ASSERT_EQ(write(fd, edit.data(), half), static_cast<ssize_t>(half));
                if (half < edit.size()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    ASSERT_EQ(write(fd, edit.data() + half, edit.size() - half),
                              static_cast<ssize_t>(edit.size() - half));
                }
                close(fd);
            }
            // Every count that began before the edit ended has ended too.
            uint64_t seen = calls.load();
            while (calls.load() < seen + 2) std::this_thread::yield();
            if (WithoutCounter(ReadFileBytes(ini)) != WithoutCounter(edit)) ++lost;
        }
        stop.store(true);
        counting.join();
        printf("[ measured ] %s: %d of %d edits lost\n", row.what, lost, kEdits);
        EXPECT_EQ(lost, 0);
    }
}

}  // namespace
