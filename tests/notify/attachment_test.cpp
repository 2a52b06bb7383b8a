// The attachment encoder against GNU sharutils' uuencode and uudecode.
#include "notify/attachment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>

#include "support/test_prefix.h"

namespace {

// Checks the attachment encoder from three sides: its data lines against the output of the
// uuencode tool, its header and begin line against fixed text, and its return codes against
// prepared failures. Test files are written through a host path and encoded through the Windows
// path of the same file. AfterBeginLine and UpToBeginLine split an attachment at its begin line,
// so that the data, which must match the tool's, is compared apart from the header, which the tool
// does not write. The size cases need uuencode and uudecode on the PATH.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen() & 0xff);
    return bytes;
}

int RunShell(const std::string& command) { return std::system(command.c_str()); }

// Everything after the first line that starts with "begin".
std::string AfterBeginLine(const std::string& text) {
    // rfind with position 0 tests only the very start, where the tool's output has its begin line.
    // In an attachment header lines come first, so there the word is found behind a newline.
    size_t begin = text.rfind("begin", 0) == 0 ? 0 : text.find("\nbegin");
    if (begin == std::string::npos) return "<no begin line>";
    // Steps over the newline that was matched; otherwise the next find would stop at it and the
    // begin line itself would count as data.
    if (begin != 0) ++begin;
    size_t end = text.find('\n', begin);
    return end == std::string::npos ? "<no end of begin line>" : text.substr(end + 1);
}

// The text up to and including the begin line.
std::string UpToBeginLine(const std::string& text) {
    size_t begin = text.find("\nbegin");
    if (begin == std::string::npos) return text;
    size_t end = text.find('\n', begin + 1);
    // begin is the newline before the begin line, hence the search from begin + 1. A begin line
    // without an end gives npos + 1, which wraps to 0, and the result is empty.
    return text.substr(0, end + 1);
}

struct EncoderTest : ::testing::Test {
    TestPrefix prefix;
    std::string Win(const std::string& name) const { return "c:\\temp\\" + name; }
    std::string Host(const std::string& name) const { return prefix.Host("drive_c/temp/" + name); }
};

struct SizeCase : EncoderTest, ::testing::WithParamInterface<std::tuple<size_t, int>> {};

TEST_P(SizeCase, DataLinesEqualSharutilsAndDecodeBack) {
    auto [size, encoding] = GetParam();
    // The seed depends on the size alone, so both encodings of a size work on the same bytes.
    std::string bytes = RandomBytes(size, static_cast<unsigned>(size) * 7 + 1);
    WriteFileBytes(Host("data.bin"), bytes);
    ASSERT_EQ(EncodeAttachment(Win("data.bin").c_str(), Win("data.bin.uu").c_str(), encoding), 0);
    std::string ours = ReadFileBytes(Host("data.bin.uu"));

    std::string flag = encoding == ATTACH_BASE64 ? "-m " : "";
    ASSERT_EQ(RunShell("uuencode " + flag + Host("data.bin") + " data.bin > " + Host("reference.uu")), 0);
    std::string reference = ReadFileBytes(Host("reference.uu"));
    // The begin lines are left out because their modes may differ: the tool writes the file's
    // permissions, the encoder 660 or 777.
    EXPECT_EQ(AfterBeginLine(ours), AfterBeginLine(reference));

    // Without -o, uudecode would write to the name in the begin line, data.bin, in the current
    // directory.
    ASSERT_EQ(RunShell("uudecode -o " + Host("decoded.bin") + " " + Host("data.bin.uu")), 0);
    EXPECT_TRUE(ReadFileBytes(Host("decoded.bin")) == bytes) << "decoded bytes differ for size " << size;
}

// A full uuencode line carries 45 bytes, so 44 to 47 lie around the end of the first line and 90
// fills exactly two. Sizes 1 and 2 leave a group of three bytes incomplete. 1 << 20 gives 23301
// full lines and a last one of 31 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, SizeCase,
                         ::testing::Combine(::testing::Values(0, 1, 2, 44, 45, 46, 47, 90, 1 << 20),
                                            ::testing::Values(ATTACH_UUENCODE, ATTACH_BASE64)),
                         [](const ::testing::TestParamInfo<SizeCase::ParamType>& row) {
                             // GoogleTest wants unique names of letters, digits and underscores,
                             // such as 45_base64.
                             return std::to_string(std::get<0>(row.param)) +
                                    (std::get<1>(row.param) == ATTACH_BASE64 ? "_base64" : "_uu");
                         });

struct HeaderRow {
    const char* file;
    int encoding;
    const char* expected;
};

TEST_F(EncoderTest, HeaderLinesShowTheWholeStoredName) {
    const HeaderRow rows[] = {
        {"archive.tar.gz", ATTACH_UUENCODE,
         "MIME-Version: 1.0\n"
         "Content-Description: \"File archive.tar.gz in UUENCODED format\"\n"
         "Message-ID: <12379094073068_archive.tar.gz>\n"
         "Content-Type: application/octet-stream; name=\"archive.tar.gz\"\n"
         "Content-Transfer-Encoding: UUENCODED\n"
         "Content-Disposition: attachment; filename=\"archive.tar.gz\"\n"
         "\n"
         "begin 660 archive.tar.gz\n"},
        {"README", ATTACH_BASE64,
         "MIME-Version: 1.0\n"
         "Content-Description: \"File README in UUENCODED-base64 format\"\n"
         "Message-ID: <12379094073068_README>\n"
         "Content-Type: application/octet-stream; name=\"README\"\n"
         "Content-Transfer-Encoding: UUENCODED-base64\n"
         "Content-Disposition: attachment; filename=\"README\"\n"
         "\n"
         "begin-base64 660 README\n"},
    };
    for (const HeaderRow& row : rows) {
        WriteFileBytes(Host(row.file), "some text\n");
        std::string att = std::string(row.file) + ".uu";
        ASSERT_EQ(EncodeAttachment(Win(row.file).c_str(), Win(att).c_str(), row.encoding), 0) << row.file;
        EXPECT_EQ(UpToBeginLine(ReadFileBytes(Host(att))), row.expected) << row.file;
    }
}

