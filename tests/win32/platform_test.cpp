// What only Windows has of the platform layer: the machine's own drives,
// text-mode line ends, names that match in any case, files deleted while
// open, its executable test and WinExec. The contract both platforms share
// is tested in tests/platform, on both builds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "notify/attachment.h"
#include "notify/virus_scan.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/test_prefix.h"
#include "text.h"

namespace {

const char kIni[] = "C:\\windows\\brimly.ini";

// Directory of this program, where the build also puts record_args.exe.
std::string ProgramDirectory() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string dir(path, n);
    return dir.substr(0, dir.find_last_of("\\/") + 1);
}

// Writes bytes through FileOpen in mode; 1 when every step succeeded.
int WriteThrough(const char* path, const char* mode, const std::string& bytes) {
    FILE* f = FileOpen(path, mode);
    if (f == nullptr) return 0;
    size_t n = fwrite(bytes.data(), 1, bytes.size(), f);
    return FileClose(f) == 0 && n == bytes.size();
}

// Reads a whole file through FileOpen in mode.
std::string ReadThrough(const char* path, const char* mode) {
    FILE* f = FileOpen(path, mode);
    if (f == nullptr) return "(not opened)";
    std::string bytes;
    for (int c; (c = fgetc(f)) != EOF;) bytes += static_cast<char>(c);
    FileClose(f);
    return bytes;
}

TEST(Win32Paths, WithoutPrefixPathsAreTheMachinesOwn) {
    unsetenv("BRIMLY_PREFIX");
    struct Row {
        const char* in;
        const char* out;
    };
    const Row rows[] = {
        {"C:\\temp\\a.txt", "C:\\temp\\a.txt"},
        {"c:\\temp/Dump.brm", "c:\\temp\\Dump.brm"},
        {"\\\\server\\share\\x", "\\\\server\\share\\x"},
        {"relative\\x", "relative\\x"},
    };
    for (const Row& row : rows) {
        char out[MAX_PATH];
        EXPECT_EQ(MapWindowsPath(row.in, out, sizeof out), 1) << row.in;
        EXPECT_STREQ(out, row.out) << row.in;
    }
    char windows[MAX_PATH];
    UINT n = GetWindowsDirectoryA(windows, sizeof windows);
    EXPECT_GT(n, 0u);
    EXPECT_EQ(windows[1], ':');
}

// The mapping of drives below the prefix is tested with the other
// platform's in tests/platform; a path already below the prefix is Windows'
// own.
TEST(Win32Paths, APathAlreadyBelowThePrefixIsUsedAsItStands) {
    TestPrefix prefix;
    char out[MAX_PATH];
    std::string below = prefix.Host("drive_c/temp/y");
    EXPECT_EQ(MapWindowsPath(below.c_str(), out, sizeof out), 1);
    EXPECT_TRUE(TextEqualsNoCase(out, (prefix.root + "\\drive_c\\temp\\y").c_str())) << out;
}

class Win32FilesTest : public ::testing::Test {
  protected:
    TestPrefix prefix;
};

TEST_F(Win32FilesTest, TextModeWritesAndReadsCrLf) {
    struct Row {
        const char* writeMode;
        const char* readMode;
        const char* onDisk;
        const char* readBack;
    };
    const Row rows[] = {
        {"w", "r", "a\r\nb\r\n", "a\nb\n"},
        {"wt", "rb", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"wb", "r", "a\nb\n", "a\nb\n"},
        {"w+bx", "rb", "a\nb\n", "a\nb\n"},
    };
    for (const Row& row : rows) {
        DeleteFileA("C:\\temp\\t.txt");
        ASSERT_EQ(WriteThrough("C:\\temp\\t.txt", row.writeMode, "a\nb\n"), 1) << row.writeMode;
        EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/t.txt")), row.onDisk) << row.writeMode;
        EXPECT_EQ(ReadThrough("C:\\temp\\t.txt", row.readMode), row.readBack) << row.writeMode;
    }
    // Appending in text mode adds CR LF lines after what is there.
    ASSERT_EQ(WriteThrough("C:\\temp\\t.txt", "a", "c\n"), 1);
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/t.txt")), "a\nb\nc\r\n");
}

TEST_F(Win32FilesTest, ExclusiveCreateNeverTouchesAnExistingFileInAnyCase) {
    WriteFileBytes(prefix.Host("drive_c/temp/Report.TXT"), "kept");
    const char* names[] = {"C:\\temp\\Report.TXT", "c:\\TEMP\\report.txt", "C:\\Temp\\REPORT.txt"};
    for (const char* name : names) {
        SetLastError(0);
        EXPECT_EQ(FileOpen(name, "w+bx"), nullptr) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS)) << name;
        // Names match in any case on Windows: the same file reads back.
        EXPECT_EQ(ReadThrough(name, "rb"), "kept") << name;
    }
}

TEST_F(Win32FilesTest, AnOpenFileCanBeDeleted) {
    FILE* f = FileOpen("C:\\temp\\open.bin", "w+bx");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(DeleteFileA("C:\\temp\\open.bin"));
    FileClose(f);
    EXPECT_FALSE(FileExists(prefix.Host("drive_c/temp/open.bin")));
}

