// The digest and the scanner's verdict on each stored file, taken before
// the file is published under its name, and what becomes of a file that
// is refused: an infected one goes to the quarantine.
#pragma once

#include <cstdint>
#include <cstdio>

#include "isapi.h"

// Starts an upload's verdicts: ScanVerdict "none" when the mode is off
// (also for a form without a file), else empty until a file is judged.
void BeginFileVerdicts(void);

// Judges the length bytes of file, stored and flushed but not yet named:
// its SHA-256 into Sha256 when Digest asks for it (else Sha256 empty), then
// the scanner's verdict by ScanVerdict, ScanMaxBytes, ScanDeadlineMs and
// ScanUnavailable into ScanVerdict and ScanDetail, counted in Scans. An
// infected file is copied into QuarantineDir first. Returns 0 when the
// file is to be published (clean, mode off, or not scanned and accepted),
// PART_INFECTED, PART_NOT_SCANNED or PART_SCANNER_DOWN when it must not be
// (the caller discards it), or PART_WRITE when the file cannot be read
// back for its digest.
int JudgeStoredFile(FILE* file, int64_t length);

// Logs the verdict of the file just published under TargetPath: its row
// of the status table (254, or 255 or 256 with ScanDetail), nothing when
// the mode is off. A NULL ecb (a walk tested without a request) logs
// nothing.
void LogPublishedVerdict(EXTENSION_CONTROL_BLOCK* ecb);

// The message of a refused file's log line: message, ": " and ScanDetail,
// into out (size bytes), cut at capacity.
void FormVerdictMessage(const char* message, char* out, size_t size);

// Appends this upload's Scans to the server's log data after the status
// (" scan c=N i=N n=N u=N ms=N": clean, infected, not scanned,
// unavailable, milliseconds spent asking; at most 74 characters with a
// three-digit status, within the 79 of the log data), for the
// server's counters; nothing when no file was judged by a scanner.
void ReportScanTally(EXTENSION_CONTROL_BLOCK* ecb);
