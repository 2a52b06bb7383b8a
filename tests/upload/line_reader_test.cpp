// The whole-buffer search for a line's beginning against ReadLine itself:
// for every body and prefix, FindLineStartingWith finds the line that
// reading line by line until IsBoundaryLine holds finds, and leaves the
// reader where that reading leaves it once the line is read.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/test_prefix.h"
#include "text.h"
#include "upload/line_reader.h"
#include "upload/lines_by_reading.h"

static std::ostream& operator<<(std::ostream& os, const LineFound& f) {
    return os << "{found " << f.found << ", at " << f.at << ", after " << f.after << "}";
}

namespace {

struct LineReaderTest : ::testing::Test {
    TestPrefix prefix;
    FILE* file = nullptr;

    void Write(const std::string& bytes) {
        std::string path = prefix.Host("drive_c/temp/lines.bin");
        WriteFileBytes(path, bytes);
        file = FileOpen("c:\\temp\\lines.bin", "rb");
        ASSERT_NE(file, nullptr);
    }
    void TearDown() override {
        if (file != nullptr) FileClose(file);
    }

    // Line by line, as the search replaces it.
    LineFound ByLines(int64_t from, size_t maxLen, const std::string& prefixText) {
        LineReader reader;
        EXPECT_TRUE(LineReaderOpen(&reader, file, from));
        LineFound out = FindByReadingLines(&reader, maxLen, prefixText.data(), prefixText.size());
        LineReaderClose(&reader);
        return out;
    }

    LineFound Searched(int64_t from, size_t maxLen, const std::string& prefixText, size_t bufferSize) {
        LineReader reader;
        EXPECT_TRUE(LineReaderOpenSized(&reader, file, from, bufferSize));
        LineFound out{0, 0, 0};
        out.found = FindLineStartingWith(&reader, maxLen, prefixText.data(), prefixText.size(), &out.at);
        if (out.found) {
            EXPECT_EQ(LineReaderTell(&reader), out.at);
            TextView line;
            EXPECT_TRUE(ReadLine(&reader, maxLen, &line));
        }
        out.after = LineReaderTell(&reader);
        LineReaderClose(&reader);
        return out;
    }

    // The search with a buffer of bufferSize bytes against reading line by
    // line through the reader's own buffer size.
    void ExpectSame(const std::string& body, const std::string& prefixText, size_t maxLen = LINE_MAX_BYTES,
                    size_t bufferSize = LINE_READER_SIZE) {
        Write(body);
        for (int64_t from : {int64_t{0}, int64_t{1}, static_cast<int64_t>(body.size() / 2)}) {
            SCOPED_TRACE(from);
            EXPECT_EQ(Searched(from, maxLen, prefixText, bufferSize), ByLines(from, maxLen, prefixText));
        }
        FileClose(file);
        file = nullptr;
    }
};

const std::string kBoundary = "--AaB03x";
const size_t kBuffer = LINE_READER_SIZE;

std::string Filler(size_t n, uint32_t seed, bool lineFeeds) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
        if (!lineFeeds && c == '\n') c = 'n';
    }
    return s;
}

// A boundary at each place a line may or may not begin: behind a line
// feed, in the middle of a line, where ReadLine cuts a long line, one byte
// off that cut, across the reader's buffer edges, cut short by the end.
TEST_F(LineReaderTest, SameLineAsReadingLineByLine) {
    const size_t cut = LINE_MAX_BYTES;
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"empty body", ""},
        {"at the start", kBoundary + "\r\nrest"},
        {"behind a line feed", "data\r\n" + kBoundary + "--\r\n"},
        {"mid-line only", "data " + kBoundary + " more\r\nno boundary\r\n"},
        {"mid-line, then behind a line feed", "x" + kBoundary + "\r\n" + kBoundary + "\r\n"},
        {"cut short by the end", "data\r\n" + kBoundary.substr(0, 5)},
        {"ends the body", "data\n" + kBoundary},
        {"where a long line is cut", std::string(cut, 'a') + kBoundary + "\r\n"},
        {"one byte before the cut", std::string(cut - 1, 'a') + kBoundary + "\r\n"},
        {"one byte behind the cut", std::string(cut + 1, 'a') + kBoundary + "\r\n"},
        {"at the third cut", std::string(3 * cut, 'a') + kBoundary + "\r\n"},
        {"cut then line feed", std::string(cut, 'a') + "\n" + kBoundary},
        {"line feed at the cut's last byte", std::string(cut - 1, 'a') + "\n" + kBoundary},
        {"straddles the buffer edge", Filler(kBuffer - 4, 7, false) + "\n" + kBoundary + "\r\n"},
        {"right behind the buffer edge", Filler(kBuffer - 1, 8, false) + "\n" + kBoundary + "\r\n"},
        {"line feed at the buffer edge", Filler(kBuffer, 9, false) + "\n" + kBoundary},
        {"repeated without line feeds",
         [] {
             std::string s;
             while (s.size() < 3 * kBuffer) s += kBoundary;
             return s;
         }()},
        {"many mid-line, last behind a line feed",
         [] {
             std::string s;
             for (int i = 0; i < 40000; ++i) s += "a" + kBoundary;
             return s + "\n" + kBoundary;
         }()},
        {"random with line feeds, none", Filler(3 * kBuffer + 11, 10, true)},
        {"random with line feeds, one far in",
         Filler(2 * kBuffer + 100, 11, true) + "\r\n" + kBoundary + "\r\n" + Filler(500, 12, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectSame(c.body, kBoundary);
        ExpectSame(c.body, "");            // every line begins with an empty prefix
        ExpectSame(c.body, "-");           // a one-byte prefix keeps nothing across reads
        ExpectSame(c.body, kBoundary, 7);  // lines shorter than the prefix
    }
}

