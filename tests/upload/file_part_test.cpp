// Storing file parts: naming, the extension filter, exclusive creation and
// the exact cut at the closing boundary.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/profile.h"
#include "upload/file_part.h"
#include "upload/upload_fixture.h"

namespace {

using namespace std::string_literals;

struct FilePartTest : UploadTest {
    std::string Counter() const {
        char value[32];
        GetPrivateProfileStringA("Internal", "Counter", "", value, sizeof value, prefix.IniPath().c_str());
        return value;
    }
    // The names in drive_c/temp that only a store's temporary file has, in
    // order, joined by spaces.
    std::string StoreFiles() const {
        std::set<std::string> sorted;
        for (const auto& entry : std::filesystem::directory_iterator(prefix.Host("drive_c/temp"))) {
            std::string name = entry.path().filename().string();
            if (IsStoreFileName(name.c_str())) sorted.insert(name);
        }
        std::string names;
        for (const std::string& name : sorted) names += (names.empty() ? "" : " ") + name;
        return names;
    }
};

struct NamingCase {
    const char* prefixFiles;
    const char* headerName;
    const char* targetPath;
    const char* hostName;
    const char* remoteName;
};

TEST_F(FilePartTest, NamingTable) {
    const NamingCase cases[] = {
        {"no", "C:\\docs\\a.txt", "c:\\temp\\a.txt", "a.txt", "a.txt"},
        {"No", "/home/u/b.txt", "c:\\temp\\b.txt", "b.txt", "b.txt"},
        {"NO", "a/b\\c.txt", "c:\\temp\\c.txt", "c.txt", "c.txt"},
        {"no", "a\\b/d.txt", "c:\\temp\\d.txt", "d.txt", "d.txt"},
        {"yes", "C:\\docs\\e.txt", "c:\\temp\\upl5-e.txt", "upl5-e.txt", "e.txt"},
        {"", "f.txt", "c:\\temp\\upl5-f.txt", "upl5-f.txt", "f.txt"},
        {"nope", "g h.txt", "c:\\temp\\upl5-g h.txt", "upl5-g h.txt", "g h.txt"},
    };
    for (const NamingCase& c : cases) {
        SCOPED_TRACE(c.headerName);
        prefix.WriteIni("[Internal]\nCounter=4\n");
        TextCopy(gSettings.PrefixFiles, c.prefixFiles);
        EXPECT_EQ(Walk(MakeRequest(FileBody(c.headerName, "data"))), PART_END);
        EXPECT_STREQ(gUpload.TargetPath, c.targetPath);
        EXPECT_STREQ(gUpload.RemoteFileName, c.remoteName);
        EXPECT_EQ(ReadFileBytes(Target(c.hostName)), "data");
        EXPECT_EQ(Counter(), "5");
    }
}

TEST_F(FilePartTest, SameNameTwiceKeepsTheFirst) {
    EXPECT_EQ(Walk(MakeRequest(FileBody("a.txt", "first"))), PART_END);
    EXPECT_EQ(Walk(MakeRequest(FileBody("a.txt", "second"))), PART_EXISTS);
    EXPECT_EQ(ReadFileBytes(Target("a.txt")), "first");
}

struct DataCase {
    const char* name;
    std::string data;  // what follows the headers' blank line
    PartResult result;
    std::string stored;  // the target file afterwards; none unless the result is PART_END
};

std::vector<DataCase> DataCases() {
    std::string binary;
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    binary += "\r\n\r\n--AaB03\r\n\r\n--AaB03X\r\nx--AaB03x\r\n\0\r\n--AaB03x"s.substr(0, 40);
    std::string longLine(16383, 'L');
    return {
        {"plain", "abc\r\n--AaB03x--\r\n", PART_END, "abc"},
        {"empty file", "\r\n--AaB03x--\r\n", PART_END, ""},
        {"data ending in CR LF", "abc\r\n\r\n--AaB03x--\r\n", PART_END, "abc\r\n"},
        {"bare LF before the boundary", "abc\n--AaB03x--\r\n", PART_END, "ab"},
        {"boundary at the data start", "--AaB03x--\r\ntail", PART_POSITION, ""},
        {"boundary one byte into the data", "\n--AaB03x--\r\n", PART_POSITION, ""},
        {"no boundary", "abc\r\n--AaB03", PART_NO_BOUNDARY, ""},
        {"binary with NUL, CR LF and near boundaries", binary + "\r\n--AaB03x--\r\n", PART_END, binary},
        {"NUL before the boundary on its line", "ab\r\n\0--AaB03x\r\n--AaB03x\r\n"s, PART_END, "ab\r\n\0--AaB03x"s},
        {"line of exactly 16383 bytes then the boundary", longLine + "--AaB03x--\r\n", PART_END,
         longLine.substr(0, 16381)},
        {"line longer than 16383 bytes", longLine + "MORE\r\n--AaB03x--\r\n", PART_END, longLine + "MORE"},
        {"boundary inside a long line is no boundary", longLine.substr(0, 100) + "--AaB03x" + "\r\n--AaB03x\r\n",
         PART_END, longLine.substr(0, 100) + "--AaB03x"},
    };
}

struct DataTest : FilePartTest, ::testing::WithParamInterface<Feed> {};

TEST_P(DataTest, StoredBytesAndResult) {
    for (const DataCase& c : DataCases()) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(Target("d.bin"));
        std::string body =
            "--AaB03x\r\nContent-Disposition: form-data; name=\"f\"; filename=\"d.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
            c.data;
        EXPECT_EQ(Walk(MakeRequest(body, GetParam())), c.result);
        // A part is stored whole or not at all, and its temporary file is gone.
        EXPECT_EQ(StoreFiles(), "");
        if (c.result != PART_END) {
            EXPECT_FALSE(FileExists(Target("d.bin")));
            continue;
        }
        ASSERT_TRUE(FileExists(Target("d.bin")));
        EXPECT_EQ(ReadFileBytes(Target("d.bin")), c.stored);
        EXPECT_EQ(std::string(gUpload.LocalFileSize), std::to_string(c.stored.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Feeds, DataTest, ::testing::Values(Feed::Whole, Feed::Reads, Feed::Split),
                         [](const ::testing::TestParamInfo<Feed>& param) { return FeedName(param.param); });

// Large parts whose boundary line lies around the edges of the reader's
// buffer, and parts whose headers do.
TEST_F(FilePartTest, LargePartsAroundBufferEdges) {
    const size_t edge = 256 * 1024;
    for (size_t size : {edge - 200, edge - 90, edge - 80, edge - 70, edge + 5, 3 * edge + 17}) {
        SCOPED_TRACE(size);
        std::string data;
        data.reserve(size);
        for (size_t i = 0; i < size; ++i) data += static_cast<char>((i * 7919) % 253);
        std::string body = FilePart("p1.bin", data) + FilePart("p2.bin", data.substr(0, 1000)) + "--AaB03x--\r\n";
        std::filesystem::remove(Target("p1.bin"));
        std::filesystem::remove(Target("p2.bin"));
        EXPECT_EQ(Walk(MakeRequest(body)), PART_END);
        EXPECT_TRUE(ReadFileBytes(Target("p1.bin")) == data);
        EXPECT_TRUE(ReadFileBytes(Target("p2.bin")) == data.substr(0, 1000));
    }
}

// The closing boundary at every place across the end of the walk's first
// buffer fill, behind data that ends in a near-boundary there or not, with
// the body ending right behind the boundary or cut off inside it.
TEST_F(FilePartTest, ClosingBoundaryAtEveryPlaceAcrossTheBufferEdge) {
    const size_t edge = 256 * 1024;
    const size_t headers = FilePart("p.bin", "").size() - 2;
    std::string filler;
    uint32_t seed = 5;
    for (size_t i = 0; i < edge; ++i) {
        seed = seed * 1103515245u + 12345u;
        filler += static_cast<char>(seed >> 24);
    }
    struct Ending {
        const char* name;
        const char* tail;  // what follows the data's CR LF
        PartResult result;
    } endings[] = {
        {"closing boundary", "--AaB03x--\r\n", PART_END},
        {"boundary ends the body", "--AaB03x", PART_END},
        {"body cut inside the boundary", "--AaB03", PART_NO_BOUNDARY},
    };
    for (size_t back = 0; back <= 14; ++back) {
        size_t size = edge + 2 - back - headers;  // the data's CR LF ends the fill at back 2
        for (const std::string& data : {filler.substr(0, size), filler.substr(0, size - 10) + "\r\n--AaX03x"}) {
            for (const Ending& end : endings) {
                SCOPED_TRACE(std::to_string(back) + " " + end.name + (data.back() == 'x' ? ", near-boundary" : ""));
                std::filesystem::remove(Target("p.bin"));
                EXPECT_EQ(Walk(MakeRequest(FilePart("p.bin", data) + end.tail)), end.result);
                if (end.result == PART_END) {
                    EXPECT_TRUE(ReadFileBytes(Target("p.bin")) == data);
                } else {
                    EXPECT_FALSE(FileExists(Target("p.bin")));
                }
            }
        }
    }
}

struct RejectCase {
    const char* rejectExt;
    const char* fileName;
    int rejected;
};

TEST_F(FilePartTest, RejectExtTable) {
    const RejectCase cases[] = {
        {".exe.bat", "setup.EXE", 1},
        {".exe.bat", "x.jpg.exe", 1},
        {".exe.bat", "a.ex", 1},
        {".exe.bat", "a.b", 1},
        {".exe.bat", "a.", 1},
        {".exe.bat", "a.txt", 0},
        {".exe.bat", "README", 0},
        {"none", "a.exe", 0},
        {"NONE", "a.exe", 0},
        {"", "a.exe", 0},
        {"exe bat", "a.exe", 0},
        {".EXE", "a.exe", 1},
        // A longer extension is refused by its first three characters too,
        // as Windows names evilextension.aspx EVIL~D5I.ASP as well.
        {".asp", "evilextension.aspx", 1},
        {".ASP", "x.AsPx", 1},
        {".exe.bat", "a.batch", 1},
        {".asp", "a.asp.txtx", 0},
        {".asp", "a.as", 1},
        {".aspx", "a.asp", 1},
        {".asp", "a.apsx", 0},
        {".htm", "page.html", 1},
        {".asp", "a.xasp", 0},
        {"none", "evilextension.aspx", 0},
    };
    for (const RejectCase& c : cases) {
        SCOPED_TRACE(std::string(c.rejectExt) + " " + c.fileName);
        TextCopy(gSettings.RejectExt, c.rejectExt);
        EXPECT_EQ(IsExtensionRejected(c.fileName), c.rejected);
    }
}

TEST_F(FilePartTest, RejectedPartTouchesNoFile) {
    TextCopy(gSettings.RejectExt, ".exe");
    WriteFileBytes(Target("a.exe"), "existing");
    EXPECT_EQ(Walk(MakeRequest(FileBody("a.exe", "new"))), PART_REJECTED);
    EXPECT_EQ(ReadFileBytes(Target("a.exe")), "existing");
    EXPECT_EQ(Walk(MakeRequest(FileBody("b.exe", "new"))), PART_REJECTED);
    EXPECT_FALSE(FileExists(Target("b.exe")));
    EXPECT_STREQ(gUpload.TargetPath, "c:\\temp\\b.exe");
    EXPECT_EQ(Walk(MakeRequest(FileBody("evilextension.exexe", "new"))), PART_REJECTED);
    EXPECT_FALSE(FileExists(Target("evilextension.exexe")));
}

// Names that Windows would store under another name or open as a device
// are refused (PART_CREATE) alike on every platform, so that no filter can
// be passed by a name that becomes another one; similar names are stored.
// A name ending in a period meets the filter first here (".exe.bat.asp"
// holds ".").
TEST_F(FilePartTest, NamesWindowsWouldAlterAreRefused) {
    TextCopy(gSettings.RejectExt, ".exe.bat.asp");
    const struct {
        const char* name;
        PartResult result;
    } rows[] = {
        {"evil.exe ", PART_CREATE}, {"evil.asp.", PART_REJECTED}, {"a. . ", PART_CREATE},  {"CON", PART_CREATE},
        {"nul.txt", PART_CREATE},   {"Com1.tar.gz", PART_CREATE}, {"lpt9", PART_CREATE},   {"con .txt", PART_CREATE},
        {"CONIN$", PART_CREATE},    {"aux", PART_CREATE},         {"PRN.", PART_REJECTED}, {"evil.asp:x", PART_CREATE},
        {"console.txt", PART_END},  {"com10", PART_END},          {"lpt", PART_END},       {"nul_x.txt", PART_END},
        {"a b.txt", PART_END},      {" lead.txt", PART_END},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("'") + row.name + "'");
        EXPECT_EQ(Walk(MakeRequest(FileBody(row.name, "data"))), row.result);
        int stored = 0;
        for (const auto& entry : std::filesystem::directory_iterator(prefix.Host("drive_c/temp"))) {
            stored += entry.path().filename().string() != "brimly.log";
            std::filesystem::remove(entry.path());
        }
        EXPECT_EQ(stored, row.result == PART_END ? 1 : 0);
    }
    // With the prefix the name is no device name.
    TextCopy(gSettings.PrefixFiles, "yes");
    EXPECT_EQ(Walk(MakeRequest(FileBody("CON", "data"))), PART_END);
    EXPECT_EQ(Walk(MakeRequest(FileBody("x.txt ", "data"))), PART_CREATE);
}

// A part never becomes one of the files the extension writes itself, also
// one that does not exist yet (the log before its first line), also under
// another spelling of its path; it is refused as an existing file is.
TEST_F(FilePartTest, ExtensionsOwnFilesAreNeverTargets) {
    std::filesystem::create_directories(prefix.Host("drive_c/temp/sub"));
#ifdef _WIN32
    const int otherCase = PART_EXISTS;  // Windows names match in any case
#else
    const int otherCase = PART_END;
#endif
    const struct {
        const char* logFile;
        const char* targetDir;
        const char* name;
        PartResult result;
    } rows[] = {
        {"c:\\temp\\brimly.log", "c:\\temp", "brimly.log", PART_EXISTS},
        {"c:/temp/sub/../app.log", "c:\\temp", "app.log", PART_EXISTS},
        {"c:\\temp\\brimly.log", "c:\\temp", "Dump.brm", PART_EXISTS},
        {"c:\\temp\\brimly.log", "c:\\temp\\sub", "Dump.part", PART_EXISTS},
        {"c:\\temp\\brimly.log", "c:\\temp", "Dump.web1.77.0123456789abcdef.part", PART_EXISTS},
        {"c:\\temp\\brimly.log", "c:\\temp", "dump.x.PART", PART_EXISTS},
        {"c:\\temp\\brimly.log", "c:\\windows", "brimly.ini", PART_EXISTS},
        {"c:\\temp\\brimly.log", "c:\\temp", "BRIMLY.LOG", otherCase},
        {"c:\\temp\\brimly.log", "c:\\temp\\sub", "brimly.log", PART_END},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.targetDir) + " " + row.name);
        TextCopy(gSettings.LogFile, row.logFile);
        TextCopy(gSettings.TargetDir, row.targetDir);
        std::string target = std::string(row.targetDir) + "\\" + row.name;
        EXPECT_EQ(Walk(MakeRequest(FileBody(row.name, "client bytes"))), row.result);
        EXPECT_STREQ(gUpload.TargetPath, target.c_str());
        for (const char* own : {"drive_c/temp/brimly.log", "drive_c/temp/app.log", "drive_c/temp/sub/Dump.part"}) {
            EXPECT_FALSE(FileExists(prefix.Host(own))) << own;
        }
        if (row.result == PART_END) {
            EXPECT_TRUE(DeleteFileA(target.c_str()));
        }
    }
    EXPECT_NE(ReadFileBytes(prefix.IniPath()).find("Counter="), std::string::npos);
}

