// Where the initialization file is, the settings it gives and the target subdirectory.
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "records.h"
#include "support/fake_server.h"
#include "support/test_prefix.h"
#include "text.h"

namespace {

// Two things outlive a test here, the global gSettings and the SCRIPT_NAME environment variable,
// so the fixture resets them around each test.
class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // BuildInitFilePath falls back to this variable, so an inherited value would let
        // Build(nullptr) succeed where a failure is expected.
        unsetenv("SCRIPT_NAME");
        memset(&gSettings, 0, sizeof gSettings);
    }
    // Runs even after a failed ASSERT, so a value given by setenv does not reach later tests.
    void TearDown() override { unsetenv("SCRIPT_NAME"); }

    // BuildInitFilePath for a request whose server gives scriptName (nullptr: none).
    int Build(const char* scriptName) {
        FakeRequest req;
        // Drops any variables a new FakeRequest may start with, so that nullptr really means the
        // server has no SCRIPT_NAME.
        req.variables.clear();
        if (scriptName) req.variables["SCRIPT_NAME"] = scriptName;
        FakeSession session(req);
        return BuildInitFilePath(session.ecb());
    }

    // Settings loaded from an INI file with text.
    void Load(const std::string& text) {
        // The text goes to the prefix's INI file, and the script name passed to Build must have
        // the matching base name, brimly, for LoadSettings to find it.
        prefix.WriteIni(text);
        ASSERT_EQ(Build("/scripts/brimly.dll"), 1);
        LoadSettings();
    }

    TestPrefix prefix;
};

TEST_F(SettingsTest, InitFileIsNamedAfterTheScriptBaseName) {
    struct Row {
        const char* scriptName;
        const char* initFilePath;
    };
    // The base name starts after the last slash, backslash or drive colon and ends at its own last
    // dot, so x.y.dll gives x.y and the dot in /scripts.d/noext cuts nothing. A digit is no drive
    // letter, which is why 1:x.dll keeps its 1: in the name.
    const Row rows[] = {
        {"/scripts/Upload.dll", "C:\\windows\\Upload.ini"},
        {"/scripts/brimly.dll", "C:\\windows\\brimly.ini"},
        {"C:\\inetpub\\scripts\\Up.dll", "C:\\windows\\Up.ini"},
        {"d:up.dll", "C:\\windows\\up.ini"},
        {"\\scripts\\x.y.dll", "C:\\windows\\x.y.ini"},
        {"/scripts/noext", "C:\\windows\\noext.ini"},
        {"/scripts.d/noext", "C:\\windows\\noext.ini"},
        {"upload.dll", "C:\\windows\\upload.ini"},
        {"/a/b\\c.dll", "C:\\windows\\c.ini"},
        {"1:x.dll", "C:\\windows\\1:x.ini"},
    };
    for (const Row& row : rows) {
        // Without this a path left by the row before could hide a call that wrote nothing.
        memset(&gSettings, 0, sizeof gSettings);
        EXPECT_EQ(Build(row.scriptName), 1) << row.scriptName;
        EXPECT_STREQ(gSettings.WindowsDir, "C:\\windows\\") << row.scriptName;
        EXPECT_STREQ(gSettings.InitFilePath, row.initFilePath) << row.scriptName;
    }
}

TEST_F(SettingsTest, InitFilePathThatWouldNotFitIsAFailure) {
    // "C:\windows\" (11) + base + ".ini" (4) must stay within 255 characters.
    std::string fits = "/scripts/" + std::string(240, 'b') + ".dll";
    // 11 + 241 + 4 = 256, one character too many; the name above gives 11 + 240 + 4 = 255.
    std::string tooLong = "/scripts/" + std::string(241, 'b') + ".dll";
    EXPECT_EQ(Build(fits.c_str()), 1);
    EXPECT_EQ(strlen(gSettings.InitFilePath), 255u);
    EXPECT_EQ(Build(tooLong.c_str()), 0);
    // The successful call before left a full path here, so the empty text shows that a failure
    // clears it and leaves neither the old path nor a cut one.
    EXPECT_STREQ(gSettings.InitFilePath, "");
}

