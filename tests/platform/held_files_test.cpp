// Files that one user holds against every other (the spool file) and files
// that get their name only once complete (a stored part), on either system.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/lasterror.h"
#include "support/test_prefix.h"

namespace {

const char kHeld[] = "c:\\temp\\Dump.brm";

// Reads what file holds from its start.
std::string ReadBack(FILE* file) {
    std::string bytes;
    char block[256];
    EXPECT_EQ(FileSeek(file, 0, SEEK_SET), 0);
    size_t n;
    while ((n = fread(block, 1, sizeof block, file)) > 0) bytes.append(block, n);
    return bytes;
}

// A second holder waits until the first has deleted and closed the file,
// and meanwhile neither empties it nor can have it deleted; then it holds
// a new, empty file at the same name.
TEST(FileOpenLocked, SecondHolderWaitsForTheFirst) {
    TestPrefix prefix;
    WriteFileBytes(prefix.Host("drive_c/temp/Dump.brm"), "left by a crash");
    FILE* first = FileOpenLocked(kHeld);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ReadBack(first), "");
    ASSERT_EQ(FileWrite(first, "first body", 10), 1);
    ASSERT_EQ(FileFlush(first), 1);

    std::atomic<bool> firstReleased{false};
    std::atomic<bool> secondHeld{false};
    std::atomic<bool> heldBeforeRelease{false};
    FILE* second = nullptr;
    std::thread waiter([&] {
        second = FileOpenLocked(kHeld);
        heldBeforeRelease = !firstReleased.load();
        secondHeld = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(secondHeld.load()) << "the second holder did not wait";
    EXPECT_EQ(ReadBack(first), "first body");
    SetLastError(0);
    EXPECT_EQ(DeleteUnlockedFile(kHeld), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(FileExists(prefix.Host("drive_c/temp/Dump.brm")));

    firstReleased = true;
    EXPECT_EQ(FileCloseAndDelete(first, kHeld), 0);
    waiter.join();
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(heldBeforeRelease.load());
    EXPECT_EQ(ReadBack(second), "");
    EXPECT_TRUE(FileExists(prefix.Host("drive_c/temp/Dump.brm")));
    EXPECT_EQ(FileCloseAndDelete(second, kHeld), 0);
    EXPECT_FALSE(FileExists(prefix.Host("drive_c/temp/Dump.brm")));

    // A file nobody holds is deleted.
    WriteFileBytes(prefix.Host("drive_c/temp/Dump.brm"), "left by a crash");
    EXPECT_EQ(DeleteUnlockedFile(kHeld), TRUE);
    EXPECT_FALSE(FileExists(prefix.Host("drive_c/temp/Dump.brm")));
    SetLastError(0);
    EXPECT_EQ(FileOpenLocked("c:\\missing\\Dump.brm"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// How FileCreateUnnamed makes its file: the system's way, or (here) under
// the temporary name as on a file system without unnamed files.
class Publish : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
#ifndef _WIN32
        UseNamedStoreFilesForTesting(GetParam() ? 1 : 0);
#else
        if (!GetParam()) GTEST_SKIP() << "Windows files always have a name";
#endif
    }
    void TearDown() override {
#ifndef _WIN32
        UseNamedStoreFilesForTesting(0);
#endif
    }
    // The names in drive_c/temp in order, joined by spaces.
    std::string Names() const {
        std::set<std::string> sorted;
        for (const auto& entry : std::filesystem::directory_iterator(prefix.Host("drive_c/temp"))) {
            sorted.insert(entry.path().filename().string());
        }
        std::string names;
        for (const std::string& name : sorted) names += (names.empty() ? "" : " ") + name;
        return names;
    }
    TestPrefix prefix;
};

const char kTemporary[] = "c:\\temp\\Dump.part";

TEST_P(Publish, FileAppearsOnlyWholeAndNeverOverAnother) {
    FILE* file = FileCreateUnnamed("c:\\temp\\a.bin", kTemporary);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(FileWrite(file, "complete", 8), 1);
    EXPECT_EQ(Names(), GetParam() ? "Dump.part" : "");
    if (GetParam()) {
        // Another store cannot take the temporary name meanwhile.
        SetLastError(0);
        EXPECT_EQ(FileCreateUnnamed("c:\\temp\\other.bin", kTemporary), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    ASSERT_EQ(FilePublish(file, "c:\\temp\\a.bin", kTemporary), 1);
    EXPECT_EQ(Names(), "a.bin");
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/a.bin")), "complete");

    // A name that is taken by now stays as it is, and the new file is gone.
    file = FileCreateUnnamed("c:\\temp\\a.bin", kTemporary);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(FileWrite(file, "second", 6), 1);
    SetLastError(0);
    EXPECT_EQ(FilePublish(file, "c:\\temp\\a.bin", kTemporary), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/a.bin")), "complete");
    EXPECT_EQ(Names(), "a.bin");

    // A discarded file leaves nothing.
    file = FileCreateUnnamed("c:\\temp\\b.bin", kTemporary);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(FileWrite(file, "part", 4), 1);
    FileDiscard(file, kTemporary);
    EXPECT_EQ(Names(), "a.bin");

    // What a crash left at the temporary name is replaced, not continued
    // (an unnamed file leaves nothing to a crash).
    if (GetParam()) WriteFileBytes(prefix.Host("drive_c/temp/Dump.part"), "left by a crash");
    file = FileCreateUnnamed("c:\\temp\\c.bin", kTemporary);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(FileWrite(file, "new", 3), 1);
    ASSERT_EQ(FilePublish(file, "c:\\temp\\c.bin", kTemporary), 1);
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/c.bin")), "new");
    EXPECT_EQ(Names(), "a.bin c.bin");

    // The final name is checked as any new name is.
    SetLastError(0);
    EXPECT_EQ(FileCreateUnnamed("c:\\temp\\nul.txt", kTemporary), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

INSTANTIATE_TEST_SUITE_P(Ways, Publish, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "UnderTheTemporaryName" : "AsTheSystemOffers";
                         });

}  // namespace
