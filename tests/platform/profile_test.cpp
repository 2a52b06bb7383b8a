// INI files through the profile calls, on both builds: the reading rules,
// defaults, and writes that create or replace a value.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/lasterror.h"
#include "platform/profile.h"
#include "profile_reads.h"
#include "support/platform_column.h"
#include "support/test_prefix.h"

namespace {

// Drives the profile calls against an INI file under a TestPrefix and compares the outcome with
// tables of rows. Reads go through ReadKey, which also checks the returned count against the text,
// so a row gives only the text it expects. In the table of writes each row has its own TestPrefix,
// is written once, compared byte for byte where the platform keeps the other bytes, and then read
// back. The failure tests clear the last error first, so a code found afterwards comes from the
// write.
TEST(GetPrivateProfileStringA, ReadsByTheIniRules) {
    TestPrefix prefix;
    // CRLF and LF line ends are mixed on purpose, and blanks or tabs stand around keys, values and
    // a section name. They are dropped on reading: the prefix line, with tabs around its equals
    // sign, gives exactly "abc".
    prefix.WriteIni(
        "; settings\r\n"
        "[Brimly]\r\n"
        "TargetDir = c:\\uploads  \r\n"
        "  prefix\t=\tabc\r\n"
        ";EnableDump=1\r\n"
        "LogFile=\r\n"
        "LogFile=second\r\n"
        "Quoted=\"c:\\my dir\"\r\n"
        "Half=\"open\r\n"
        "Eq=a=b\r\n"
        "NoEquals\r\n"
        "  [ Security ]  \r\n"
        "RejectExt=.exe\n"
        "[brimly]\r\n"
        "Extra=later section\r\n"
        "[Internal]\n"
        "Counter=41");
    const struct {
        const char* section;
        const char* key;
        // Counts the terminator, so 5 leaves four characters. It must stay within the 256 bytes of
        // ReadKey's array.
        DWORD size;
        const char* expected;
    } rows[] = {
        {"Brimly", "TargetDir", 256, "c:\\uploads"},
        {"BRIMLY", "targetdir", 256, "c:\\uploads"},
        {"Brimly", "Prefix", 256, "abc"},
        {"Brimly", "EnableDump", 256, "dflt"},  // a comment line is no key
        {"Brimly", "LogFile", 256, ""},         // present and empty, first wins
        {"Brimly", "Quoted", 256, "c:\\my dir"},
        {"Brimly", "Half", 256, "\"open"},
        {"Brimly", "Eq", 256, "a=b"},
        {"Brimly", "NoEquals", 256, "dflt"},
        {"Brimly", "Extra", 256, "dflt"},  // only the first section of a name counts
        {"security", "RejectExt", 256, ".exe"},
        {"Internal", "Counter", 256, "41"},   // last line without a line end
        {"Brimly", "TargetDir", 5, "c:\\u"},  // cut to size - 1
        {"Brimly", "TargetDir", 1, ""},
        {"Missing", "TargetDir", 256, "dflt"},
        {"Brimly", "Missing", 256, "dflt"},
        {"Brimly", "Missing", 3, "df"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.section) + "/" + row.key + " size " + std::to_string(row.size));
        // No value in the file is "dflt", so getting it back proves the key was not found;
        // LogFile, present but empty, gives "" instead.
        EXPECT_EQ(ReadKey(row.section, row.key, "dflt", row.size), row.expected);
    }
    // A null default acts as an empty one: the text is "" and the count 0.
    EXPECT_EQ(ReadKey("Brimly", "Missing", nullptr), "");
}

TEST(GetPrivateProfileStringA, MissingFileGivesTheDefault) {
    TestPrefix prefix;
    EXPECT_EQ(ReadKey("Brimly", "TargetDir", "c:\\temp"), "c:\\temp");
    char out[8];
    // Called directly because ReadKey reads only kIni. The count of 1 is the length of "x" without
    // its terminator.
    EXPECT_EQ(GetPrivateProfileStringA("Brimly", "TargetDir", "x", out, sizeof out, "q:\\nodrive.ini"), 1u);
    EXPECT_STREQ(out, "x");
}

// A write and the whole file expected after it.
struct WriteRow {
    const char* name;
    const char* before;  // NULL: no file
    const char* section;
    // Null, together with a null value, deletes the whole section.
    const char* key;
    // Null deletes the key.
    const char* value;
    const char* after;
};

