// The [Security] keys of the scanner's verdict and of the digest, read with
// the other settings of a request and each left as the value in force.
#pragma once

#include <cstdint>

#include "wintypes.h"

#define DEFAULT_SCAN_DEADLINE_MS "30000"
// Debian's clamd MaxFileSize and StreamMaxLength: 25 MiB.
#define DEFAULT_SCAN_MAX_BYTES "26214400"
// The quarantine's folder beside the activity log, when none is configured.
#define QUARANTINE_FOLDER_NAME "quarantine"

// Reads the keys into gSettings (InitFilePath, LogFile and TargetDir must
// be loaded): ScanVerdict as written ("none" when missing); ScanDeadlineMs
// and ScanMaxBytes as whole numbers (ScanMaxBytes may end in K, M or G, as
// clamd's limits do), the default for anything else or a deadline of 0;
// ScanUnavailable "accept" only when it says so, else "refuse"; Digest
// "sha256" only when it says so, else "none"; QuarantineDir as written or,
// by default, the folder "quarantine" beside the log, and empty when it
// lies inside TargetDir, where an upload's visitors might reach it.
void LoadScanSettings(void);

// The values in force, as numbers.
DWORD ScanDeadlineMilliseconds(void);
uint64_t ScanMaxBytesInForce(void);

// 1 when ScanUnavailable is "accept": a file that was not scanned is kept.
int ScanAcceptsUnscanned(void);

// 1 when Digest is "sha256".
int DigestWanted(void);
