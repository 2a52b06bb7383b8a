// The multipart walk: boundary, fields, file parts and the walk's result,
// each body spooled whole, through 4-byte reads and split awkwardly.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "upload/upload_fixture.h"

namespace {

using namespace std::string_literals;

// One body and everything its walk must yield: the result code, the escaped text in
// gUpload.FormFields and the exact set of stored files. WalkCases builds the table and WalkTest
// walks each entry once per feed, so a case must not depend on how its bytes arrive. Fields and
// files are checked even where the result is a failure, because what came before the failing part
// stays.
struct WalkCase {
    const char* name;
    std::string body;
    PartResult result;
    std::string fields;
    std::map<std::string, std::string> files;  // name in the target directory, bytes
};

// The stored file is a.txt, without the client's directories. The line break inside the data is
// kept, while the one before the closing boundary belongs to the boundary and is left out of the
// file.
const std::string kWorkedExample =
    "--AaB03x\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "My notes\r\n"
    "--AaB03x\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\docs\\a.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "first line\r\nsecond line\r\n"
    "--AaB03x--\r\n";

// The first line of a body serves as its boundary, whatever it holds. In "empty boundary" it is
// empty, so every line begins with it: the value line "x" counts as a boundary and the field stays
// "a=". In the "hello" case that word is the boundary and the next line is a header.
std::vector<WalkCase> WalkCases() {
    // Lines of a value are joined without their break, so "#1" and "50%" on two lines give
    // "%23150%25". An unquoted name ends at a space, or else runs on through the line end, hence
    // "w%0D%0A". The s suffix keeps the NUL and what follows it in the literal, which would
    // otherwise end there.
    return {
        {"worked example", kWorkedExample, PART_END, "title=My%20notes", {{"a.txt", "first line\r\nsecond line"}}},
        {"two fields",
         FieldPart("first", "1") + FieldPart("second", "2") + "--AaB03x--\r\n",
         PART_END,
         "first=1&second=2",
         {}},
        {"multi-line value", FieldPart("v", "one\r\ntwo three") + "--AaB03x--\r\n", PART_END, "v=onetwo%20three", {}},
        {"empty value", FieldPart("e", "") + FieldPart("f", "x") + "--AaB03x--\r\n", PART_END, "e=&f=x", {}},
        {"boundary text inside a value",
         FieldPart("v", "a --AaB03x b") + "--AaB03x--\r\n",
         PART_END,
         "v=a%20--AaB03x%20b",
         {}},
        {"one-line body", "a=1&b=2", PART_END, "", {}},
        {"field name without quotes",
         "--AaB03x\r\nContent-Disposition: form-data; name=plain next\r\n\r\nv\r\n",
         PART_END,
         "plain=v",
         {}},
        {"field to the end of the body", FieldPart("t", "tail"), PART_END, "t=tail", {}},
        {"headers to the end of the body", "--AaB03x\r\nname=\"h\"\r\nX-Other: 1\r\n", PART_END, "h=", {}},
        {"empty file field",
         "--AaB03x\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\n\r\n\r\n"
         "--AaB03x--\r\n",
         PART_CREATE,
         "",
         {}},
        {"file name without closing quote",
         "--AaB03x\r\nContent-Disposition: form-data; filename=\"open.txt\r\n"
         "\r\ndata\r\n--AaB03x--\r\n",
         PART_CREATE,
         "",
         {}},
        {"empty boundary", "\r\n" + FieldPart("a", "x") + FilePart("e.txt", "DATA"), PART_POSITION, "a=", {}},
        {"several file parts",
         FilePart("a.txt", "AAA") + FilePart("b.txt", "BB") + "--AaB03x--\r\n",
         PART_END,
         "",
         {{"a.txt", "AAA"}, {"b.txt", "BB"}}},
        {"fields after a file",
         FilePart("a.txt", "A") + FieldPart("x", "1") + FieldPart("y", "2") + "--AaB03x--\r\n",
         PART_END,
         "x=1&y=2",
         {{"a.txt", "A"}}},
        {"stops at the first failing part",
         FilePart("a.txt", "A") + FilePart("bad\x01.txt", "B") + FilePart("c.txt", "C") + "--AaB03x--\r\n",
         PART_CREATE,
         "",
         {{"a.txt", "A"}}},
        {"file and field on one header line",
         "--AaB03x\r\nname=\"n\"; filename=\"z.txt\"\r\n\r\nZ\r\n--AaB03x--\r\n",
         PART_END,
         "",
         {{"z.txt", "Z"}}},
        {"NUL hides the rest of a header line",
         "--AaB03x\r\nX\0 filename=\"no.txt\" name=\"q\"\r\n\r\nv\r\n--AaB03x--\r\n"s,
         PART_END,
         "",
         {}},
        {"not multipart; a name at the line end keeps it",
         "hello\r\nworld name=w\r\n\r\nvalue\r\n",
         PART_END,
         "w%0D%0A=value",
         {}},
        {"bytes that change a query's meaning",
         FieldPart("a&b=c%+#", "Q3 & Q4 #1\r\n50%+1=2 \xE9\x01") + "--AaB03x--\r\n",
         PART_END,
         "a%26b%3Dc%25%2B%23=Q3%20%26%20Q4%20%23150%25%2B1%3D2%20%E9%01",
         {}},
    };
}

struct WalkTest : UploadTest, ::testing::WithParamInterface<Feed> {};

// All cases share one test, so each starts from an emptied directory. The walk sees no difference
// between them except the body.
TEST_P(WalkTest, Table) {
    for (const WalkCase& c : WalkCases()) {
        SCOPED_TRACE(c.name);
        // Also removes the log, and with it any file an earlier case stored, which would be
        // reported as unexpected here.
        std::filesystem::remove_all(prefix.Host("drive_c/temp"));
        std::filesystem::create_directories(prefix.Host("drive_c/temp"));
        EXPECT_EQ(Walk(MakeRequest(c.body, GetParam())), c.result);
        EXPECT_EQ(std::string(gUpload.FormFields), c.fields);
        size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(prefix.Host("drive_c/temp"))) {
            std::string name = entry.path().filename().string();
            // The log lives in the target directory too and is no uploaded file.
            if (name == "brimly.log") continue;
            ++count;
            auto want = c.files.find(name);
            if (want == c.files.end()) {
                ADD_FAILURE() << "unexpected file " << name;
            } else {
                EXPECT_EQ(ReadFileBytes(entry.path().string()), want->second) << name;
            }
        }
        // Every file found was looked up by name above, so equal counts also prove that no
        // expected file is missing.
        EXPECT_EQ(count, c.files.size());
    }
}

