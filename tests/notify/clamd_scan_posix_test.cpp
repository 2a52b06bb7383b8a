// The clamd client over the fixture daemon's local socket: the stored
// file's descriptor is handed over (FILDES), also for a file that has no
// name, and a file past clamd's MaxFileSize is reported as not scanned
// (the fixture has AlertExceedsMax), never as clean.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "notify/clamd_scan.h"

namespace {

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const size_t kFixtureLimit = 4u << 20;  // the fixture's MaxFileSize

TEST(ScanWithClamd, HandsTheUnnamedFileToTheLocalDaemon) {
    const char* dir = getenv("BRIMLY_CLAMD_DIR");
    ASSERT_NE(dir, nullptr) << "no clamd fixture (BRIMLY_CLAMD_DIR)";
    std::string setting = std::string("clamd:") + dir + "/clamd.sock";
    struct Row {
        const char* what;
        size_t size;
        long long eicarAt;
        int result;
        const char* detail;
    };
    const Row rows[] = {
        {"clean", 200000, -1, CLAMD_CLEAN, ""},
        {"EICAR in the middle", 2u << 20, 1u << 20, CLAMD_INFECTED, "Eicar-Test-Signature.UNOFFICIAL"},
        {"past MaxFileSize", kFixtureLimit + 4096, 100, CLAMD_NOT_SCANNED, "size-limit"},
    };
    for (const Row& row : rows) {
        ClamdAddress address;
        ASSERT_EQ(ParseScanVerdict(setting.c_str(), &address), SCANNER_CLAMD);
        ASSERT_EQ(address.local, 1);
        // A file under no name, as a part is stored before it is published.
        int fd = open(dir, O_TMPFILE | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        std::string bytes(row.size, 'b');
        if (row.eicarAt >= 0) bytes.replace(static_cast<size_t>(row.eicarAt), kEicar.size(), kEicar);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        FILE* file = fdopen(fd, "r+b");
        ASSERT_NE(file, nullptr);
        char detail[CLAMD_DETAIL_SIZE];
        char reply[CLAMD_REPLY_SIZE];
        int result = ScanWithClamd(&address, file, static_cast<int64_t>(bytes.size()), 30000, detail, reply);
        EXPECT_EQ(result, row.result) << row.what << ": " << reply;
        EXPECT_STREQ(detail, row.detail) << row.what;
        EXPECT_EQ(std::string(reply).rfind("fd[", 0), 0u) << row.what << ": " << reply;
        fclose(file);
    }
}

TEST(ScanWithClamd, NoDaemonAtTheSocketIsUnavailable) {
    ClamdAddress address;
    ASSERT_EQ(ParseScanVerdict("clamd:/nonexistent/clamd.sock", &address), SCANNER_CLAMD);
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    char detail[CLAMD_DETAIL_SIZE];
    char reply[CLAMD_REPLY_SIZE];
    EXPECT_EQ(ScanWithClamd(&address, file, 0, 1000, detail, reply), CLAMD_UNAVAILABLE);
    EXPECT_STREQ(detail, CLAMD_REASON_NO_CONNECTION);
    EXPECT_STREQ(reply, "");
    fclose(file);
}

}  // namespace