TEST(WritePrivateProfileStringA, CreatesOrReplacesKeepingOtherLines) {
    // Added lines take the line end the file already uses, and CRLF in a new file. An unterminated
    // last line is ended first, so "A=1" does not run into "[Internal]". A new key goes before the
    // blank lines that close its section. Replacing touches only the value's characters: "
    // Counter =  41  " keeps its blanks around 42. Of two Counter lines the first changes, the
    // same one a read finds.
    const WriteRow rows[] = {
        {"new file", nullptr, "Internal", "Counter", "1", "[Internal]\r\nCounter=1\r\n"},
        {"new section LF", "[Brimly]\nTargetDir=c:\\x\n", "Internal", "Counter", "1",
         "[Brimly]\nTargetDir=c:\\x\n[Internal]\nCounter=1\n"},
        {"new section after unterminated line", "[Brimly]\r\nA=1", "Internal", "Counter", "1",
         "[Brimly]\r\nA=1\r\n[Internal]\r\nCounter=1\r\n"},
        {"new key at the section's end", "[Internal]\r\nOther=x\r\n\r\n[Brimly]\r\nA=1\r\n", "internal", "Counter", "7",
         "[Internal]\r\nOther=x\r\nCounter=7\r\n\r\n[Brimly]\r\nA=1\r\n"},
        {"replace in place", "; top\r\n[Internal]\r\n  Counter =  41  \r\nZ=z\r\n", "Internal", "COUNTER", "42",
         "; top\r\n[Internal]\r\n  Counter =  42  \r\nZ=z\r\n"},
        {"replace a longer value", "[Internal]\nCounter=999\nCounter=5\n", "Internal", "Counter", "1000",
         "[Internal]\nCounter=1000\nCounter=5\n"},
        {"replace an empty value", "[Internal]\r\nCounter=\r\n", "Internal", "Counter", "3",
         "[Internal]\r\nCounter=3\r\n"},
        {"delete a key", "[Internal]\r\nCounter=4\r\nZ=z\r\n", "Internal", "Counter", nullptr, "[Internal]\r\nZ=z\r\n"},
        {"delete a section", "[A]\nx=1\n[Internal]\nCounter=4\n[B]\ny=2\n", "Internal", nullptr, nullptr,
         "[A]\nx=1\n[B]\ny=2\n"},
        {"delete what is missing", "[A]\nx=1\n", "A", "nothing", nullptr, "[A]\nx=1\n"},
    };
    for (const WriteRow& row : rows) {
        SCOPED_TRACE(row.name);
        TestPrefix prefix;
        if (row.before != nullptr) prefix.WriteIni(row.before);
        // Deleting a key that is not there also counts as success.
        ASSERT_EQ(WritePrivateProfileStringA(row.section, row.key, row.value, kIni), TRUE);
#ifndef _WIN32
        // This platform keeps every other byte; Windows rewrites the file its own way.
        EXPECT_EQ(ReadFileBytes(prefix.IniPath()), row.after);
#endif
        // A row that deletes a section names no key to read back.
        if (row.key != nullptr) {
            EXPECT_EQ(ReadKey(row.section, row.key, "dflt"), row.value ? row.value : "dflt");
        }
    }
}

// A directory where the file should be: no rights of the user running the
// tests let the file be written.
TEST(WritePrivateProfileStringA, AnUnwritableFileFailsTheWrite) {
    TestPrefix prefix;
    // Fatal on failure, because without the directory in the way the write below could succeed.
    ASSERT_TRUE(std::filesystem::create_directory(prefix.IniPath()));
    SetLastError(0);
    EXPECT_EQ(WritePrivateProfileStringA("Internal", "Counter", "8", kIni), FALSE);
    EXPECT_NE(GetLastError(), 0u);
    // The default "0" differs from the "8" written above, so the read tells the two apart.
    EXPECT_EQ(ReadKey("Internal", "Counter", "0"), "0");
}

TEST(WritePrivateProfileStringA, MissingDirectoryOrDriveFails) {
    TestPrefix prefix;
    // One path lacks its directory, the other its drive; both must report the path, not the file,
    // as missing.
    const struct {
        const char* path;
        DWORD error;
    } rows[] = {
        {"c:\\nodir\\brimly.ini", ERROR_PATH_NOT_FOUND},
        {"e:\\brimly.ini", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        SetLastError(0);
        EXPECT_EQ(WritePrivateProfileStringA("Internal", "Counter", "1", row.path), FALSE);
        EXPECT_EQ(GetLastError(), row.error);
    }
}

}  // namespace
