// The text accumulator: what fits goes in, nothing is written past the
// capacity, and a cut is remembered.
#include "text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Doubles every 'x', as the encoders' byte maps turn one byte into a unit.
size_t DoubleX(unsigned char c, char* unit) {
    unit[0] = static_cast<char>(c);
    if (c != 'x') return 1;
    unit[1] = 'x';
    return 2;
}

// A buffer of size bytes inside a larger one whose bytes after it must stay 'Z'.
struct Guarded {
    char bytes[32];
    explicit Guarded() { memset(bytes, 'Z', sizeof bytes); }
    bool Untouched(size_t from) const {
        for (size_t i = from; i < sizeof bytes; ++i) {
            if (bytes[i] != 'Z') return false;
        }
        return true;
    }
};

TEST(TextAccum, PiecesUnitsAndMapsWithinTheCapacity) {
    // Each row appends "ab" as a piece, then its unit, then "c" as a piece,
    // into a buffer of size bytes.
    struct Row {
        size_t size;
        const char* unit;
        const char* mapped;  // appended through DoubleX after the rest
        size_t mappedTaken;  // bytes of mapped whose units went in
        std::string text;
        int cut;
    };
    const Row rows[] = {
        {16, "%41", "axb", 3, "ab%41caxxb", 0},
        {8, "%41", "", 0, "ab%41c", 0},
        // The unit does not fit whole: left out, and the piece behind it still goes in.
        {5, "%41", "", 0, "abc", 1},
        // A piece is cut at the capacity.
        {3, "", "", 0, "ab", 1},
        {2, "", "", 0, "a", 1},
        // A mapped byte's unit that does not fit ends the mapped text.
        {6, "", "axb", 1, "abca", 1},
        {1, "%41", "x", 0, "", 1},
    };
    for (const Row& row : rows) {
        Guarded g;
        TextAccum acc;
        TextAccumStart(&acc, g.bytes, row.size);
        TextAccumAppend(&acc, TEXT_LIT("ab"));
        TextAccumAppendUnit(&acc, row.unit, strlen(row.unit));
        TextAccumAppendText(&acc, "c");
        size_t mapped = TextAccumAppendMapped(&acc, row.mapped, strlen(row.mapped), DoubleX);
        EXPECT_EQ(std::string(g.bytes), row.text) << row.size;
        EXPECT_EQ(acc.len, row.text.size()) << row.size;
        EXPECT_EQ(acc.cut, row.cut) << row.size;
        EXPECT_EQ(mapped, row.mappedTaken) << row.size;
        EXPECT_TRUE(g.Untouched(row.size)) << row.size;
    }
}

TEST(TextAccum, CutStaysAndTheLastPieceTellsItsOwnFit) {
    char buf[4];
    TextAccum acc;
    TextAccumStart(&acc, buf, sizeof buf);
    EXPECT_EQ(TextAccumAppendUnit(&acc, TEXT_LIT("abcd")), 0);
    EXPECT_EQ(TextAccumAppend(&acc, TEXT_LIT("ab")), 1);
    EXPECT_EQ(acc.cut, 1);
    TextAccumTruncate(&acc, 1);
    EXPECT_STREQ(buf, "a");
    EXPECT_EQ(acc.cut, 1);
}

TEST(TextAccum, FormatAndContinue) {
    Guarded g;
    TextCopy(g.bytes, 8, "n=");
    TextAccum acc;
    TextAccumContinue(&acc, g.bytes, 8);
    EXPECT_EQ(acc.len, 2u);
    EXPECT_EQ(TextAccumFormat(&acc, "%d", 1234), 1);
    EXPECT_EQ(TextAccumFormat(&acc, "%d", 678), 0);
    EXPECT_STREQ(g.bytes, "n=12346");
    EXPECT_EQ(acc.len, 7u);
    EXPECT_TRUE(g.Untouched(8));
}

TEST(TextAccum, SpliceCutsTheTailFirstThenTheInsert) {
    struct Row {
        const char* text;
        size_t at, remove;
        const char* insert;
        size_t size;
        std::string expected;
        int fit;
    };
    const Row rows[] = {
        {"a!Tb", 1, 2, "xyz", 16, "axyzb", 1},   {"a!Tb", 1, 2, "", 16, "ab", 1},
        {"a!Tbcd", 1, 2, "xyz", 7, "axyzbc", 0}, {"a!T", 1, 2, "uvwxyz", 5, "auvw", 0},
        {"!T", 0, 2, "xyz", 4, "xyz", 1},
    };
    for (const Row& row : rows) {
        Guarded g;
        TextAccum acc;
        TextAccumStart(&acc, g.bytes, row.size);
        TextAccumAppendText(&acc, row.text);
        EXPECT_EQ(TextAccumSplice(&acc, row.at, row.remove, row.insert, strlen(row.insert)), row.fit) << row.text;
        EXPECT_EQ(std::string(g.bytes), row.expected) << row.text;
        EXPECT_EQ(acc.len, row.expected.size()) << row.text;
        EXPECT_TRUE(g.Untouched(row.size)) << row.text;
    }
}

TEST(TextAccum, ABufferOfNoBytesIsNeverWritten) {
    Guarded g;
    TextAccum acc;
    TextAccumStart(&acc, g.bytes, 0);
    EXPECT_EQ(acc.cut, 1);
    TextAccumAppend(&acc, TEXT_LIT("a"));
    TextAccumAppendUnit(&acc, TEXT_LIT("b"));
    TextAccumAppendMapped(&acc, TEXT_LIT("x"), DoubleX);
    TextAccumFormat(&acc, "%d", 1);
    EXPECT_EQ(TextAccumSplice(&acc, 0, 0, TEXT_LIT("s")), 0);
    EXPECT_EQ(acc.len, 0u);
    EXPECT_TRUE(g.Untouched(0));
}

}  // namespace
