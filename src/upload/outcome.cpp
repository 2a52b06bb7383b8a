#include "upload/outcome.h"

#include "log/activity_log.h"
#include "notify/mail.h"
#include "notify/virus_scan.h"
#include "platform/files.h"
#include "server/redirect.h"
#include "text.h"
#include "upload/multipart.h"
#include "upload/spool.h"
#include "upload/upload_id.h"

#define MAIL_CODE_SIZE 12  // 11: strlen("-2147483648")

static_assert(sizeof(Settings::Ok) == SCRIPT_URL_SIZE && sizeof(Settings::Error) == SCRIPT_URL_SIZE &&
                  sizeof(Settings::Violation) == SCRIPT_URL_SIZE,
              "a script URL is expanded in place of its setting");

// One row of the outcome table for a failed walk.
struct OutcomeRow {
    PartResult result;
    const char* status;
    const char* message;
    char* url;          // one of the three loaded URL settings
    int namesTarget;    // 1: the log names TargetPath, 0: "Unknown"
};

// The failure row of a walk result; the last row stands for any other value.
static OutcomeRow FindOutcomeRow(PartResult result) {
    const OutcomeRow rows[] = {
        {PART_EXISTS, "940", "Target file already exist", gSettings.Violation, 1},
        {PART_CREATE, "960", "Unable to create local file", gSettings.Violation, 0},
        {PART_WRITE, "970", "Write disk error", gSettings.Violation, 0},
        {PART_POSITION, "980", "File pointer position error", gSettings.Violation, 0},
        {PART_NO_BOUNDARY, "950", "Data file empty", gSettings.Error, 0},
        {PART_REJECTED, "975", "File extension rejected", gSettings.Violation, 1},
        {PART_TOO_MANY, "985", "Too many files in the upload", gSettings.Violation, 0},
    };
    for (const OutcomeRow& row : rows) {
        if (row.result == result) return row;
    }
    return OutcomeRow{result, "999", "Unexpected internal error", gSettings.Error, 0};
}

// Expands the !BRM_ tokens of a "javascript:" URL in place; url is one of
// the redirection URL settings (SCRIPT_URL_SIZE bytes). Other URLs stay as
// loaded.
static void ApplyScriptUrl(char* url, const char* status) {
    if (!TextStartsNoCase(url, "javascript:")) return;
    char expanded[SCRIPT_URL_SIZE];
    ExpandScriptUrl(url, status, expanded, sizeof expanded);
    TextCopy(url, SCRIPT_URL_SIZE, expanded);
}

// Builds the query for status and redirects to url with the form fields.
static void RedirectWithStatus(EXTENSION_CONTROL_BLOCK* ecb, char* url, const char* status) {
    char query[REDIRECT_QUERY_SIZE];
    ApplyScriptUrl(url, status);
    int hasQuery = BuildRedirectQuery(ecb, ecb->lpszQueryString, status, query);
    SendRedirect(ecb, url, gUpload.FormFields, hasQuery ? query : nullptr);
}

// Logs a line of this upload.
static void LogUploadEvent(EXTENSION_CONTROL_BLOCK* ecb, const char* target, const char* status,
                           const char* message) {
    WriteLogLine(ecb, gSettings.LogFile, gUpload.UploadId, target, status, message);
}

// Logs the success and the lines of the scan and the mail, then redirects
// to Ok; or, for a failure, redirects first, then logs.
void ReportUploadOutcome(EXTENSION_CONTROL_BLOCK* ecb, PartResult result) {
    if (result == PART_END) {
        // Every file part of a walk that reached the end was stored, so an
        // empty TargetPath means the body held no file part: scan and
        // attachment have no file, and their lines name none.
        LogUploadEvent(ecb, gUpload.TargetPath, "200", "Successful upload");
        int scan = RunVirusScan(gSettings.InitFilePath, gUpload.TargetPath);
        if (scan == SCAN_STARTED) LogUploadEvent(ecb, gUpload.TargetPath, "250", "Virus scanning done");
        if (scan == SCAN_FAILED) {
            LogUploadEvent(ecb, gUpload.TargetPath, "991", "Unable to exec the virus scan command");
        }
        if (scan == SCAN_NO_FILE) LogUploadEvent(ecb, "Unknown", "251", "Virus scanning skipped, no file stored");
        int mail = SendAdviseMail(gSettings.InitFilePath, gUpload.TargetPath);
        if (mail == MAIL_SENT) {
            LogUploadEvent(ecb, gUpload.TargetPath, "252", "Advise EMail successfully sent");
        } else if (mail == MAIL_NO_FILE) {
            LogUploadEvent(ecb, "Unknown", "253", "Advise EMail not sent, no file to attach");
        } else if (mail != MAIL_OFF) {
            char code[MAIL_CODE_SIZE];
            TextFormat(code, sizeof code, "%d", mail);
            LogUploadEvent(ecb, gUpload.TargetPath, code, "An error occurred while sending mail");
        }
        RedirectWithStatus(ecb, gSettings.Ok, "200");
        return;
    }

    OutcomeRow row = FindOutcomeRow(result);
    RedirectWithStatus(ecb, row.url, row.status);
    LogUploadEvent(ecb, row.namesTarget ? gUpload.TargetPath : "Unknown", row.status, row.message);
    // A part that was not stored whole (950, 970, 980) never got its name,
    // so there is nothing to remove.
}

// Starts the upload, spools the body, walks it and reports the outcome.
// The spool file stays open for the end of the request.
void ProcessUpload(EXTENSION_CONTROL_BLOCK* ecb) {
    BeginUpload();
    FILE* spool = SpoolRequestBody(ecb);
    if (spool == nullptr) return;
    PartResult result = ReadMultipartForm(spool);
    ReportUploadOutcome(ecb, result);
}
