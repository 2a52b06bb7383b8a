#include "upload/upload_status.h"

#include "log/activity_log.h"
#include "server/redirect.h"
#include "text.h"
#include "upload/file_verdict.h"

static_assert(sizeof(Settings::Ok) == SCRIPT_URL_SIZE && sizeof(Settings::Error) == SCRIPT_URL_SIZE &&
                  sizeof(Settings::Violation) == SCRIPT_URL_SIZE,
              "a script URL is expanded in place of its setting");

// A new status is one row here.
static const UploadStatus kUploadStatuses[] = {
    {PART_END, "200", "Successful upload", STATUS_TO_OK, NAMES_TARGET_PATH, 0},
    // The scan's and the mail's lines after the 200 line.
    {EVENT_SCAN_STARTED, "250", "Virus scanning done", STATUS_NO_REDIRECT, NAMES_STORED_FILE, 0},
    {EVENT_SCAN_NO_FILE, "251", "Virus scanning skipped, no file stored", STATUS_NO_REDIRECT, NAMES_UNKNOWN, 0},
    {EVENT_MAIL_SENT, "252", "Advise EMail successfully sent", STATUS_NO_REDIRECT, NAMES_STORED_FILE, 0},
    {EVENT_MAIL_NO_FILE, "253", "Advise EMail not sent, no file to attach", STATUS_NO_REDIRECT, NAMES_UNKNOWN, 0},
    // Each published file's verdict, before the 200 line.
    {EVENT_VERDICT_CLEAN, "254", "No virus found", STATUS_NO_REDIRECT, NAMES_TARGET_PATH, 0},
    {EVENT_VERDICT_UNSCANNED, "255", "File not scanned, accepted", STATUS_NO_REDIRECT, NAMES_TARGET_PATH, 1},
    {EVENT_VERDICT_UNAVAILABLE, "256", "Virus scanner unavailable, accepted", STATUS_NO_REDIRECT, NAMES_TARGET_PATH, 1},
    {SPOOL_NOT_OPENED, "900", "Cannot open data file", STATUS_TO_ERROR, NAMES_UNKNOWN, 0},
    {EVENT_SPOOL_ERROR_CODE, nullptr, "GetLastError return value.", STATUS_NO_REDIRECT, NAMES_UNKNOWN, 0},
    {SPOOL_NO_MEMORY, "910", "Unable to allocate memory", STATUS_TO_ERROR, NAMES_UNKNOWN, 0},
    {SPOOL_NO_BODY, "920", "No data receive in the extension control block", STATUS_TO_ERROR, NAMES_UNKNOWN, 0},
    {SPOOL_NOT_REOPENED, "930", "Unable to re-open data file", STATUS_TO_ERROR, NAMES_UNKNOWN, 0},
    {SPOOL_BODY_CUT, "935", "Request body incomplete", STATUS_TO_ERROR, NAMES_UNKNOWN, 0},
    {PART_EXISTS, "940", "Target file already exist", STATUS_TO_VIOLATION, NAMES_TARGET_PATH, 0},
    {PART_NO_BOUNDARY, "950", "Data file empty", STATUS_TO_ERROR, NAMES_UNKNOWN, 0},
    {PART_CREATE, "960", "Unable to create local file", STATUS_TO_VIOLATION, NAMES_UNKNOWN, 0},
    {PART_WRITE, "970", "Write disk error", STATUS_TO_VIOLATION, NAMES_UNKNOWN, 0},
    {PART_REJECTED, "975", "File extension rejected", STATUS_TO_VIOLATION, NAMES_TARGET_PATH, 0},
    {PART_POSITION, "980", "File pointer position error", STATUS_TO_VIOLATION, NAMES_UNKNOWN, 0},
    {PART_TOO_MANY, "985", "Too many files in the upload", STATUS_TO_VIOLATION, NAMES_UNKNOWN, 0},
    // The scanner's refusals: the visitor's file (Violation), or a scanner
    // that did not answer, which a later try may find working (Error).
    {PART_INFECTED, "977", "Virus found", STATUS_TO_VIOLATION, NAMES_TARGET_PATH, 1},
    {PART_NOT_SCANNED, "978", "File not scanned", STATUS_TO_VIOLATION, NAMES_TARGET_PATH, 1},
    {PART_SCANNER_DOWN, "979", "Virus scanner unavailable", STATUS_TO_ERROR, NAMES_TARGET_PATH, 1},
    // The scan may be on, and did not run: whatever the reason, the log
    // says so, and the upload stays a success.
    {EVENT_SCAN_FAILED, "991", "Unable to exec the virus scan command", STATUS_NO_REDIRECT, NAMES_STORED_FILE, 0},
    // The mail's own code is the status (1310 to 1323).
    {EVENT_MAIL_FAILED, nullptr, "An error occurred while sending mail", STATUS_NO_REDIRECT, NAMES_STORED_FILE, 0},
};