// Where files get a temporary name while they are written (a file system
// without unnamed files, and always on Windows): what a crash of another
// process left under such a name or under the one name of earlier
// versions, also a second name of a stored file, is never written into; a
// store in that directory once a minute has passed removes the names that
// stores make, and a stored file keeps its bytes.
TEST_F(FilePartTest, LeftoversOfACrashAreNeverReused) {
#ifndef _WIN32
    UseNamedStoreFilesForTesting(STORE_NAMED);
#endif
    EXPECT_EQ(Walk(MakeRequest(FileBody("a.bin", "first upload"))), PART_END);
    std::error_code linked;
    for (const char* leftover : {"Dump.part", "Dump.web2.310.00000000000000aa.part"}) {
        std::filesystem::create_hard_link(Target("a.bin"), Target(leftover), linked);
    }
    WriteFileBytes(Target("Dump.web2.311.00000000000000bb.part"), "part of a crashed store");
    WriteFileBytes(Target("Dump.party.txt"), "a visitor's file");
    EXPECT_EQ(Walk(MakeRequest(FileBody("b.bin", "second"))), PART_END);
    EXPECT_EQ(ReadFileBytes(Target("a.bin")), "first upload");
    EXPECT_EQ(StoreFiles(), linked
                                ? "Dump.web2.311.00000000000000bb.part"
                                : "Dump.part Dump.web2.310.00000000000000aa.part Dump.web2.311.00000000000000bb.part");
    SetClockForTesting(&kTestTime, kTestSeconds + 60);
    EXPECT_EQ(Walk(MakeRequest(FileBody("c.bin", "third"))), PART_END);
#ifndef _WIN32
    UseNamedStoreFilesForTesting(STORE_AS_SYSTEM);
#endif
    EXPECT_EQ(ReadFileBytes(Target("a.bin")), "first upload");
    EXPECT_EQ(ReadFileBytes(Target("b.bin")), "second");
    EXPECT_EQ(ReadFileBytes(Target("c.bin")), "third");
    EXPECT_EQ(ReadFileBytes(Target("Dump.party.txt")), "a visitor's file");
    // The name of earlier versions is never used nor removed: it may be a
    // visitor's file from before it was reserved.
    EXPECT_EQ(StoreFiles(), linked ? "" : "Dump.part");
    if (!linked) {
        EXPECT_EQ(ReadFileBytes(Target("Dump.part")), "first upload");
    }
}

