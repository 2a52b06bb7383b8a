// The scan command line and the detached start of the scanner.
#include "notify/virus_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/test_prefix.h"

namespace {

// Checks how a configured template becomes a scanner command line and how RunVirusScan starts it.
// BuildScanCommand is tested as a plain string function; the ScanTest cases write a template into
// the INI file, call RunVirusScan and then read what a shell script playing the scanner recorded.
// The script runs on its own, so its result is visible only through the record file, which
// WaitForRecord polls for and then removes. The results expected here are 1 for a started scanner,
// 0 for one that could not be started or was refused, 10 for no scanner configured and 11 for an
// empty path.
const char kIni[] = "C:\\windows\\brimly.ini";

TEST(BuildScanCommand, FollowsTheTemplate) {
    struct Row {
        const char* scanTemplate;
        const char* path;
        const char* expected;
    };
    // The path gets quotes of its own unless the template already has one on both sides of %s; the
    // lone quote in the third row does not count. Only the first %s is filled and a later one
    // stays as text. %% becomes a single percent sign, so "%%s %s" keeps a literal %s and fills
    // the second. Other percent signs pass through.
    const Row rows[] = {
        {"scan %s", "c:\\temp\\my file.txt", "scan \"c:\\temp\\my file.txt\""},
        {"scan \"%s\" /quiet", "c:\\temp\\a b.txt", "scan \"c:\\temp\\a b.txt\" /quiet"},
        {"scan \"%s /x", "c:\\temp\\a.txt", "scan \"\"c:\\temp\\a.txt\" /x"},
        {"scan 100%% %s", "c:\\t\\a", "scan 100% \"c:\\t\\a\""},
        {"scan %%s %s", "c:\\t\\a", "scan %s \"c:\\t\\a\""},
        {"scan %s %s", "c:\\t\\a", "scan \"c:\\t\\a\" %s"},
        {"scan %d %", "c:\\t\\a", "scan %d %"},
        {"scan /all", "c:\\t\\a", "scan /all"},
        {"", "c:\\t\\a", ""},
    };
    for (const Row& row : rows) {
        char out[SCAN_COMMAND_SIZE];
        // A template without %s, even an empty one, is still a success.
        EXPECT_EQ(BuildScanCommand(row.scanTemplate, row.path, out, sizeof out), 1) << row.scanTemplate;
        EXPECT_STREQ(out, row.expected) << row.scanTemplate;
    }
}

TEST(BuildScanCommand, ReportsALineThatDoesNotFit) {
    char out[8];
    // The full line would be 16 characters, 5 for "scan " and 11 for the quoted path, against room
    // for 7 and the terminator.
    EXPECT_EQ(BuildScanCommand("scan %s", "c:\\temp\\x", out, sizeof out), 0);
    // Even after a failure the buffer has to hold a terminated string.
    EXPECT_LT(std::string(out).size(), sizeof out);
}

// A scanner stand-in that records how many arguments it got, each argument,
// and its parent, then renames its record into place.
struct ScanTest : ::testing::Test {
    TestPrefix prefix;
    std::string work;  // working directory of the test and the started process
    std::string oldCwd;

    void SetUp() override {
        work = prefix.Host("work");
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd = cwd;
        // A relative file made by a wrongly interpreted name, such as one from "touch injected",
        // would land in this directory, where the tests look for it.
        ASSERT_EQ(chdir(work.c_str()), 0);
        ASSERT_EQ(mkdir(prefix.Host("drive_c/tools").c_str(), 0755), 0);
        WriteScript(prefix.Host("drive_c/tools/record.sh"));
    }
    // Runs before prefix is destroyed, so the process is no longer inside the prefix by then.
    void TearDown() override { EXPECT_EQ(chdir(oldCwd.c_str()), 0); }

    std::string Record() const { return work + "/record"; }

    void WriteScript(const std::string& path) const {
        // The record holds the argument count, the parent's process id and then one line for each
        // argument, so n arguments give n + 2 lines. Writing to a .tmp name and renaming keeps
        // WaitForRecord from seeing a half-written record. printf is used for the arguments
        // because some shells' echo would interpret their backslashes.
        WriteFileBytes(path,
                       "#!/bin/sh\n"
                       "{ echo \"$#\"; echo \"$PPID\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
                           Record() + ".tmp' && mv '" + Record() + ".tmp' '" + Record() + "'\n");
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }

    // The recorded lines, once the script has written them.
    std::vector<std::string> WaitForRecord() const {
        // Waits at most 600 times 50 ms, which is 30 seconds.
        for (int i = 0; i < 600 && !FileExists(Record()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::vector<std::string> lines;
        std::string text = ReadFileBytes(Record());
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            lines.push_back(text.substr(start, nl - start));
        }
        // Without this the next call would return at once with the old record.
        unlink(Record().c_str());
        return lines;
    }
};

TEST_F(ScanTest, NoneInAnyCaseStartsNothing) {
    EXPECT_EQ(RunVirusScan(kIni, "c:\\temp\\a.txt"), 10);  // no INI file at all
    for (const char* value : {"none", "NONE", "NoNe"}) {
        prefix.WriteIni(std::string("[Security]\nVirusScan=") + value + "\n");
        EXPECT_EQ(RunVirusScan(kIni, "c:\\temp\\a.txt"), 10) << value;
    }
    // No stored file: the scanner is not started on an empty argument.
    prefix.WriteIni("[Security]\nVirusScan=c:\\tools\\record.sh %s\n");
    EXPECT_EQ(RunVirusScan(kIni, ""), 11);
    EXPECT_EQ(RunVirusScan(kIni, "c:\\temp\\a.txt"), 1);
    // Three lines are the count, the parent and one argument. The start also shows that the 11
    // above came from the empty path and not from the template.
    EXPECT_EQ(WaitForRecord().size(), 3u) << "the same template starts on a stored file";
}

// A stored path that holds a double quote cannot be given to the command
// as one argument (the quotes around it would end inside it): the scan is
// not run and fails, whether the template quotes it or not.
TEST_F(ScanTest, PathWithADoubleQuoteIsNeverScanned) {
    for (const char* scanTemplate : {"c:\\tools\\record.sh %s", "c:\\tools\\record.sh \"%s\""}) {
        prefix.WriteIni(std::string("[Security]\nVirusScan=") + scanTemplate + "\n");
        // Put between quotes, the second target would split into three arguments: c:\temp\x, the
        // INI file's path and y.txt.
        for (const char* target : {"c:\\temp\\say \"hi\"\\a.txt", "c:\\temp\\x\" c:\\windows\\brimly.ini \"y.txt"}) {
            EXPECT_EQ(RunVirusScan(kIni, target), 0) << scanTemplate << " " << target;
        }
    }
    EXPECT_FALSE(FileExists(Record()));
}

TEST_F(ScanTest, CommandsThatCannotStartGiveZero) {
    WriteFileBytes(prefix.Host("drive_c/tools/plain.sh"), "#!/bin/sh\n");  // not executable
    WriteFileBytes(prefix.Host("drive_c/tools/garbage"), "not a program\n");
    // This file may be executed, but it has neither a "#!" line nor a program format, so the
    // system refuses it. Expecting 0 means it must not be run as a shell script instead.
    ASSERT_EQ(chmod(prefix.Host("drive_c/tools/garbage").c_str(), 0755), 0);
    const char* templates[] = {
        "",
        "   ",
        "no-such-scanner-brimly %s",
        "c:\\tools\\missing.exe %s",
        "c:\\tools\\plain.sh %s",
        "c:\\tools\\garbage %s",
        "c:\\tools %s",
    };
    for (const char* scanTemplate : templates) {
        prefix.WriteIni(std::string("[Security]\nVirusScan=") + scanTemplate + "\n");
        // The failure has to be known by the time RunVirusScan returns, although a scanner that
        // does start is detached.
        EXPECT_EQ(RunVirusScan(kIni, "c:\\temp\\a.txt"), 0) << scanTemplate;
    }
}

TEST_F(ScanTest, TheStoredFileIsOneArgumentAndNothingElseRuns) {
    // Each name holds something a shell would split, expand or run. They must arrive unchanged,
    // down to the two spaces in a row.
    const char* names[] = {
        "plain.txt",
        "with two  spaces.txt",
        "semi;colon & amp | pipe > out.txt",
        "$(touch injected).txt",
        "`touch injected`.txt",
        "it's 'quoted'.txt",
        "star * and ~tilde #hash.txt",
    };
    prefix.WriteIni("[Security]\nVirusScan=c:\\tools\\record.sh %s\n");
    for (const char* name : names) {
        std::string target = std::string("c:\\temp\\") + name;
        ASSERT_EQ(RunVirusScan(kIni, target.c_str()), 1) << name;
        std::vector<std::string> lines = WaitForRecord();
        ASSERT_EQ(lines.size(), 3u) << name;
        EXPECT_EQ(lines[0], "1") << name;
        // The recorded parent must be some process other than this one.
        EXPECT_NE(lines[1], std::to_string(getpid())) << "the scanner is a child of the host";
        EXPECT_EQ(lines[2], prefix.Host("drive_c/temp/") + name);
    }
    // A shell would have created "injected" from the command substitutions and "out.txt" from the
    // redirection.
    EXPECT_FALSE(FileExists(work + "/injected"));
    EXPECT_FALSE(FileExists(work + "/out.txt"));
}

TEST_F(ScanTest, ArgumentsOfTheTemplateArriveSplitAndMapped) {
    struct Row {
        const char* scanTemplate;
        std::vector<std::string> args;  // "<target>" stands for the mapped target path
    };
    // In the third row \" inside quotes gives a plain quote character. In the last row the quoted
    // path joins the -f before it, so "-f" and a path with a space stay one argument.
    const Row rows[] = {
        {"c:\\tools\\record.sh --remove \"%s\"", {"--remove", "<target>"}},
        {"\"c:\\tools\\record.sh\" %s %s", {"<target>", "%s"}},
        {"c:\\tools\\record.sh 100%% \"a \\\"q\\\" b\" c:\\temp", {"100%", "a \"q\" b", "<temp>"}},
        {"record.sh %s", {"<target>"}},
        {"record.sh", {}},
        // Only drive paths and the stored file's path are mapped; options
        // and patterns with backslashes arrive byte for byte.
        {"c:\\tools\\record.sh --exclude=\\.tmp$ \\d+ \\\\server\\share %s",
         {"--exclude=\\.tmp$", "\\d+", "\\\\server\\share", "<target>"}},
        {"c:/tools/record.sh -f%s --log=%s.log c:/temp/x C:\\ c: rel\\dir",
         {"-f<target>", "--log=%s.log", "<drive_c>/temp/x", "<drive_c>/", "c:", "rel\\dir"}},
    };
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    // Lets the rows that name record.sh without a directory find it by search.
    setenv("PATH", (prefix.Host("drive_c/tools") + ":" + oldPath).c_str(), 1);
    for (const Row& row : rows) {
        prefix.WriteIni(std::string("[Security]\nVirusScan=") + row.scanTemplate + "\n");
        ASSERT_EQ(RunVirusScan(kIni, "c:\\temp\\up load.bin"), 1) << row.scanTemplate;
        std::vector<std::string> lines = WaitForRecord();
        ASSERT_EQ(lines.size(), row.args.size() + 2) << row.scanTemplate;
        EXPECT_EQ(lines[0], std::to_string(row.args.size()));
        for (size_t i = 0; i < row.args.size(); ++i) {
            std::string want = row.args[i];
            if (want == "<temp>") want = prefix.Host("drive_c/temp");
            // Host paths are known only at run time, so the rows carry marks. "-f<target>" becomes
            // "-f" followed by the host path of "up load.bin".
            const std::pair<std::string, std::string> marks[] = {{"<target>", prefix.Host("drive_c/temp/up load.bin")},
                                                                 {"<drive_c>", prefix.Host("drive_c")}};
            for (const auto& [mark, value] : marks) {
                size_t at = want.find(mark);
                if (at != std::string::npos) want.replace(at, mark.size(), value);
            }
            EXPECT_EQ(lines[i + 2], want) << row.scanTemplate;
        }
    }
    setenv("PATH", oldPath.c_str(), 1);
}

TEST_F(ScanTest, TheStartedProcessLeavesNoChildBehind) {
    prefix.WriteIni("[Security]\nVirusScan=c:\\tools\\record.sh %s\n");
    ASSERT_EQ(RunVirusScan(kIni, "c:\\temp\\a.txt"), 1);
    // Waiting for the record first makes sure the scanner really ran before children are looked
    // for.
    ASSERT_EQ(WaitForRecord().size(), 3u);
    errno = 0;
    // With WNOHANG, 0 would mean a child still running and a positive value an unreaped one. Only
    // -1 with ECHILD says there is no child at all.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
