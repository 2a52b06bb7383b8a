// The table of upload statuses read against README's table of statuses,
// which tells the administrator what each status in the log means and
// where the browser goes. The log lines themselves, their targets
// included, are checked where each status happens (outcome, spool, file
// part and verdict tests).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "upload/upload_status.h"

namespace {

// One row of README's table: the message, what happened, and where the
// browser goes, each cell as written.
struct ReadmeStatus {
    std::string message;
    std::string happened;
    std::string goesTo;
};

// The rows of the table under "### Reading the activity log", by their
// status cell without its backticks ("200", "1310 to 1323").
std::map<std::string, ReadmeStatus> ReadmeStatuses() {
    std::ifstream in(BRIMLY_README, std::ios::binary);
    EXPECT_TRUE(in.good()) << BRIMLY_README;
    std::map<std::string, ReadmeStatus> rows;
    bool inSection = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("#", 0) == 0) {
            inSection = line == "### Reading the activity log";
            continue;
        }
        if (!inSection || line.rfind("| `", 0) != 0 || line.size() < 4) continue;
        std::vector<std::string> cells;
        const std::string inner = line.substr(2, line.size() - 4);  // without "| " and " |"
        for (size_t from = 0;;) {
            size_t at = inner.find(" | ", from);
            cells.push_back(inner.substr(from, at == std::string::npos ? std::string::npos : at - from));
            if (at == std::string::npos) break;
            from = at + 3;
        }
        EXPECT_EQ(cells.size(), 4u) << line;
        if (cells.size() != 4) continue;
        std::string status;
        for (char c : cells[0]) {
            if (c != '`') status += c;
        }
        rows[status] = {cells[1], cells[2], cells[3]};
    }
    return rows;
}

// Every row of the status table, and the 999 row for endings without one.
std::vector<const UploadStatus*> StatusRows() {
    std::vector<const UploadStatus*> rows;
    std::set<const UploadStatus*> seen;
    for (int ending = -1; ending < 1000; ++ending) {
        const UploadStatus* row = FindUploadStatus(ending);
        if (seen.insert(row).second) rows.push_back(row);
    }
    return rows;
}

// Where README says the browser goes for a row's URL.
std::string GoesTo(const UploadStatus* row) {
    switch (row->url) {
    case STATUS_TO_OK: return "Ok";
    case STATUS_TO_ERROR: return "Error";
    case STATUS_TO_VIOLATION: return "Violation";
    default: return "(beside another status)";
    }
}

TEST(UploadStatusTable, EveryRowIsReadmesRow) {
    const std::map<std::string, ReadmeStatus> readme = ReadmeStatuses();
    ASSERT_GT(readme.size(), 20u);
    for (const UploadStatus* row : StatusRows()) {
        SCOPED_TRACE(std::string(row->code ? row->code : "(no code)") + " " + row->message);
        if (row->code == nullptr) {
            // The two numbers of others: the mail's codes have a row of
            // their own; the system's error code is the line after 900.
            if (row->ending == EVENT_MAIL_FAILED) {
                ASSERT_EQ(readme.count("1310 to 1323"), 1u);
                EXPECT_EQ(readme.at("1310 to 1323").message, row->message);
                EXPECT_EQ(readme.at("1310 to 1323").goesTo, "(after `200`)");
            } else {
                EXPECT_EQ(row->ending, EVENT_SPOOL_ERROR_CODE);
                ASSERT_EQ(readme.count("900"), 1u);
                EXPECT_NE(readme.at("900").happened.find(std::string("message \"") + row->message + "\""),
                          std::string::npos);
            }
            EXPECT_EQ(row->url, STATUS_NO_REDIRECT);
            continue;
        }
        ASSERT_EQ(readme.count(row->code), 1u) << "no row in README";
        const ReadmeStatus& doc = readme.at(row->code);
        // A message with a detail reads "message: *what*" there.
        const size_t detail = doc.message.find(": *");
        EXPECT_EQ(row->detail != 0, detail != std::string::npos) << doc.message;
        EXPECT_EQ(doc.message.substr(0, detail), row->message);
        if (row->url == STATUS_NO_REDIRECT) {
            EXPECT_TRUE(doc.goesTo == "(after `200`)" || doc.goesTo == "(before `200`)") << doc.goesTo;
        } else {
            EXPECT_EQ(doc.goesTo, GoesTo(row));
        }
    }
}

TEST(UploadStatusTable, EveryReadmeStatusHasARow) {
    std::set<std::string> codes;
    for (const UploadStatus* row : StatusRows()) {
        if (row->code != nullptr) codes.insert(row->code);
    }
    for (const auto& doc : ReadmeStatuses()) {
        if (doc.first == "1310 to 1323") continue;  // the mail's own codes
        EXPECT_EQ(codes.count(doc.first), 1u) << doc.first << " " << doc.second.message;
    }
}

}  // namespace
