// The option table against what is made from it and what is written about
// it: the README's option table and synopsis, --help, and the defaults the
// parser fills in.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "option_table.h"
#include "options.h"

namespace {

std::string ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A README cell as plain text: no backticks, "\|" as "|", no outer spaces.
std::string Plain(const std::string& cell) {
    std::string out;
    for (size_t i = 0; i < cell.size(); ++i) {
        if (cell[i] == '`') continue;
        if (cell[i] == '\\' && i + 1 < cell.size() && cell[i + 1] == '|') continue;
        out += cell[i];
    }
    size_t first = out.find_first_not_of(' ');
    size_t last = out.find_last_not_of(' ');
    return first == std::string::npos ? "" : out.substr(first, last - first + 1);
}

// The cells of a Markdown table row "| a | b\|c | d |": a, b|c, d.
std::vector<std::string> Cells(const std::string& row) {
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 1; i < row.size(); ++i) {
        if (row[i] == '|' && row[i - 1] != '\\') {
            cells.push_back(Plain(cell));
            cell.clear();
        } else {
            cell += row[i];
        }
    }
    return cells;
}

struct ReadmeOption {
    std::string spelled;     // "--max-body BYTES"
    std::string documented;  // "4294967294"
};

// The rows of the README's table that begins with "| option | default |".
std::vector<ReadmeOption> ReadmeOptions(const std::vector<std::string>& lines) {
    std::vector<ReadmeOption> rows;
    size_t i = 0;
    while (i < lines.size() && lines[i].rfind("| option | default |", 0) != 0) ++i;
    for (i += 2; i < lines.size() && lines[i].rfind("|", 0) == 0; ++i) {
        std::vector<std::string> cells = Cells(lines[i]);
        if (cells.size() >= 2) rows.push_back({cells[0], cells[1]});
    }
    return rows;
}

// The bracketed options of the README's synopsis, the block that begins
// with the host's path: "[--listen ADDR:PORT]", ...
std::vector<std::string> ReadmeSynopsis(const std::vector<std::string>& lines) {
    std::string text;
    size_t i = 0;
    while (i < lines.size() && lines[i].rfind("build/demo/host/brimly-host [", 0) != 0) ++i;
    for (; i < lines.size() && lines[i].rfind("```", 0) != 0; ++i) text += lines[i] + " ";
    std::vector<std::string> items;
    int depth = 0;
    std::string item;
    for (char c : text) {
        if (c == '[') ++depth;
        if (depth > 0) item += c;
        if (c == ']' && --depth == 0) {
            items.push_back(item);
            item.clear();
        }
    }
    return items;
}

std::string Spelled(const HostOption& row) {
    return row.value ? std::string(row.name) + " " + row.value : std::string(row.name);
}

// lead, the option spelled out, then tail; appended, as GCC 12 at -O3 warns
// of a memcpy overlap that cannot happen (-Wrestrict) in "[" + Spelled(row).
std::string Around(const char* lead, const HostOption& row, const char* tail) {
    std::string text = lead;
    text += Spelled(row);
    text += tail;
    return text;
}

TEST(OptionTable, ReadmeTableIsTheTable) {
    std::vector<std::string> lines = Lines(ReadFile(BRIMLY_README));
    std::vector<ReadmeOption> readme = ReadmeOptions(lines);
    std::span<const HostOption> table = HostOptionTable();
    ASSERT_EQ(readme.size(), table.size()) << "README.md's option table has a row per option, in the table's order";
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(readme[i].spelled, Spelled(table[i])) << "README.md option row " << i + 1;
        EXPECT_EQ(readme[i].documented, DocumentedDefault(table[i])) << "README.md default of " << table[i].name;
    }
}

// The one default written as words names the constant it stands for.
TEST(OptionTable, ThreadsDefaultNamesItsCap) {
    const HostOption* threads = FindHostOption("--threads");
    ASSERT_NE(threads, nullptr);
    ASSERT_NE(threads->defaultNote, nullptr);
    EXPECT_EQ(std::string(threads->defaultNote), "one per core, at most " + std::to_string(kDefaultMaxThreads));
}

TEST(OptionTable, ReadmeSynopsisIsTheTable) {
    std::vector<std::string> synopsis = ReadmeSynopsis(Lines(ReadFile(BRIMLY_README)));
    std::vector<std::string> want;
    for (const HostOption& row : HostOptionTable()) want.push_back(Around("[", row, "]"));
    EXPECT_EQ(synopsis, want);
}

// Every row is well formed for its kind, and its default, read as a given
// value would be, meets its own bounds.
TEST(OptionTable, RowsAreWhole) {
    for (const HostOption& row : HostOptionTable()) {
        SCOPED_TRACE(row.name);
        ASSERT_NE(row.help, nullptr);
        EXPECT_EQ(std::string(row.name).rfind("--", 0), 0u);
        EXPECT_EQ(FindHostOption(row.name), &row);
        switch (row.kind) {
        case OptionKind::Switch:
            EXPECT_NE(row.flag, nullptr);
            EXPECT_EQ(row.value, nullptr);
            EXPECT_EQ(row.defaultValue, nullptr);
            break;
        case OptionKind::Number:
            EXPECT_NE(row.number, nullptr);
            EXPECT_NE(row.unit, nullptr);
            EXPECT_LE(row.min, row.max);
            EXPECT_NE(row.value, nullptr);
            break;
        case OptionKind::Text:
            EXPECT_NE(row.read, nullptr);
            EXPECT_NE(row.value, nullptr);
            break;
        }
        if (row.defaultValue) {
            HostOptions opts;
            std::string error;
            EXPECT_TRUE(ReadHostOption(row, row.defaultValue, opts, error)) << error;
        }
    }
}

// --help lists each option once, in the synopsis and as a paragraph that
// begins with it and shows its default; no line is wider than 100 columns
// but one that shows an install path.
TEST(OptionTable, HelpIsMadeFromTheTable) {
    std::string help = HostUsage();
    std::vector<std::string> lines = Lines(help);
    for (const HostOption& row : HostOptionTable()) {
        SCOPED_TRACE(row.name);
        std::string paragraph = Around("  ", row, " ");
        size_t at = help.find("\n" + paragraph);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(help.find("\n" + paragraph, at + 1), std::string::npos);
        EXPECT_NE(help.find(Around("[", row, "]")), std::string::npos);
        if (row.defaultValue) {
            size_t end = help.find("\n  --", at + 1);
            std::string text = help.substr(at, end == std::string::npos ? std::string::npos : end - at);
            EXPECT_NE(text.find(std::string("(default ") + row.defaultValue), std::string::npos) << text;
        }
    }
    for (const std::string& line : lines) {
        bool installPath = false;
        for (const HostOption& row : HostOptionTable())
            if (row.defaultAt && line.find("(default " + row.defaultAt() + ")") != std::string::npos)
                installPath = true;
        EXPECT_TRUE(line.size() <= 100 || installPath) << line;
    }
}

}  // namespace