TEST_F(FilePartTest, CounterAdvancesForEveryPart) {
    TextCopy(gSettings.RejectExt, ".exe");
    WriteFileBytes(Target("exists.txt"), "x");
    const struct {
        std::string body;
        PartResult result;
    } rows[] = {
        {FileBody("a.txt", "1"), PART_END},
        {FileBody("exists.txt", "1"), PART_EXISTS},
        {FileBody("bad\x02.txt", "1"), PART_CREATE},
        {FileBody("r.exe", "1"), PART_REJECTED},
        {FilePart("n.txt", "no end"), PART_NO_BOUNDARY},
        {"\r\n" + FilePart("e.txt", "x"), PART_POSITION},
        {FilePart("b.txt", "1") + FilePart("c.txt", "2"), PART_NO_BOUNDARY},  // b.txt stored, then c.txt
    };
    for (const auto& row : rows) EXPECT_EQ(Walk(MakeRequest(row.body)), row.result) << row.body;
    EXPECT_EQ(Counter(), "8");
}

TEST_F(FilePartTest, LongTargetPathIsRefusedBeforeAnyFile) {
    std::string name(120, 'n');  // c:\temp\ and 120 characters: 128
    EXPECT_EQ(Walk(MakeRequest(FileBody(name + ".txt", "data"))), PART_CREATE);
    for (const auto& entry : std::filesystem::directory_iterator(prefix.Host("drive_c/temp"))) {
        EXPECT_EQ(entry.path().filename().string(), "brimly.log");
    }
    std::string fits(119, 'n');  // exactly 127
    EXPECT_EQ(Walk(MakeRequest(FileBody(fits, "data"))), PART_END);
    EXPECT_EQ(ReadFileBytes(Target(fits)), "data");
}