// Any other ending, PART_NO_FIRST_LINE and PART_NO_MEMORY among them.
static const UploadStatus kUnexpectedStatus = {-1, "999", "Unexpected internal error", STATUS_TO_ERROR, NAMES_UNKNOWN,
                                               0};

const UploadStatus* FindUploadStatus(int ending) {
    for (const UploadStatus& row : kUploadStatuses) {
        if (row.ending == ending) return &row;
    }
    return &kUnexpectedStatus;
}

// Appends one line of this upload (its UploadId) to the activity log.
static void LogUploadEvent(EXTENSION_CONTROL_BLOCK* ecb, const char* target, const char* code, const char* message) {
    WriteLogLine(ecb, gSettings.LogFile, gUpload.UploadId, target, code, message);
}

// The target name of status's log line.
static const char* StatusTarget(const UploadStatus* status) {
    if (status->target == NAMES_TARGET_PATH) return gUpload.TargetPath;
    if (status->target == NAMES_STORED_FILE && gUpload.TargetPath[0] != '\0') return gUpload.TargetPath;
    return UNKNOWN_TARGET;
}

void LogUploadStatus(EXTENSION_CONTROL_BLOCK* ecb, const UploadStatus* status) {
    char message[sizeof gUpload.ScanDetail + 48];  // the longest message with a detail, ": " and the detail
    const char* text = status->message;
    if (status->detail) {
        FormVerdictMessage(status->message, message, sizeof message);
        text = message;
    } else if (status->ending == PART_END && gUpload.Sha256[0] != '\0') {
        // The digest of the file the line names, as a field of its own.
        TextFormat(message, sizeof message, "%s - sha256=%s", status->message, gUpload.Sha256);
        text = message;
    }
    LogUploadEvent(ecb, StatusTarget(status), status->code, text);
}

void LogUploadEnding(EXTENSION_CONTROL_BLOCK* ecb, int ending) { LogUploadStatus(ecb, FindUploadStatus(ending)); }

void LogUploadStatusCode(EXTENSION_CONTROL_BLOCK* ecb, int ending, const char* code) {
    const UploadStatus* status = FindUploadStatus(ending);
    LogUploadEvent(ecb, StatusTarget(status), code, status->message);
}

void RedirectUploadStatus(EXTENSION_CONTROL_BLOCK* ecb, const UploadStatus* status, int expandScript) {
    char query[REDIRECT_QUERY_SIZE];
    ReportUploadStatus(ecb, status->code);
    ReportScanTally(ecb);
    char* url = status->url == STATUS_TO_OK          ? gSettings.Ok
                : status->url == STATUS_TO_VIOLATION ? gSettings.Violation
                                                     : gSettings.Error;
    if (expandScript && TextStartsNoCase(url, "javascript:")) {
        char expanded[SCRIPT_URL_SIZE];
        ExpandScriptUrl(url, status->code, &gUpload, expanded, sizeof expanded);
        TextCopy(url, SCRIPT_URL_SIZE, expanded);
    }
    int hasQuery = BuildRedirectQuery(ecb, ecb->lpszQueryString, status->code, &gUpload, query, sizeof query);
    SendRedirect(ecb, url, gUpload.FormFields, hasQuery ? query : nullptr);
}

void ReportUploadFailure(EXTENSION_CONTROL_BLOCK* ecb, const UploadStatus* status) {
    RedirectUploadStatus(ecb, status, 1);
    LogUploadStatus(ecb, status);
}
