// The [Security] keys of the scanner's verdict and of the digest: each
// loaded as the value in force, a value not understood giving the safe
// default, and a quarantine that would lie inside TargetDir given up.
#include "settings/scan_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "records.h"
#include "settings/settings.h"
#include "support/fake_server.h"
#include "support/test_prefix.h"

namespace {

class ScanSettingsTest : public ::testing::Test {
  protected:
    // gSettings is one global for the whole test process, so what an earlier test loaded is wiped
    // before each test.
    void SetUp() override { memset(&gSettings, 0, sizeof gSettings); }

    // Goes the way of a request: the file is written first, BuildInitFilePath then finds it from
    // SCRIPT_NAME, and LoadSettings reads from that path. A failed ASSERT leaves only this helper;
    // the calling test runs on.
    void Load(const std::string& text) {
        prefix.WriteIni(text);
        FakeRequest req;
        req.variables["SCRIPT_NAME"] = "/scripts/brimly.dll";
        FakeSession session(req);
        ASSERT_EQ(BuildInitFilePath(session.ecb()), 1);
        ASSERT_EQ(LoadSettings(), 1);
    }

    TestPrefix prefix;
};

TEST_F(ScanSettingsTest, DefaultsWithoutTheKeys) {
    Load("[Brimly]\nTargetDir=c:\\uploads\nLogFile=c:\\logs\\brimly.log\n");
    EXPECT_STREQ(gSettings.ScanVerdict, "none");
    EXPECT_EQ(ScanDeadlineMilliseconds(), 30000u);
    EXPECT_EQ(ScanMaxBytesInForce(), 25u << 20);
    EXPECT_STREQ(gSettings.ScanUnavailable, "refuse");
    EXPECT_EQ(ScanAcceptsUnscanned(), 0);
    EXPECT_STREQ(gSettings.Digest, "none");
    EXPECT_EQ(DigestWanted(), 0);
    // With no QuarantineDir key the directory is placed beside the log file. LogFile lies outside
    // TargetDir here, otherwise the result would be empty.
    EXPECT_STREQ(gSettings.QuarantineDir, "c:\\logs\\quarantine");
}

// Numbers are loaded as normalised text: 100M becomes 100 * 1048576 = 104857600. Zero is kept for
// ScanMaxBytes but gives the default for ScanDeadlineMs. 4294967296 is 2^32, one more than 32
// unsigned bits hold, and 99999999999G is beyond 64 bits; both give the default.
TEST_F(ScanSettingsTest, EachValueAsItIsInForce) {
    struct Row {
        const char* key;
        const char* value;
        const char* loaded;
    };
    const Row rows[] = {
        {"ScanVerdict", "clamd:/run/clamav/clamd.ctl", "clamd:/run/clamav/clamd.ctl"},
        {"ScanDeadlineMs", "1500", "1500"},
        {"ScanDeadlineMs", "0", "30000"},
        {"ScanDeadlineMs", "-1", "30000"},
        {"ScanDeadlineMs", "2s", "30000"},
        {"ScanDeadlineMs", "4294967296", "30000"},
        {"ScanMaxBytes", "1000", "1000"},
        {"ScanMaxBytes", "100M", "104857600"},
        {"ScanMaxBytes", "4k", "4096"},
        {"ScanMaxBytes", "2G", "2147483648"},
        {"ScanMaxBytes", "0", "0"},
        {"ScanMaxBytes", "25MB", "26214400"},
        {"ScanMaxBytes", "lots", "26214400"},
        {"ScanMaxBytes", "99999999999G", "26214400"},
        {"ScanUnavailable", "accept", "accept"},
        {"ScanUnavailable", "ACCEPT", "accept"},
        {"ScanUnavailable", "acept", "refuse"},
        {"ScanUnavailable", "yes", "refuse"},
        {"Digest", "SHA256", "sha256"},
        {"Digest", "sha-256", "none"},
        {"Digest", "md5", "none"},
    };
    for (const Row& row : rows) {
        Load(std::string("[Security]\n") + row.key + "=" + row.value + "\n");
        // Digest is the fallback branch, so rows for a further key need a branch of their own
        // here, or they would be compared with the wrong field.
        const char* loaded = strcmp(row.key, "ScanVerdict") == 0       ? gSettings.ScanVerdict
                             : strcmp(row.key, "ScanDeadlineMs") == 0  ? gSettings.ScanDeadlineMs
                             : strcmp(row.key, "ScanMaxBytes") == 0    ? gSettings.ScanMaxBytes
                             : strcmp(row.key, "ScanUnavailable") == 0 ? gSettings.ScanUnavailable
                                                                       : gSettings.Digest;
        EXPECT_STREQ(loaded, row.loaded) << row.key << "=" << row.value;
    }
}

TEST_F(ScanSettingsTest, NeverAQuarantineInsideTheTargetDirectory) {
    struct Row {
        const char* ini;
        const char* quarantine;
    };
    const Row rows[] = {
        {"[Brimly]\nTargetDir=c:\\up\nLogFile=c:\\logs\\b.log\n[Security]\nQuarantineDir=c:\\q\n", "c:\\q"},
        // The defaults: the log lies in c:\temp, the target directory.
        {"", ""},
        {"[Brimly]\nTargetDir=c:\\up\nLogFile=c:\\up\\b.log\n", ""},
        {"[Brimly]\nTargetDir=c:\\up\n[Security]\nQuarantineDir=c:\\up\\q\n", ""},
        {"[Brimly]\nTargetDir=c:\\up\n[Security]\nQuarantineDir=c:\\up\n", ""},
        {"[Brimly]\nTargetDir=c:\\up\n[Security]\nQuarantineDir=c:/up/a/b/\n", ""},
        {"[Brimly]\nTargetDir=c:\\up\n[Security]\nQuarantineDir=c:\\up2\n", "c:\\up2"},
        {"[Brimly]\nTargetDir=c:\\up\\in\n[Security]\nQuarantineDir=c:\\up\n", "c:\\up"},
    };
    for (const Row& row : rows) {
        Load(row.ini);
        EXPECT_STREQ(gSettings.QuarantineDir, row.quarantine) << row.ini;
    }
}

}  // namespace