// The boundary line at every place across the end of the reader's first
// fill: behind CR LF (so the CR, the line feed or the boundary's first
// bytes end the fill), behind a near-boundary whose first and last bytes
// match, and behind a line that ReadLine cut at maxLen bytes; also with the
// boundary cut short by the end of the body right behind the edge.
TEST_F(LineReaderTest, EveryPlaceAcrossTheBufferEdge) {
    const size_t cut = LINE_MAX_BYTES;
    const std::string nearBoundary = "--AaX03x";  // the first and last bytes of kBoundary
    for (size_t back = 0; back <= kBoundary.size() + 4; ++back) {
        SCOPED_TRACE(back);
        size_t place = kBuffer + 2 - back;  // where the boundary line begins
        ExpectSame(Filler(place - 2, 20 + back, true) + "\r\n" + kBoundary + "--\r\n", kBoundary);
        ExpectSame(Filler(place - 2, 40 + back, true) + "\r\n" + nearBoundary + "\r\n" + kBoundary + "\r\n", kBoundary);
        ExpectSame(Filler(place - cut - 1, 60 + back, true) + "\n" + Filler(cut, 61, false) + kBoundary, kBoundary);
        ExpectSame(Filler(place - 2, 80 + back, true) + "\r\n" + kBoundary.substr(0, back), kBoundary);
    }
}

// Bodies where the first and last bytes of the prefix meet at most places
// but no line begins with it, with and without line feeds, then a line
// that does at the end.
TEST_F(LineReaderTest, BodiesFullOfNearBoundaries) {
    const std::string dashes(8, '-');
    std::string dense, denseLines;
    while (dense.size() < 3 * kBuffer) dense += "a-------";
    while (denseLines.size() < 3 * kBuffer) denseLines += "a------\n-";
    ExpectSame(dense, dashes);
    ExpectSame(dense + "\n" + dashes, dashes);
    ExpectSame(denseLines + dashes, dashes);
}

// Every position of a boundary in a body of random lines, short and long,
// against random cuts of the line length and buffers of a few lines, so
// that the buffer's edge falls at every place of the boundary and its
// line.
TEST_F(LineReaderTest, RandomBodiesAndLineLengths) {
    uint32_t seed = 99;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        std::string body;
        size_t size = next() % 3000;
        while (body.size() < size) {
            uint32_t pick = next() % 12;
            if (pick < 2) body += kBoundary.substr(0, 1 + next() % kBoundary.size());
            else if (pick < 4) body += "\n";
            else if (pick < 5) body += "\r\n" + kBoundary;
            else if (pick < 6) body += "\r";
            else if (pick < 7) body += "\r\n--AaX03x";
            else body += std::string(1 + next() % 40, static_cast<char>('a' + next() % 3));
        }
        size_t maxLen = 1 + next() % 64;
        size_t bufferSize = (maxLen > kBoundary.size() ? maxLen : kBoundary.size()) + next() % 100;
        ExpectSame(body, kBoundary, maxLen);
        ExpectSame(body, kBoundary.substr(0, 2), maxLen);
        ExpectSame(body, kBoundary, maxLen, bufferSize);
        ExpectSame(body, kBoundary.substr(0, 2), maxLen, bufferSize);
        ExpectSame(body, "", maxLen, bufferSize);
    }
}

}  // namespace
