// The persistent file counter where the test needs this platform's own
// profile calls (which keep every other line byte for byte), POSIX file
// modes and a process without root's rights.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "settings/counter_fixture.h"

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

}  // namespace
