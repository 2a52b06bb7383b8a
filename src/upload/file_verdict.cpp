#include "upload/file_verdict.h"

#include <cstdlib>
#include <cstring>

#include "notify/clamd_scan.h"
#include "notify/sha256.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "records.h"
#include "settings/scan_settings.h"
#include "text.h"
#include "upload/upload_status.h"

// Bytes read at a time for the digest: a few system calls per megabyte.
#define DIGEST_READ_BYTES (256 * 1024)

// How many names a quarantined file tries: the upload's identifier and a
// number from 1 on; only another copy of the extension on the same
// folder, in the same second, takes one of them.
#define QUARANTINE_TRIES 1000

// A quarantined file's path: QuarantineDir (127), "\\", the upload
// identifier (10), "-" and the number (3).
#define QUARANTINE_PATH_SIZE (sizeof gSettings.QuarantineDir + 1 + 10 + 1 + 3)

void BeginFileVerdicts(void) {
    ClamdAddress address;
    TextCopy(gUpload.ScanVerdict, ParseScanVerdict(gSettings.ScanVerdict, &address) == SCANNER_OFF ? "none" : "");
}

// Sha256 of the file's length bytes. 1, or 0 when they cannot all be read.
static int DigestStoredFile(FILE* file, int64_t length) {
    Sha256 sha;
    char* buffer = static_cast<char*>(malloc(DIGEST_READ_BYTES));
    if (buffer == nullptr) return 0;
    Sha256Begin(&sha);
    int64_t at = 0;
    while (at < length) {
        size_t want = length - at < DIGEST_READ_BYTES ? static_cast<size_t>(length - at) : DIGEST_READ_BYTES;
        int64_t got = FileReadAt(file, at, buffer, want);
        if (got <= 0) break;
        Sha256Add(&sha, buffer, static_cast<size_t>(got));
        at += got;
    }
    free(buffer);
    if (at != length) return 0;
    Sha256EndHex(&sha, gUpload.Sha256);
    return 1;
}

// Copies the file into QuarantineDir under a new name, made there and
// never over another file. Writes where it went, or why it did not, into
// ScanDetail after the signature.
static void QuarantineFile(FILE* file, int64_t length, const char* signature) {
    char path[QUARANTINE_PATH_SIZE];
    FILE* kept = nullptr;
    if (gSettings.QuarantineDir[0] == '\0') {
        TextFormat(gUpload.ScanDetail, sizeof gUpload.ScanDetail, "%s; not kept: no QuarantineDir outside TargetDir",
                   signature);
        return;
    }
    if (CreateFolder(gSettings.QuarantineDir)) {
        for (int n = 1; n <= QUARANTINE_TRIES && kept == nullptr; ++n) {
            TextFormat(path, sizeof path, "%s\\%s-%d", gSettings.QuarantineDir, gUpload.UploadId, n);
            kept = FileOpen(path, "w+bx");
            if (kept == nullptr && !FileOpensForReading(path)) break;
        }
    }
    int whole = kept != nullptr && FileCopyRange(file, 0, kept, length) == length && FileFlush(kept);
    if (kept != nullptr) FileClose(kept);
    if (kept != nullptr && !whole) DeleteFileA(path);
    if (whole) {
        TextFormat(gUpload.ScanDetail, sizeof gUpload.ScanDetail, "%s; in quarantine as %s", signature, path);
    } else {
        TextFormat(gUpload.ScanDetail, sizeof gUpload.ScanDetail, "%s; not kept: %s cannot be written", signature,
                   gSettings.QuarantineDir);
    }
}