// Runs the table once for each feed, with the feed's name in the test's name.
INSTANTIATE_TEST_SUITE_P(Feeds, WalkTest, ::testing::Values(Feed::Whole, Feed::Reads, Feed::Split),
                         [](const ::testing::TestParamInfo<Feed>& param) { return FeedName(param.param); });

TEST_F(UploadTest, EmptySpoolHasNoFirstLine) {
    FakeRequest req = MakeRequest("", Feed::Reads);
    req.totalBytes = 0xFFFFFFFFu;  // a body of unknown length that ends at once
    // A body of one line already gives PART_END in the table; this code is for a spool that has no
    // line at all.
    EXPECT_EQ(Walk(req), PART_NO_FIRST_LINE);
}

TEST_F(UploadTest, BoundaryPatternIsCrLfAndTheFirstLine) {
    // The NUL ends the boundary as it ends a C string, so "x" is no part of it.
    Walk(MakeRequest("--b\0x\r\n"s, Feed::Whole));
    EXPECT_STREQ(gUpload.BoundaryPattern, "\r\n--b");
    // A first line past 509 characters gives its first 509 as the boundary;
    // the rest is the next line of the walk.
    std::string longFirst(600, 'q');
    // 91 of the 600 characters are left over. They are too few to match the boundary, so they and
    // the name behind them are read as a header line, which gives the field "late".
    Walk(MakeRequest(longFirst + " name=\"late\"\r\n\r\nv\r\n", Feed::Whole));
    EXPECT_EQ(std::string(gUpload.BoundaryPattern), "\r\n" + std::string(509, 'q'));
    EXPECT_STREQ(gUpload.FormFields, "late=v");
}

// Two files of different sizes, 4 and 2 bytes, show that the second part replaces the first one's
// path, name and size instead of adding to them.
TEST_F(UploadTest, LastPartDescribesTheState) {
    EXPECT_EQ(Walk(MakeRequest(FilePart("a.txt", "AAAA") + FilePart("C:\\x\\b.txt", "BB") + "--AaB03x--\r\n")),
              PART_END);
    EXPECT_STREQ(gUpload.TargetPath, "c:\\temp\\b.txt");
    EXPECT_STREQ(gUpload.RemoteFileName, "b.txt");
    EXPECT_STREQ(gUpload.LocalFileSize, "2");
}

TEST_F(UploadTest, FormFieldsAreCutAtCapacity) {
    std::string value(20000, 'v');
    // Running out of room is not a failure: the walk goes on to PART_END and only the text is cut.
    EXPECT_EQ(Walk(MakeRequest(FieldPart("big", value) + FieldPart("after", "1") + "--AaB03x--\r\n")), PART_END);
    std::string fields = gUpload.FormFields;
    // "big=" takes 4 characters and leaves 16379 for the value, so "after" finds no room.
    ASSERT_EQ(fields.size(), 16383u);
    EXPECT_EQ(fields.substr(0, 4), "big=");
    EXPECT_EQ(fields.find_first_not_of('v', 4), std::string::npos);

    // An escape that does not fit whole is left out, never cut in half.
    for (size_t lead : {16383u - 4 - 2, 16383u - 4 - 1, 16383u - 4}) {
        SCOPED_TRACE(lead);
        Walk(MakeRequest(FieldPart("big", std::string(lead, 'v') + "&&") + "--AaB03x--\r\n"));
        fields = gUpload.FormFields;
        EXPECT_EQ(fields, "big=" + std::string(lead, 'v') + (lead + 4 + 3 <= 16383 ? "%26" : ""));
    }
}

TEST_F(UploadTest, FormFieldsStopAtTheirFirstCut) {
    // The escape of "&" does not fit in the one or two characters left, so
    // the text ends there: neither the next field nor the value's next line
    // fills the room the escape left.
    for (size_t lead : {16383u - 4 - 2, 16383u - 4 - 1}) {
        // A lead of 16377 fills 16381 characters with "big=" and leaves two free, enough for "yy"
        // or for "&b". Text that went on after the dropped escape would therefore show up here.
        const std::string big = std::string(lead, 'v') + "&&";
        const std::string bodies[] = {
            FieldPart("big", big) + FieldPart("b", "x") + "--AaB03x--\r\n",
            FieldPart("big", big + "\r\nyy") + "--AaB03x--\r\n",
        };
        for (const std::string& body : bodies) {
            SCOPED_TRACE(lead);
            // Each walk must begin with empty fields, as the comparison below is with this body's
            // text alone.
            Walk(MakeRequest(body));
            const std::string fields = gUpload.FormFields;
            EXPECT_EQ(fields, "big=" + std::string(lead, 'v')) << "ends " << fields.substr(fields.size() - 8);
        }
    }
}

}  // namespace
