// The persistent file counter in [Internal] Counter.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "settings/counter_fixture.h"
#include "settings/settings.h"

namespace {

struct CounterTest : CounterFixture {};

TEST_F(CounterTest, NextValueFromTheStoredOne) {
    struct Row {
        std::optional<std::string> stored;  // nullopt: no file at all
        int32_t next;
    };
    const Row rows[] = {
        {std::nullopt, 1},
        {"", 1},
        {"0", 1},
        {"41", 42},
        {"word", 1},
        {"12word", 13},
        {"-5", -4},
        {"+9", 10},
        {"  7", 8},
        {"2147483646", 2147483647},
        // Past the signed 32-bit range: held to its bounds, then wrapped as a 32-bit sum.
        {"2147483647", INT32_MIN},
        {"99999999999999999999", INT32_MIN},
        {"-2147483648", -2147483647},
        {"-99999999999", -2147483647},
    };
    for (const Row& row : rows) {
        std::filesystem::remove(prefix.IniPath());
        if (row.stored) prefix.WriteIni("[Internal]\nCounter=" + *row.stored + "\n");
        std::string label = row.stored ? *row.stored : "(no file)";
        EXPECT_EQ(NextFileCounter(), row.next) << label;
        EXPECT_EQ(StoredCounter(), std::to_string(row.next)) << label;
    }
}

TEST_F(CounterTest, AdvancesByOneEachCall) {
    EXPECT_EQ(NextFileCounter(), 1);
    EXPECT_EQ(NextFileCounter(), 2);
    EXPECT_EQ(NextFileCounter(), 3);
    EXPECT_EQ(StoredCounter(), "3");
}

// An INI file at the 4 MiB the settings may have is never pushed past it by
// the counter: what does not fit stays unwritten (the counter stays
// behind, as for a file that cannot be written), and the settings stay
// readable for every later request.
TEST_F(CounterTest, NeverPushesTheFilePastTheLimit) {
    const size_t kLimit = 4u << 20;
    // A file of exactly size bytes: a comment line pads the head to it.
    auto padded = [](size_t size, const std::string& tail) {
        std::string head = "[Security]\nRejectExt=.exe\n;";
        return head + std::string(size - head.size() - 1 - tail.size(), 'x') + "\n" + tail;
    };
    const struct {
        const char* what;
        std::string before;
        int32_t next;
        std::string after;
    } rows[] = {
        {"a key to add", padded(kLimit - 5, ""), 1, padded(kLimit - 5, "")},
        {"a longer value", padded(kLimit, "[Internal]\nCounter=99\n"), 100, padded(kLimit, "[Internal]\nCounter=99\n")},
        {"a value of the same length", padded(kLimit, "[Internal]\nCounter=41\n"), 42,
         padded(kLimit, "[Internal]\nCounter=42\n")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        prefix.WriteIni(row.before);
        EXPECT_EQ(NextFileCounter(), row.next);
        EXPECT_EQ(CheckProfileFile(gSettings.InitFilePath), PROFILE_FILE_READABLE);
        EXPECT_TRUE(ReadFileBytes(prefix.IniPath()) == row.after);
        EXPECT_EQ(LoadSettings(), 1);
        EXPECT_STREQ(gSettings.RejectExt, ".exe");
    }
}

// The administrator's INI file of edit i: every edit has the same length,
// and the counter comes late, so that a file half written holds none, but
// not last, so that what comes behind it is a setting.
std::string EditedIni(int i) {
    char text[200];
    snprintf(text, sizeof text,
             "[Brimly]\r\nTargetDir=c:\\temp\r\nPrefixFiles=no\r\n[Security]\r\nRejectExt=.e%02d\r\n[Internal]\r\n"
             "Counter=500\r\n[Redirection]\r\nOk=http://x/ok.html\r\n",
             i % 100);
    return text;
}

// The file without its Counter line: what the administrator's edit set.
std::string WithoutCounter(std::string text) {
    size_t at = text.find("Counter=");
    if (at != std::string::npos) text.erase(at, text.find('\n', at) + 1 - at);
    return text;
}

// How an administrator edits the file: rewritten in place as `cat new.ini
// > brimly.ini` does (whole, or in two writes with a pause), or a new file
// renamed over the old as `sed -i` does.
enum class How { InPlace, InPlaceWithPause, RenamedOver };

// Writes edit into the file at path as how says. Returns false when the
// file was in use (Windows lets no one open a file for writing while the
// extension writes it): the administrator tries again.
bool WriteEdit(const std::string& path, const std::string& edit, How how) {
    if (how == How::RenamedOver) {
        WriteFileBytes(path + ".sed", edit);
        std::error_code ec;
        std::filesystem::rename(path + ".sed", path, ec);
        return !ec;
    }
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    size_t half = how == How::InPlaceWithPause ? edit.size() / 2 : edit.size();
    bool ok = fwrite(edit.data(), 1, half, f) == half && fflush(f) == 0;
    if (half < edit.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ok = fwrite(edit.data() + half, 1, edit.size() - half, f) == edit.size() - half && ok;
    }
    return fclose(f) == 0 && ok;
}

// `cat new.ini > brimly.ini` that stalls halfway: while the file holds only
// its first half, file parts are counted; then the rest arrives. The edit
// stands whole, and the counting goes on from its counter.
TEST_F(CounterTest, AFileHalfWrittenInPlaceIsNotReplaced) {
    prefix.WriteIni(EditedIni(1));
    EXPECT_EQ(NextFileCounter(), 501);
    const std::string edit = EditedIni(2);
    const size_t half = edit.find("[Internal]");
    FILE* f = fopen(prefix.IniPath().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(edit.data(), 1, half, f), half);
    ASSERT_EQ(fflush(f), 0);
    for (int i = 0; i < 3; ++i) NextFileCounter();
    ASSERT_EQ(fwrite(edit.data() + half, 1, edit.size() - half, f), edit.size() - half);
    ASSERT_EQ(fclose(f), 0);
    EXPECT_EQ(ReadFileBytes(prefix.IniPath()), edit);
    EXPECT_EQ(NextFileCounter(), 501);
}

// Edits while file parts are counted as fast as they come. After every
// edit, once the counting has gone on and stopped, the file holds what the
// edit set. Prints the edits whose settings were lost.
TEST_F(CounterTest, EditsWhileCountingAreNeverLost) {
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
        int lost = 0;
        for (int i = 1; i <= kEdits; ++i) {
            const std::string edit = EditedIni(i);
            std::atomic<bool> stop{false};
            std::atomic<uint64_t> calls{0};
            std::thread counting([&] {
                while (!stop.load()) {
                    NextFileCounter();
                    calls.fetch_add(1);
                }
            });
            while (calls.load() == 0) std::this_thread::yield();
            while (!WriteEdit(prefix.IniPath(), edit, row.how)) std::this_thread::yield();
            // A count that began before the edit ended has ended too.
            uint64_t seen = calls.load();
            while (calls.load() < seen + 2) std::this_thread::yield();
            stop.store(true);
            counting.join();
            if (WithoutCounter(ReadFileBytes(prefix.IniPath())) != WithoutCounter(edit)) ++lost;
        }
        printf("[ measured ] %s: %d of %d edits lost\n", row.what, lost, kEdits);
        EXPECT_EQ(lost, 0);
    }
}

// `sed -i` edits while every write of the counter rebuilds the file: its
// value alternates between one digit and two, or (on Linux) the INI file is
// a symbolic link, which a write in place does not follow. After every
// edit, once the writes have gone on and stopped, the file holds what the
// edit set. Prints the edits whose settings were lost.
TEST_F(CounterTest, EditsWhileTheFileIsRebuiltAreNeverLost) {
    const struct {
        const char* what;
        bool linked;
        bool alternate;  // else the counter counts
    } rows[] = {
        {"the value alternates between 1 and 22", false, true},
#ifndef _WIN32
        {"a symbolic link to the file", true, false},
#endif
    };
    const int kEdits = 500;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::string file = prefix.IniPath();
        std::filesystem::remove(file);
        if (row.linked) {
            file = prefix.Host("drive_c/windows/settings.ini");
            std::filesystem::create_symlink("settings.ini", prefix.IniPath());
        }
        WriteFileBytes(file, EditedIni(0));
        int lost = 0;
        for (int i = 1; i <= kEdits; ++i) {
            const std::string edit = EditedIni(i);
            std::atomic<bool> stop{false};
            std::atomic<uint64_t> calls{0};
            std::thread writing([&] {
                while (!stop.load()) {
                    if (row.alternate) {
                        WritePrivateProfileStringA("Internal", "Counter", calls.load() % 2 ? "1" : "22",
                                                   gSettings.InitFilePath);
                    } else {
                        NextFileCounter();
                    }
                    calls.fetch_add(1);
                }
            });
            while (calls.load() == 0) std::this_thread::yield();
            while (!WriteEdit(file, edit, How::RenamedOver)) std::this_thread::yield();
            // A write that began before the edit ended has ended too.
            uint64_t seen = calls.load();
            while (calls.load() < seen + 2) std::this_thread::yield();
            stop.store(true);
            writing.join();
            if (WithoutCounter(ReadFileBytes(file)) != WithoutCounter(edit)) ++lost;
        }
        printf("[ measured ] %s: %d of %d edits lost\n", row.what, lost, kEdits);
        EXPECT_EQ(lost, 0);
        EXPECT_EQ(std::filesystem::is_symlink(prefix.IniPath()), row.linked);
    }
}

}  // namespace