// A name that is empty once its directories are stripped is refused
// (PART_CREATE) before the store starts, with or without the prefix: nothing is written,
// and the walk ends there, also when the body behind it is broken or
// holds another file.
TEST_F(FilePartTest, EmptyNameIsRefusedBeforeTheStore) {
    const struct {
        const char* name;
        const char* prefixFiles;
        std::string rest;  // the body after the part's data
    } rows[] = {
        {"/", "no", ""},      {"/", "no", "--AaB03x--\r\n"},  {"C:\\docs\\", "no", FileBody("next.txt", "N")},
        {"a/b\\", "yes", ""}, {"/", "yes", "--AaB03x--\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " prefix " + row.prefixFiles);
        TextCopy(gSettings.PrefixFiles, row.prefixFiles);
        EXPECT_EQ(Walk(MakeRequest(FilePart(row.name, "data") + row.rest)), PART_CREATE);
        EXPECT_STREQ(gUpload.RemoteFileName, "");
        for (const auto& entry : std::filesystem::directory_iterator(prefix.Host("drive_c/temp"))) {
            EXPECT_EQ(entry.path().filename().string(), "brimly.log");
        }
    }
}

TEST_F(FilePartTest, DirectCallLeavesTheSpoolBehindTheData) {
    // The walk has read the header line that names the file; the call starts behind it.
    std::string header = "Content-Disposition: form-data; filename=\"x.txt\"\r\n";
    std::string path = prefix.Host("drive_c/temp/spool.bin");
    WriteFileBytes(path, header + "\r\nXYZ\r\n--AaB03x--\r\n");
    TextCopy(gUpload.BoundaryPattern, "\r\n--AaB03x");
    FILE* spool = FileOpen(path.c_str(), "rb");
    ASSERT_NE(spool, nullptr);
    ASSERT_EQ(FileSeek(spool, static_cast<int64_t>(header.size()), SEEK_SET), 0);
    EXPECT_EQ(ExtractFilePart(nullptr, spool, "x.txt"), 0);
    EXPECT_EQ(ReadFileBytes(Target("x.txt")), "XYZ");
    EXPECT_EQ(FileTell(spool), static_cast<int64_t>(header.size() + 2 + 3));
    char line[128];
    ASSERT_NE(fgets(line, sizeof line, spool), nullptr);
    EXPECT_STREQ(line, "\r\n");
    FileClose(spool);
}

}  // namespace