TEST_F(EncoderTest, ModeTextTellsExecutablesApart) {
    struct Row {
        const char* name;
        std::string content;
        const char* mode;
    };
    // The first bytes decide: "elf" has no extension and is still 777, while almost.bin lacks the
    // F of the ELF mark and stays 660. Contents with NUL bytes need their explicit lengths, or the
    // string would end at the first NUL. "\x7f" stands apart from "ELF" because E is a hex digit
    // and would join the escape.
    const Row rows[] = {
        {"elf",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0\0\0",
                     12),
         "777"},
        {"dos.exe", std::string("MZ\x90\0\x03\0\0\0", 8), "777"},
        {"script.sh", "#!/bin/sh\necho hi\n", "777"},
        {"text.txt", "plain text\n", "660"},
        {"almost.bin",
         "\x7f"
         "EL",
         "660"},
        {"empty.bin", "", "660"},
    };
    for (const Row& row : rows) {
        WriteFileBytes(Host(row.name), row.content);
        std::string att = std::string(row.name) + ".uu";
        ASSERT_EQ(EncodeAttachment(Win(row.name).c_str(), Win(att).c_str(), ATTACH_UUENCODE), 0) << row.name;
        std::string beginLine = std::string("begin ") + row.mode + " " + row.name + "\n";
        EXPECT_NE(ReadFileBytes(Host(att)).find("\n" + beginLine), std::string::npos) << row.name;
    }
}

TEST_F(EncoderTest, ARealProgramIs777) {
    WriteFileBytes(Host("true"), ReadFileBytes("/bin/true"));
    ASSERT_EQ(EncodeAttachment(Win("true").c_str(), Win("true.uu").c_str(), ATTACH_BASE64), 0);
    EXPECT_NE(ReadFileBytes(Host("true.uu")).find("\nbegin-base64 777 true\n"), std::string::npos);
}

// The attachment is always a new file: another visitor's upload of its
// name, or a link planted there (to a file outside the target directory,
// or to none yet), is neither written, emptied nor followed.
TEST_F(EncoderTest, AnExistingFileOrLinkIsNeverWritten) {
    WriteFileBytes(Host("small.bin"), "abc");
    const std::string outside = prefix.Host("outside.txt");
    struct Row {
        const char* what;
        bool link;  // small.bin.uu is a link to outside, else a file of its own
        bool outsideExists;
    };
    const Row rows[] = {
        {"a visitor's file", false, false},
        {"a link to a file outside", true, true},
        {"a link to no file yet", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Clears what the row before left. remove deletes a link itself, not the file it points
        // to, and a missing path is no error.
        std::filesystem::remove(Host("small.bin.uu"));
        std::filesystem::remove(outside);
        if (row.outsideExists) WriteFileBytes(outside, "kept");
        if (row.link) {
            std::filesystem::create_symlink(outside, Host("small.bin.uu"));
        } else {
            WriteFileBytes(Host("small.bin.uu"), "visitor's bytes");
        }
        EXPECT_EQ(EncodeAttachment(Win("small.bin").c_str(), Win("small.bin.uu").c_str(), ATTACH_UUENCODE), 1900);
        EXPECT_EQ(std::filesystem::is_symlink(Host("small.bin.uu")), row.link);
        if (!row.link) {
            EXPECT_EQ(ReadFileBytes(Host("small.bin.uu")), "visitor's bytes");
        }
        // In the last row, opening the attachment through the link would have created this file.
        EXPECT_EQ(FileExists(outside), row.outsideExists);
        if (row.outsideExists) {
            EXPECT_EQ(ReadFileBytes(outside), "kept");
        }
    }
}

TEST_F(EncoderTest, FailuresHaveTheirCodes) {
    WriteFileBytes(Host("src.bin"), "payload");
    EXPECT_EQ(EncodeAttachment(Win("src.bin").c_str(), Win("no-such-dir\\src.bin.uu").c_str(), ATTACH_UUENCODE), 1900);

    EXPECT_EQ(EncodeAttachment(Win("missing.bin").c_str(), Win("missing.bin.uu").c_str(), ATTACH_UUENCODE), 1901);
    ASSERT_TRUE(FileExists(Host("missing.bin.uu")));
    // The attachment is created before the source is opened, so a missing source leaves an empty
    // one behind.
    EXPECT_EQ(ReadFileBytes(Host("missing.bin.uu")), "");

    // The memory file opens, but reading at offset 0 (never mapped) fails.
    EXPECT_EQ(EncodeAttachment("/proc/self/mem", Win("mem.uu").c_str(), ATTACH_UUENCODE), 1905);
    std::string partial = ReadFileBytes(Host("mem.uu"));
    // The header and begin line are already written when the read fails; the absent end line marks
    // the data as incomplete.
    EXPECT_NE(partial.find("\nbegin 660 mem\n"), std::string::npos);
    EXPECT_EQ(partial.find("\nend\n"), std::string::npos);

    // Every write to /dev/full fails: the attachment is incomplete and says
    // so. (EncodeAttachment itself never opens an existing file.)
    FILE* full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // So little output can wait in the stdio buffer, so the write error has to surface before
    // WriteAttachment returns. The stream stays open for the caller to close.
    EXPECT_EQ(WriteAttachment(Win("src.bin").c_str(), full, ATTACH_UUENCODE), 1902);
    fclose(full);
}

}  // namespace
