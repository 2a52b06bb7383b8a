// Mapping of Windows paths below the platform prefix.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/lasterror.h"
#include "platform/paths.h"
#include "support/platform_column.h"
#include "support/test_prefix.h"

namespace {

// One path and its outcome; error is compared only when expected is NULL, so the 0 in the other
// rows is a filler.
struct MapRow {
    const char* windowsPath;
    const char* expected;  // below the prefix when it starts with "<p>", else as is; NULL: fails
    DWORD error;
};

// Checks each path's result against the table: a drive without a directory below the prefix and a
// server share both fail, while a relative path only has its separators turned.
TEST(MapWindowsPath, MapsDrivesSeparatorsAndPassesPosixPaths) {
    TestPrefix prefix;
    const MapRow rows[] = {
        {"C:\\temp\\a.txt", "<p>/drive_c/temp/a.txt", 0},
        {"c:\\temp\\a.txt", "<p>/drive_c/temp/a.txt", 0},
        {"c:/temp/a.txt", "<p>/drive_c/temp/a.txt", 0},
        {"C:\\windows\\brimly.ini", "<p>/drive_c/windows/brimly.ini", 0},
        {"c:x.txt", "<p>/drive_c/x.txt", 0},
        {"\\temp\\b", "<p>/drive_c/temp/b", 0},
        // A POSIX absolute path is the host's own; on Windows it is rooted on drive C:.
        {"/srv/uploads\\a.txt", ON_PLATFORM("/srv/uploads/a.txt", "<p>/drive_c/srv/uploads/a.txt"), 0},
        {"/srv/uploads", ON_PLATFORM("/srv/uploads", "<p>/drive_c/srv/uploads"), 0},
        {"sub\\dir\\f", "sub/dir/f", 0},
        {"d:\\data\\x", nullptr, ERROR_PATH_NOT_FOUND},
        {"D:x", nullptr, ERROR_PATH_NOT_FOUND},
        {"\\\\server\\share\\x", nullptr, ERROR_PATH_NOT_FOUND},
        {"/\\server\\share\\x", nullptr, ERROR_PATH_NOT_FOUND},
        {"", nullptr, ERROR_PATH_NOT_FOUND},
    };
    for (const MapRow& row : rows) {
        SCOPED_TRACE(row.windowsPath);
        char out[4096];
        // Cleared for each row, so that the code read after a failure comes from this call and not
        // from the row before.
        SetLastError(0);
        int ok = MapWindowsPath(row.windowsPath, out, sizeof out);
        if (row.expected == nullptr) {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(GetLastError(), row.error);
            // out starts uninitialized, so this holds only if a failing call itself writes the
            // empty string.
            EXPECT_STREQ(out, "");
            continue;
        }
        std::string want = row.expected;
        // Only a leading "<p>" is replaced, and its three characters are dropped:
        // "<p>/drive_c/x.txt" becomes the prefix root followed by "/drive_c/x.txt".
        if (want.rfind("<p>", 0) == 0) want = prefix.root + want.substr(3);
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(std::string(out), NativePath(want));
    }
}

// The same path fails and then succeeds with only drive_d created in between, so a drive found
// missing must not be remembered as such. The file x itself need not exist.
TEST(MapWindowsPath, DriveAppearsWhenItsDirectoryExists) {
    TestPrefix prefix;
    char out[4096];
    EXPECT_EQ(MapWindowsPath("D:\\x", out, sizeof out), 0);
    ASSERT_TRUE(std::filesystem::create_directory(prefix.Host("drive_d")));
    ASSERT_EQ(MapWindowsPath("D:\\x", out, sizeof out), 1);
    EXPECT_EQ(std::string(out), NativePath(prefix.Host("drive_d/x")));
}

// The first prefix is gone before the second is made, so a root kept from the earlier call would
// show up as a wrong path here.
TEST(MapWindowsPath, PrefixIsReadAtEveryCall) {
    char out[4096];
    {
        TestPrefix first;
        ASSERT_EQ(MapWindowsPath("c:\\a", out, sizeof out), 1);
        EXPECT_EQ(std::string(out), NativePath(first.Host("drive_c/a")));
    }
    TestPrefix second;
    ASSERT_EQ(MapWindowsPath("c:\\a", out, sizeof out), 1);
    EXPECT_EQ(std::string(out), NativePath(second.Host("drive_c/a")));
}

TEST(MapWindowsPath, TooLongIsRefusedNeverCut) {
    TestPrefix prefix;
    std::string relative = "c:\\temp\\" + std::string(40, 'x');
    std::string full = NativePath(prefix.Host("drive_c/temp/") + std::string(40, 'x'));
    // The extra byte is for the terminating NUL, which makes this the smallest buffer that the
    // mapping must accept.
    std::vector<char> out(full.size() + 1);
    ASSERT_EQ(MapWindowsPath(relative.c_str(), out.data(), out.size()), 1);
    EXPECT_EQ(std::string(out.data()), full);
    // One byte less than needed: refused, nothing half written.
    SetLastError(0);
    EXPECT_EQ(MapWindowsPath(relative.c_str(), out.data(), out.size() - 1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    // The buffer still held the full path from the successful call above, so an empty string shows
    // that the refusal cleared it.
    EXPECT_STREQ(out.data(), "");
}

}  // namespace