TEST_F(SettingsTest, ScriptNameIsReadWith1024Bytes) {
    struct Row {
        std::string scriptName;  // as the server holds it
        int built;
    };
    // 1023 characters fit the 1024-byte text; one more and the server refuses it,
    // and with no environment variable either the path cannot be built.
    const Row rows[] = {
        {std::string(1023 - 8, '/') + "a.dll" + "   ", 1},
        {std::string(1024 - 8, '/') + "a.dll" + "   ", 0},
    };
    for (const Row& row : rows) {
        // Ties the rows to the constant: only the name that fills SCRIPT_NAME_SIZE exactly, with
        // its terminating zero, may be expected to build. The 8 taken off the slashes is a.dll
        // plus three blanks. The base name is just a, so the limit on the INI path plays no part.
        ASSERT_EQ(row.scriptName.size() + 1 == SCRIPT_NAME_SIZE, row.built == 1);
        FakeRequest req;
        req.variables = {{"SCRIPT_NAME", row.scriptName}};
        FakeSession session(req);
        EXPECT_EQ(BuildInitFilePath(session.ecb()), row.built) << row.scriptName.size();
        const FakeResponse& r = session.response();
        // One read in both rows: a refused name is not asked for again with a larger buffer.
        ASSERT_EQ(r.variableReads.size(), 1u);
        EXPECT_EQ(r.variableReads[0].name, "SCRIPT_NAME");
        EXPECT_EQ(r.variableReads[0].size, static_cast<DWORD>(SCRIPT_NAME_SIZE));
    }
}

TEST_F(SettingsTest, ScriptNameFromTheServerElseTheEnvironment) {
    // Neither the server nor the environment has a name, so there is nothing to derive a path
    // from.
    EXPECT_EQ(Build(nullptr), 0);

    setenv("SCRIPT_NAME", "/scripts/FromEnv.dll", 1);
    EXPECT_EQ(Build(nullptr), 1);
    EXPECT_STREQ(gSettings.InitFilePath, "C:\\windows\\FromEnv.ini");

    // The environment variable is still set at this point, which shows that the server's value
    // wins.
    EXPECT_EQ(Build("/scripts/FromServer.dll"), 1);
    EXPECT_STREQ(gSettings.InitFilePath, "C:\\windows\\FromServer.ini");
}

// No INI file is written, so each value comes from the defaults. The spool path is TargetDir
// joined with a forward slash, and the mixed separators are part of the expected text.
TEST_F(SettingsTest, NoInitFileGivesTheDefaults) {
    ASSERT_EQ(Build("/scripts/brimly.dll"), 1);
    LoadSettings();
    EXPECT_STREQ(gSettings.TargetDir, "c:\\temp");
    EXPECT_STREQ(gSettings.SpoolPath, "c:\\temp/Dump.brm");
    EXPECT_STREQ(gSettings.LogFile, "c:\\temp\\brimly.log");
    EXPECT_STREQ(gSettings.Prefix, "upl");
    EXPECT_STREQ(gSettings.PrefixFiles, "no");
    EXPECT_STREQ(gSettings.EnableDump, "0");
    EXPECT_STREQ(gSettings.Ok, "http://www.example.com/brimly/ok.html");
    EXPECT_STREQ(gSettings.Error, "http://www.example.com/brimly/error.html");
    EXPECT_STREQ(gSettings.Violation, "http://www.example.com/brimly/error.html");
    EXPECT_STREQ(gSettings.RejectExt, "none");
    EXPECT_EQ(gSettings.MaxFiles, 1000u);
}

