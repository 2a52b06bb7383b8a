// A mount's health from its uploads' statuses: failing after the window of
// server-side failures in a row, and well again at the next upload that
// the server handled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics.h"
#include "mount_health.h"

namespace {

TEST(MountHealth, WhoseFaultEachStatusIs) {
    for (const char* s : {"900", "910", "930", "970", "979"})
        EXPECT_EQ(FaultOfUploadStatus(s), UploadFault::Server) << s;
    for (const char* s : {"920", "935"}) EXPECT_EQ(FaultOfUploadStatus(s), UploadFault::Unknown) << s;
    for (const char* s : {"200", "940", "950", "960", "975", "977", "978", "980", "985", "999", "1320"})
        EXPECT_EQ(FaultOfUploadStatus(s), UploadFault::None) << s;
}

TEST(MountHealth, FailingAfterTheWindowAndWellAtTheNextServedUpload) {
    static_assert(MountHealth::kWindow == 3, "the rows below are written for a window of 3");
    struct Row {
        std::vector<std::string> statuses;
        bool failing;
        unsigned serverFailures;
    };
    const Row rows[] = {
        {{}, false, 0},
        {{"900", "900"}, false, 2},
        {{"900", "970", "900"}, true, 3},
        {{"900", "900", "900", "900"}, true, 4},
        // A visitor's refusal shows the spool worked: the run starts again.
        {{"900", "900", "940", "900", "900"}, false, 2},
        {{"900", "900", "900", "200"}, false, 0},
        {{"900", "900", "900", "975"}, false, 0},
        // No body, or one cut short, tells nothing either way.
        {{"900", "920", "900", "935", "900"}, true, 3},
        {{"900", "900", "900", "920"}, true, 3},
    };
    for (const Row& row : rows) {
        MountHealth h;
        for (const std::string& s : row.statuses) h.Report(s);
        MountHealth::View v = h.Look();
        std::string seen;
        for (const std::string& s : row.statuses) seen += s + " ";
        EXPECT_EQ(v.failing, row.failing) << seen;
        EXPECT_EQ(v.serverFailures, row.serverFailures) << seen;
        EXPECT_EQ(v.lastStatus, row.statuses.empty() ? "" : row.statuses.back()) << seen;
    }
}

TEST(MountHealth, TheStatusIsReadAsTheMetricsReadIt) {
    EXPECT_EQ(ReportedUploadStatus("900", 3), "900");
    EXPECT_EQ(ReportedUploadStatus("979 scan c=0 i=0 n=0 u=1 ms=5", 29), "979");
    EXPECT_EQ(ReportedUploadStatus("900x", 4), "");
    EXPECT_EQ(ReportedUploadStatus("123456", 6), "");
    EXPECT_EQ(ReportedUploadStatus("", 0), "");
}

}  // namespace
