// The extension's shared working records. There is one of each for the
// whole process; every request uses them under the request lock, so a
// request sees only its own values.
#pragma once

#include <cstdint>

// Each capacity is the longest value in characters plus one byte for the
// terminating zero.
struct Settings {
    char TargetDir[128];     // 127: [Brimly] TargetDir, maybe extended by the request's subdirectory
    char LogFile[128];       // 127: [Brimly] LogFile
    char Prefix[32];         // 31: [Brimly] Prefix
    char PrefixFiles[4];     // 3: [Brimly] PrefixFiles
    char EnableDump[3];      // 2: [Brimly] EnableDump
    char Ok[16384];          // 16383: [Redirection] Ok
    char Error[16384];       // 16383: [Redirection] Error
    char Violation[16384];   // 16383: [Redirection] Violation
    char RejectExt[512];     // 511: [Security] RejectExt
    uint64_t MaxFiles;       // [Security] MaxFiles in force: file parts one upload may store, 0 for no cap
    char WindowsDir[256];    // 255, always ending with a backslash
    char InitFilePath[256];  // 255: WindowsDir, script base name, ".ini"
    char SpoolPath[128];     // 127: TargetDir as loaded, "/Dump.brm"
    int IniKeysFound;        // settings keys the file held when loaded (CountSettingsKeys)
    // The scanner's verdict and the digest, as in force (settings/scan_settings.h).
    char ScanVerdict[256];    // 255: [Security] ScanVerdict
    char ScanDeadlineMs[11];  // 10: strlen("4294967295")
    char ScanMaxBytes[21];    // 20: strlen("18446744073709551615")
    char ScanUnavailable[7];  // 6: "refuse" or "accept"
    char QuarantineDir[128];  // 127: [Security] QuarantineDir; empty: none that may be used
    char Digest[7];           // 6: "none" or "sha256"
};

// How many files of an upload got each verdict, and the time spent asking.
struct ScanTally {
    unsigned clean;
    unsigned infected;
    unsigned notScanned;
    unsigned unavailable;
    unsigned milliseconds;
};

struct UploadState {
    char UploadId[11];          // always ten digits
    char FormFields[16384];     // 16383: name=value pairs joined by "&"
    char BoundaryPattern[512];  // 511: CR, LF and the body's first line
    char RemoteFileName[128];   // 127: the client's file name without directories
    char TargetPath[128];       // 127: full path of the current target file
    char LocalFileSize[21];     // 20: strlen("18446744073709551615")
    // The scanner's verdict on the last file judged, and what it was about.
    char ScanVerdict[137];  // 136: "infected:" and a signature of 127
    char ScanDetail[320];   // 319: a signature or reason, and where the file went (the log line's)
    char Sha256[65];        // 64 hex digits of the last stored file, when Digest is sha256
    ScanTally Scans;        // the verdicts of this upload, for the server's log data
};

// Result of the multipart walk: PART_END when the end of the body was
// reached, PART_NO_FIRST_LINE when the body's first line cannot be read,
// PART_NO_MEMORY without working memory, otherwise the failure code of the
// file part that ended the walk.
typedef int PartResult;

enum {
    PART_END = 0,            // end of the body reached
    PART_NO_FIRST_LINE = 1,  // the body's first line cannot be read
    PART_NO_MEMORY = 2,      // no working memory for the walk
    PART_EXISTS = 5,         // a file already exists at TargetPath
    PART_CREATE = 6,         // the target file cannot be created
    PART_WRITE = 7,          // a copy block was not written whole
    PART_POSITION = 9,       // a file position cannot be read or set
    PART_NO_BOUNDARY = 11,   // no boundary line follows the part's data
    PART_REJECTED = 14,      // the extension is rejected by RejectExt
    PART_TOO_MANY = 15,      // a file part past MaxFiles
    PART_INFECTED = 16,      // the scanner found a virus in the stored file
    PART_NOT_SCANNED = 17,   // the file could not be scanned whole, and ScanUnavailable refuses it
    PART_SCANNER_DOWN = 18,  // the scanner did not answer in time, and ScanUnavailable refuses the file
};

extern Settings gSettings;
extern UploadState gUpload;

// Product texts shown on every page, in the mail and in the version record.
#define BRIMLY_PRODUCT "Brimly"
#define BRIMLY_VERSION_TEXT "V.1.03"
#define BRIMLY_DESCRIPTION "Brimly ISAPI Extension Form-Based Upload"
