// Files that one user holds against every other (the spool file) and files
// that get their name only once complete (a stored part), on either system.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "platform/common/store_name.h"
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

// The ways FileCreateUnnamed and FilePublish can take: the system's (an
// unnamed file here; a temporary name on Windows), and, forced here as on
// file systems that lack what this one offers, a temporary name published
// by a move that never replaces, by a link, or by a copy into an
// exclusive create.
#ifndef _WIN32
const int kWays[] = {STORE_AS_SYSTEM, STORE_NAMED, STORE_NAMED_LINK, STORE_NAMED_COPY};
#else
const int kWays[] = {0};
#endif

class Publish : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
#ifndef _WIN32
        UseNamedStoreFilesForTesting(GetParam());
#endif
    }
    void TearDown() override {
#ifndef _WIN32
        UseNamedStoreFilesForTesting(STORE_AS_SYSTEM);
#endif
    }
    // 1 when this way gives the file a temporary name while it is written.
    bool Named() const {
#ifndef _WIN32
        return GetParam() != STORE_AS_SYSTEM;
#else
        return true;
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

// Capacity of a temporary path in these tests: "c:\temp\" and a name.
constexpr size_t kTemporarySize = 16 + STORE_FILE_NAME_SIZE;

// The last component of a Windows path.
std::string LastName(const char* path) {
    std::string text = path;
    return text.substr(text.find_last_of("\\/") + 1);
}

TEST_P(Publish, FileAppearsOnlyWholeAndNeverOverAnother) {
    char temporary[kTemporarySize];
    FILE* file = FileCreateUnnamed("c:\\temp\\a.bin", temporary, sizeof temporary);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(FileWrite(file, "complete", 8), 1);
    ASSERT_EQ(FileFlush(file), 1);
    if (Named()) {
        // The temporary name has the pattern that no visitor's file may have.
        EXPECT_EQ(std::string(temporary).rfind("c:\\temp\\Dump.", 0), 0u) << temporary;
        EXPECT_TRUE(IsStoreFileName(temporary)) << temporary;
        EXPECT_EQ(Names(), LastName(temporary));
    } else {
        EXPECT_STREQ(temporary, "");
        EXPECT_EQ(Names(), "");
    }
    ASSERT_EQ(FilePublish(file, "c:\\temp\\a.bin", temporary), 1);
    EXPECT_EQ(Names(), "a.bin");
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/a.bin")), "complete");

    // A name that is taken by now stays as it is, and the new file is gone.
    file = FileCreateUnnamed("c:\\temp\\a.bin", temporary, sizeof temporary);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(FileWrite(file, "second", 6), 1);
    SetLastError(0);
    EXPECT_EQ(FilePublish(file, "c:\\temp\\a.bin", temporary), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/a.bin")), "complete");
    EXPECT_EQ(Names(), "a.bin");

    // A discarded file leaves nothing.
    file = FileCreateUnnamed("c:\\temp\\b.bin", temporary, sizeof temporary);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(FileWrite(file, "part", 4), 1);
    FileDiscard(file, temporary);
    EXPECT_EQ(Names(), "a.bin");

    // The final name is checked as any new name is.
    SetLastError(0);
    EXPECT_EQ(FileCreateUnnamed("c:\\temp\\nul.txt", temporary, sizeof temporary), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    // A temporary path that does not fit is refused before any file.
    char small[12];
    SetLastError(0);
    file = FileCreateUnnamed("c:\\temp\\c.bin", small, sizeof small);
    if (Named()) {
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    } else {
        ASSERT_NE(file, nullptr);  // an unnamed file needs no temporary path
        FileDiscard(file, small);
    }
    EXPECT_EQ(Names(), "a.bin");
}

// Two stores at once (two uploads of two processes or hosts in one
// directory) each write a file of their own and publish their own bytes;
// a leftover of a crash at any temporary name, also one that is a second
// name of a stored file, is never written into, and goes only once no
// store holds it.
TEST_P(Publish, StoresAtOnceNeverShareAndLeftoversAreNeverReused) {
    char first[kTemporarySize], second[kTemporarySize];
    FILE* one = FileCreateUnnamed("c:\\temp\\one.bin", first, sizeof first);
    FILE* two = FileCreateUnnamed("c:\\temp\\two.bin", second, sizeof second);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    if (Named()) {
        EXPECT_STRNE(first, second);
    }
    ASSERT_EQ(FileWrite(one, "first bytes", 11), 1);
    ASSERT_EQ(FileWrite(two, "second", 6), 1);
    // A sweep meanwhile takes neither.
    EXPECT_EQ(RemoveStaleStoreFiles("c:\\temp"), 0);
    ASSERT_EQ(FilePublish(two, "c:\\temp\\two.bin", second), 1);
    ASSERT_EQ(FilePublish(one, "c:\\temp\\one.bin", first), 1);
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/one.bin")), "first bytes");
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/two.bin")), "second");
    EXPECT_EQ(Names(), "one.bin two.bin");

    // Leftovers of crashed stores: a part under a temporary name, and a
    // temporary name that a crash between link and removal left as a
    // second name of a stored file; beside them the one name of earlier
    // versions, which is never used, nor removed (it may be a visitor's
    // file from before it was reserved).
    const std::string crashed = "Dump.otherhost.4242.00000000000000ff.part";
    WriteFileBytes(prefix.Host("drive_c/temp/" + crashed), "partial");
    WriteFileBytes(prefix.Host("drive_c/temp/Dump.part"), "left by a crash");
    std::error_code linked;
    std::filesystem::create_hard_link(prefix.Host("drive_c/temp/one.bin"),
                                      prefix.Host("drive_c/temp/Dump.host.1.0000000000000001.part"), linked);
    for (int round = 0; round < 3; ++round) {
        char temporary[kTemporarySize];
        std::string name = "new" + std::to_string(round) + ".bin";
        FILE* file = FileCreateUnnamed(("c:\\temp\\" + name).c_str(), temporary, sizeof temporary);
        ASSERT_NE(file, nullptr);
        if (Named()) {
            EXPECT_NE(LastName(temporary), crashed);
            EXPECT_NE(LastName(temporary), "Dump.part");
            EXPECT_NE(LastName(temporary), "Dump.host.1.0000000000000001.part");
        }
        ASSERT_EQ(FileWrite(file, "new", 3), 1);
        ASSERT_EQ(FilePublish(file, ("c:\\temp\\" + name).c_str(), temporary), 1);
        EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/" + name)), "new");
    }
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/one.bin")), "first bytes");
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/" + crashed)), "partial");

    // Nobody holds them: the sweep takes the names and nothing else.
    EXPECT_EQ(RemoveStaleStoreFiles("c:\\temp"), linked ? 1 : 2);
    EXPECT_EQ(Names(), "Dump.part new0.bin new1.bin new2.bin one.bin two.bin");
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/Dump.part")), "left by a crash");
    EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/one.bin")), "first bytes");
    EXPECT_EQ(RemoveStaleStoreFiles("c:\\temp"), 0);
    SetLastError(0);
    EXPECT_EQ(RemoveStaleStoreFiles("c:\\missing"), -1);
    EXPECT_NE(GetLastError(), 0u);
}

// The name of a way in the test's name.
std::string WayName(const ::testing::TestParamInfo<int>& param) {
    static const char* const kNames[] = {"AsTheSystemOffers", "ByAMoveThatNeverReplaces", "ByALink",
                                         "ByACopyIntoAnExclusiveCreate"};
    return kNames[param.param];
}

// A store whose random part comes out as that of a leftover's name (fixed
// here for its first name) never takes that file: it moves on to another
// name, and the leftover, a second name of a stored file or part of a
// crashed store, keeps its bytes.
TEST_P(Publish, ALeftoversNameIsNeverTaken) {
    if (!Named()) GTEST_SKIP() << "an unnamed file has no name to meet";
    const uint64_t kRandom = 0x0123456789abcdefull;
    for (bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "a second name of a stored file" : "part of a crashed store");
        char taken[kTemporarySize];
        FixStoreRandomForTesting(kRandom, 1);
        FILE* file = FileCreateUnnamed("c:\\temp\\a.bin", taken, sizeof taken);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(FileWrite(file, "stored", 6), 1);
        ASSERT_EQ(FilePublish(file, "c:\\temp\\a.bin", taken), 1);
        const std::string leftover = prefix.Host("drive_c/temp/" + LastName(taken));
        std::string kept = "partial";
        std::error_code error;
        if (linked) std::filesystem::create_hard_link(prefix.Host("drive_c/temp/a.bin"), leftover, error);
        if (linked && !error) {
            kept = "stored";
        } else {
            WriteFileBytes(leftover, kept);
        }
        char temporary[kTemporarySize];
        FixStoreRandomForTesting(kRandom, 1);
        file = FileCreateUnnamed("c:\\temp\\b.bin", temporary, sizeof temporary);
        ASSERT_NE(file, nullptr);
        EXPECT_NE(LastName(temporary), LastName(taken));
        ASSERT_EQ(FileWrite(file, "new", 3), 1);
        ASSERT_EQ(FilePublish(file, "c:\\temp\\b.bin", temporary), 1);
        EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/b.bin")), "new");
        EXPECT_EQ(ReadFileBytes(prefix.Host("drive_c/temp/a.bin")), "stored");
        EXPECT_EQ(ReadFileBytes(leftover), kept);
        for (const char* name : {"a.bin", "b.bin"}) std::filesystem::remove(prefix.Host("drive_c/temp/") + name);
        std::filesystem::remove(leftover);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, Publish, ::testing::ValuesIn(kWays), WayName);

TEST(StoreFileName, PatternOfTheTemporaryNames) {
    char name[STORE_FILE_NAME_SIZE];
    FormStoreFileName(name, "web-01.example.org", 4242, 0x00ab00cd00ef0012ull);
    EXPECT_STREQ(name, "Dump.web-01-example-org.4242.00ab00cd00ef0012.part");
    FormStoreFileName(name, "", 0xFFFFFFFFu, ~0ull);
    EXPECT_STREQ(name, "Dump.host.4294967295.ffffffffffffffff.part");
    FormStoreFileName(name,
                      "a\\b/c:d e\x01"
                      "0123456789012345678901234567890123456789",
                      1, 2);
    EXPECT_STREQ(name, "Dump.a-b-c-d-e-0123456789012345678901.1.0000000000000002.part");
    EXPECT_TRUE(IsStoreFileName(name));
    EXPECT_EQ(IsMadeStoreFileName(name), 1);
    // Only the names stores make are removed as leftovers.
    const struct {
        const char* name;
        int made;
    } made[] = {
        {"Dump.web-1.4242.00ab00cd00ef0012.part", 1},
        {"Dump.h.0.0000000000000000.part", 1},
        {"Dump.part", 0},
        {"dump.h.1.0000000000000000.part", 0},
        {"Dump.h.1.0000000000000000.PART", 0},
        {"Dump.h.1.00000000000000AB.part", 0},
        {"Dump.h.1.000000000000000.part", 0},
        {"Dump.h.1.00000000000000000.part", 0},
        {"Dump..1.0000000000000000.part", 0},
        {"Dump.h..0000000000000000.part", 0},
        {"Dump.h_x.1.0000000000000000.part", 0},
        {"Dump.h.12345678901.0000000000000000.part", 0},
        {"Dump.h.1.0000000000000000.part.txt", 0},
        {"Dump.report.part", 0},
    };
    for (const auto& row : made) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsMadeStoreFileName(row.name), row.made);
    }
    const struct {
        const char* path;
        int matches;
    } rows[] = {
        {"Dump.part", 1},
        {"dump.PART", 1},
        {"c:\\temp\\Dump.x.part", 1},
        {"/srv/up/DUMP.a.b.Part", 1},
        {"Dump.brm", 0},
        {"Dump.part.txt", 0},
        {"xDump.part", 0},
        {"c:\\Dump.part\\a.txt", 0},
        {"Dumppart", 0},
        {"Dump.par", 0},
        {"", 0},
        {"c:\\temp\\", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(IsStoreFileName(row.path), row.matches);
    }
    EXPECT_NE(NextStoreRandom(7), NextStoreRandom(7));
}

}  // namespace