// MaxFiles is a whole number; anything else keeps the default cap.
TEST_F(SettingsTest, MaxFilesIsAWholeNumberOrTheDefault) {
    // Blanks around the number and leading zeros are accepted, and 0 stays 0. One stray character
    // voids the whole value: 12x gives 1000, not 12. The last row does not fit in 32 bits, so the
    // cap has to stay a 64-bit field.
    const struct {
        const char* value;
        uint64_t cap;
    } rows[] = {
        {"0", 0},      {"25", 25},    {"  0050 ", 50},
        {"", 1000},    {"abc", 1000}, {"-5", 1000},
        {"12x", 1000}, {"1e3", 1000}, {"999999999999999", 999999999999999ull},
    };
    for (const auto& row : rows) {
        Load(std::string("[Security]\nMaxFiles=") + row.value + "\n");
        EXPECT_EQ(gSettings.MaxFiles, row.cap) << "'" << row.value << "'";
    }
}

TEST_F(SettingsTest, ValuesFromTheFileCutToTheirCapacity) {
    Load("[Brimly]\nTargetDir=" + std::string(200, 't') + "\nLogFile=d:\\logs\\up.log\nPrefix=" + std::string(40, 'p') +
         "\nPrefixFiles=nope\nEnableDump=100\n[Redirection]\nOk=\nError=http://e/\n"
         "Violation=http://v/\n[Security]\nRejectExt=.exe .com\n");
    // Each text keeps one byte of its field for the terminating zero: 200 characters become 127,
    // and 40 become 31. The short fields are cut the same way, nope to nop and 100 to 10.
    EXPECT_EQ(std::string(gSettings.TargetDir), std::string(127, 't'));
    EXPECT_STREQ(gSettings.LogFile, "d:\\logs\\up.log");
    EXPECT_EQ(std::string(gSettings.Prefix), std::string(31, 'p'));
    EXPECT_STREQ(gSettings.PrefixFiles, "nop");
    EXPECT_STREQ(gSettings.EnableDump, "10");
    // A key that is present but empty stays empty; the default address is used only when the key
    // is missing.
    EXPECT_STREQ(gSettings.Ok, "");
    EXPECT_STREQ(gSettings.Error, "http://e/");
    EXPECT_STREQ(gSettings.Violation, "http://v/");
    EXPECT_STREQ(gSettings.RejectExt, ".exe .com");
}

TEST_F(SettingsTest, SpoolPathThatWouldNotFitIsLeftEmpty) {
    // TargetDir + "/Dump.brm" (9) must stay within 127 characters; a cut path
    // would name some other file to be overwritten and deleted.
    Load("[Brimly]\nTargetDir=c:\\" + std::string(118 - 3, 'd') + "\n");
    // The 3 taken off is the length of c:\, so TargetDir has 118 characters and 118 + 9 = 127 just
    // fits. With 119 the sum is 128, and the spool path is emptied although TargetDir itself still
    // fits.
    EXPECT_EQ(strlen(gSettings.SpoolPath), 127u);
    Load("[Brimly]\nTargetDir=c:\\" + std::string(119 - 3, 'd') + "\n");
    EXPECT_STREQ(gSettings.SpoolPath, "");
}