class Win32ProgramTest : public ::testing::Test {
  protected:
    std::string Recorder() const { return ProgramDirectory() + "record_args.exe"; }

    // Waits for the recorder's file (it runs on its own) and returns it.
    std::string WaitForRecord() const {
        std::string path = prefix.Host("record.txt");
        for (int i = 0; i < 600 && !FileExists(path); ++i) Sleep(50);
        return ReadFileBytes(path);
    }
    TestPrefix prefix;
};

TEST_F(Win32ProgramTest, TheBinaryTypeTellsWindowsProgramsApart) {
    std::string copy = prefix.Host("drive_c/temp/scan.exe");
    ASSERT_TRUE(CopyFileA(Recorder().c_str(), copy.c_str(), FALSE));
    WriteFileBytes(prefix.Host("drive_c/temp/elf"), std::string("\x7f"
                                                                "ELF\x01\x01\x01",
                                                                7) +
                                                        std::string(64, '\0'));
    WriteFileBytes(prefix.Host("drive_c/temp/a.txt"), "text\n");
    DWORD type = 99;
    EXPECT_TRUE(GetBinaryTypeA("C:\\temp\\scan.exe", &type));
    EXPECT_EQ(type, static_cast<DWORD>(SCS_32BIT_BINARY));
    EXPECT_FALSE(GetBinaryTypeA("C:\\temp\\elf", &type));
    EXPECT_FALSE(GetBinaryTypeA("C:\\temp\\a.txt", &type));
    EXPECT_FALSE(GetBinaryTypeA("C:\\temp\\missing.exe", &type));

    // The attachment's mode text follows it: 777 for the program only.
    EXPECT_EQ(EncodeAttachment("C:\\temp\\scan.exe", "C:\\temp\\scan.exe.uu", ATTACH_BASE64), 0);
    EXPECT_NE(ReadFileBytes(prefix.Host("drive_c/temp/scan.exe.uu")).find("\r\nbegin-base64 777 scan.exe\r\n"),
              std::string::npos);
    EXPECT_EQ(EncodeAttachment("C:\\temp\\elf", "C:\\temp\\elf.uu", ATTACH_UUENCODE), 0);
    EXPECT_NE(ReadFileBytes(prefix.Host("drive_c/temp/elf.uu")).find("\r\nbegin 660 elf\r\n"), std::string::npos);
}

TEST_F(Win32ProgramTest, TheAttachmentIsATextFileWithCrLf) {
    WriteFileBytes(prefix.Host("drive_c/temp/a.txt"), std::string(100, 'x'));
    ASSERT_EQ(EncodeAttachment("C:\\temp\\a.txt", "C:\\temp\\a.txt.uu", ATTACH_UUENCODE), 0);
    std::string bytes = ReadFileBytes(prefix.Host("drive_c/temp/a.txt.uu"));
    size_t lf = 0, crlf = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\n') continue;
        ++lf;
        if (i > 0 && bytes[i - 1] == '\r') ++crlf;
    }
    EXPECT_GT(lf, 8u);
    EXPECT_EQ(crlf, lf);
    EXPECT_EQ(bytes.substr(0, 19), "MIME-Version: 1.0\r\n");
    EXPECT_EQ(bytes.substr(bytes.size() - 5), "end\r\n");
}

TEST_F(Win32ProgramTest, TheScanCommandGetsThePathAsOneArgument) {
    setenv("BRIMLY_RECORD_FILE", prefix.Host("record.txt").c_str(), 1);
    // The stored file's path as the extension names it: on Windows the
    // scanner finds it there itself.
    const char* targets[] = {"C:\\temp\\a b.txt", "C:\\temp\\x&y;z $(w) `v` 'u'.txt", "C:\\temp\\plain.txt"};
    const char* templates[] = {"%s", "\"%s\"", "/scan %s"};
    for (const char* target : targets) {
        for (const char* tmpl : templates) {
            DeleteFileA(prefix.Host("record.txt").c_str());
            prefix.WriteIni(std::string("[Security]\r\nVirusScan=") + Recorder() + " " + tmpl + "\r\n");
            EXPECT_EQ(RunVirusScan(kIni, target), 1) << target << " " << tmpl;
            std::string record = WaitForRecord();
            std::string args = record.substr(record.find("\narg:") + 1);
            std::string expected = std::string(tmpl[0] == '/' ? "arg:/scan\n" : "") + "arg:" + target + "\nend\n";
            EXPECT_EQ(args, expected) << target << " " << tmpl;
        }
    }
    unsetenv("BRIMLY_RECORD_FILE");
}

TEST_F(Win32ProgramTest, ScanResults) {
    struct Row {
        const char* ini;
        int expected;
    };
    const Row rows[] = {
        {"", 10},
        {"[Security]\r\nVirusScan=NoNe\r\n", 10},
        {"[Security]\r\nVirusScan=\r\n", 0},
        {"[Security]\r\nVirusScan=C:\\nowhere\\scan.exe %s\r\n", 0},
    };
    for (const Row& row : rows) {
        prefix.WriteIni(row.ini);
        EXPECT_EQ(RunVirusScan(kIni, "C:\\temp\\a.txt"), row.expected) << row.ini;
    }
}

}  // namespace
