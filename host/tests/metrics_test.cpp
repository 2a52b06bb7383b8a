// What the host counts from an extension's log data: the upload status,
// and the scan tally after it; anything malformed counts nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "metrics.h"

namespace {

TEST(HostMetrics, CountsTheStatusAndTheScanTally) {
    struct Row {
        const char* logData;
        const char* upload;  // the series that must show 1, or nullptr for none
        uint64_t clean, infected, notScanned, unavailable, millis;
    };
    const Row rows[] = {
        {"200", "brimly_uploads_total{status=\"200\"} 1", 0, 0, 0, 0, 0},
        {"1320", "brimly_uploads_total{status=\"1320\"} 1", 0, 0, 0, 0, 0},
        {"200 scan c=3 i=0 n=1 u=0 ms=250", "brimly_uploads_total{status=\"200\"} 1", 3, 0, 1, 0, 250},
        {"977 scan c=1 i=1 n=0 u=0 ms=12", "brimly_uploads_total{status=\"977\"} 1", 1, 1, 0, 0, 12},
        {"979 scan c=0 i=0 n=0 u=1 ms=30000", "brimly_uploads_total{status=\"979\"} 1", 0, 0, 0, 1, 30000},
        // A status without a whole tally still counts as an upload.
        {"200 scan c=3 i=0", "brimly_uploads_total{status=\"200\"} 1", 0, 0, 0, 0, 0},
        {"200 scan c=1 i=0 n=0 u=0 ms=5 more", "brimly_uploads_total{status=\"200\"} 1", 0, 0, 0, 0, 0},
        {"200x", nullptr, 0, 0, 0, 0, 0},
        {"123456", nullptr, 0, 0, 0, 0, 0},
        {"", nullptr, 0, 0, 0, 0, 0},
        {"scan c=1 i=0 n=0 u=0 ms=5", nullptr, 0, 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
        HostMetrics metrics;
        metrics.CountExtensionReport(row.logData, strlen(row.logData));
        std::string text = metrics.Render(HostGauges{});
        if (row.upload != nullptr) EXPECT_NE(text.find(row.upload), std::string::npos) << row.logData;
        else EXPECT_EQ(text.find("brimly_uploads_total{"), std::string::npos) << row.logData;
        EXPECT_EQ(metrics.scansByOutcome[0].load(), row.clean) << row.logData;
        EXPECT_EQ(metrics.scansByOutcome[1].load(), row.infected) << row.logData;
        EXPECT_EQ(metrics.scansByOutcome[2].load(), row.notScanned) << row.logData;
        EXPECT_EQ(metrics.scansByOutcome[3].load(), row.unavailable) << row.logData;
        EXPECT_EQ(metrics.scanMillis.load(), row.millis) << row.logData;
        EXPECT_NE(text.find("brimly_scans_total{outcome=\"clean\"} " + std::to_string(row.clean) + "\n"),
                  std::string::npos)
            << row.logData;
    }
}

}  // namespace