TEST_F(SettingsTest, TargetSubdirectory) {
    struct Row {
        const char* query;
        const char* targetDir;
    };
    // The key matches in any case, and the value runs from the first = to the next & with no
    // percent decoding. The first occurrence decides, even when it is refused: .. followed by
    // second leaves TargetDir alone. Refused are a component that is exactly .., a leading slash
    // or backslash, and a drive; names such as ... or ..a pass.
    const Row rows[] = {
        {nullptr, "c:\\temp"},
        {"", "c:\\temp"},
        {"!brm_target_subdirectory=incoming", "c:\\temp\\incoming"},
        {"x=1&!BRM_TARGET_SUBDIRECTORY=a\\b&y=2", "c:\\temp\\a\\b"},
        {"!BRM_TARGET_SUBDIRECTORY=a/b", "c:\\temp\\a/b"},
        {"!BRM_TARGET_SUBDIRECTORY=first&!BRM_TARGET_SUBDIRECTORY=second", "c:\\temp\\first"},
        {"!BRM_TARGET_SUBDIRECTORY=..&!BRM_TARGET_SUBDIRECTORY=second", "c:\\temp"},
        {"!BRM_TARGET_SUBDIRECTORY=%41b", "c:\\temp\\%41b"},
        {"!BRM_TARGET_SUBDIRECTORY=a=b", "c:\\temp\\a=b"},
        {"!BRM_TARGET_SUBDIRECTORY=...", "c:\\temp\\..."},
        {"!BRM_TARGET_SUBDIRECTORY=..a\\b..", "c:\\temp\\..a\\b.."},
        {"=x&&!BRM_TARGET_SUBDIRECTORY=z", "c:\\temp\\z"},
        {"!BRM_TARGET_SUBDIRECTORYX=z", "c:\\temp"},
        {"!BRM_TARGET_SUBDIRECTORY", "c:\\temp"},
        {"!BRM_TARGET_SUBDIRECTORY=", "c:\\temp"},
        {"!BRM_TARGET_SUBDIRECTORY=..", "c:\\temp"},
        {"!BRM_TARGET_SUBDIRECTORY=..\\x", "c:\\temp"},
        {"!BRM_TARGET_SUBDIRECTORY=a\\..\\b", "c:\\temp"},
        {"!BRM_TARGET_SUBDIRECTORY=a/../b", "c:\\temp"},
        {"!BRM_TARGET_SUBDIRECTORY=a\\..", "c:\\temp"},
        {"!BRM_TARGET_SUBDIRECTORY=\\x", "c:\\temp"},
        {"!BRM_TARGET_SUBDIRECTORY=/x", "c:\\temp"},
        {"!BRM_TARGET_SUBDIRECTORY=c:\\x", "c:\\temp"},
        {"!BRM_TARGET_SUBDIRECTORY=c:x", "c:\\temp"},
    };
    ASSERT_EQ(Build("/scripts/brimly.dll"), 1);
    for (const Row& row : rows) {
        // ApplyTargetSubdirectory appends to TargetDir in place, so without a reload the rows
        // would pile up, as in c:\temp\incoming\a\b.
        LoadSettings();
        std::string query = row.query ? row.query : "";
        ApplyTargetSubdirectory(row.query ? query.c_str() : nullptr);
        EXPECT_STREQ(gSettings.TargetDir, row.targetDir) << (row.query ? row.query : "(null)");
        // The spool path is made when the settings load and does not follow the subdirectory.
        EXPECT_STREQ(gSettings.SpoolPath, "c:\\temp/Dump.brm");
        EXPECT_EQ(query, row.query ? row.query : "") << "the query string is left as it was";
    }
}

TEST_F(SettingsTest, TargetSubdirectoryPastCapacityIsNotApplied) {
    // "c:\" and 114 characters: with "\" and a 9-character name the text is 127 characters.
    Load("[Brimly]\nTargetDir=c:\\" + std::string(114, 'd') + "\n");
    // 3 + 114 = 117 characters; the separator and ninechars bring it to 127, while tenchars10
    // would make 128.
    std::string before = gSettings.TargetDir;
    ApplyTargetSubdirectory("!BRM_TARGET_SUBDIRECTORY=ninechars");
    EXPECT_EQ(std::string(gSettings.TargetDir), before + "\\ninechars");

    // Takes the subdirectory just added off again, so the second name is measured from the same
    // 117 characters.
    LoadSettings();
    ApplyTargetSubdirectory("!BRM_TARGET_SUBDIRECTORY=tenchars10");
    // A name that does not fit is dropped whole; a cut one would send uploads to a different
    // directory.
    EXPECT_EQ(std::string(gSettings.TargetDir), before);
}

}  // namespace