int JudgeStoredFile(FILE* file, int64_t length) {
    ClamdAddress address;
    char detail[CLAMD_DETAIL_SIZE];
    char reply[CLAMD_REPLY_SIZE];
    gUpload.Sha256[0] = '\0';
    gUpload.ScanDetail[0] = '\0';
    if (DigestWanted() && !DigestStoredFile(file, length)) return PART_WRITE;

    int scanner = ParseScanVerdict(gSettings.ScanVerdict, &address);
    if (scanner == SCANNER_OFF) {
        TextCopy(gUpload.ScanVerdict, "none");
        return 0;
    }
    int verdict = CLAMD_UNAVAILABLE;
    DWORD start = GetTickCount();
    reply[0] = '\0';
    if (scanner == SCANNER_INVALID) {
        // A ScanVerdict that names no scanner is no reason to let a file
        // pass unscanned: it is a scanner that cannot be reached.
        TextCopy(detail, "bad ScanVerdict");
    } else if (static_cast<uint64_t>(length) > ScanMaxBytesInForce()) {
        // clamd would skip the rest of a file past its own limit and say
        // OK: a file larger than the scanner is trusted with is never sent.
        verdict = CLAMD_NOT_SCANNED;
        TextCopy(detail, CLAMD_REASON_TOO_LARGE);
    } else {
        verdict = ScanWithClamd(&address, file, length, ScanDeadlineMilliseconds(), detail, reply);
    }
    gUpload.Scans.milliseconds += GetTickCount() - start;

    switch (verdict) {
    case CLAMD_CLEAN:
        ++gUpload.Scans.clean;
        TextCopy(gUpload.ScanVerdict, "clean");
        return 0;
    case CLAMD_INFECTED:
        ++gUpload.Scans.infected;
        TextFormat(gUpload.ScanVerdict, sizeof gUpload.ScanVerdict, "infected:%s", detail);
        QuarantineFile(file, length, detail);
        return PART_INFECTED;
    case CLAMD_NOT_SCANNED:
        ++gUpload.Scans.notScanned;
        TextFormat(gUpload.ScanVerdict, sizeof gUpload.ScanVerdict, "not-scanned:%s", detail);
        // clamd's own words go to the log where they say more than the reason.
        if (strcmp(detail, CLAMD_REASON_ERROR) == 0 && reply[0] != '\0') {
            TextFormat(gUpload.ScanDetail, sizeof gUpload.ScanDetail, "%s (%s)", detail, reply);
        } else {
            TextCopy(gUpload.ScanDetail, detail);
        }
        return ScanAcceptsUnscanned() ? 0 : PART_NOT_SCANNED;
    default:
        ++gUpload.Scans.unavailable;
        TextCopy(gUpload.ScanVerdict, "unavailable");
        TextCopy(gUpload.ScanDetail, detail);
        return ScanAcceptsUnscanned() ? 0 : PART_SCANNER_DOWN;
    }
}

void LogPublishedVerdict(EXTENSION_CONTROL_BLOCK* ecb) {
    if (ecb == nullptr) return;
    if (strcmp(gUpload.ScanVerdict, "clean") == 0) {
        LogUploadEnding(ecb, EVENT_VERDICT_CLEAN);
    } else if (strncmp(gUpload.ScanVerdict, "not-scanned:", 12) == 0) {
        LogUploadEnding(ecb, EVENT_VERDICT_UNSCANNED);
    } else if (strcmp(gUpload.ScanVerdict, "unavailable") == 0) {
        LogUploadEnding(ecb, EVENT_VERDICT_UNAVAILABLE);
    }
}

void FormVerdictMessage(const char* message, char* out, size_t size) {
    TextFormat(out, size, "%s: %s", message, gUpload.ScanDetail);
}

void ReportScanTally(EXTENSION_CONTROL_BLOCK* ecb) {
    const ScanTally* t = &gUpload.Scans;
    if (t->clean + t->infected + t->notScanned + t->unavailable == 0) return;
    TextAppendFormat(ecb->lpszLogData, sizeof ecb->lpszLogData, " scan c=%u i=%u n=%u u=%u ms=%u", t->clean,
                     t->infected, t->notScanned, t->unavailable, t->milliseconds);
}
