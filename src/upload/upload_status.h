// The statuses an upload ends with and the lines logged beside them, one
// row each, and how a status is reported: its log line and its redirect.
// Read by the spooling stage, the file verdicts and the outcome.
#pragma once

#include "isapi.h"
#include "records.h"

// The log line's target name for an event that concerns no file.
#define UNKNOWN_TARGET "Unknown"

// The endings of the spooling stage, numbered apart from every PartResult.
enum {
    SPOOL_NOT_OPENED = 100,  // the spool file cannot be created
    SPOOL_NO_MEMORY,         // no buffer for receiving the body
    SPOOL_NO_BODY,           // the request has no body
    SPOOL_NOT_REOPENED,      // the spool file cannot be read back
    SPOOL_BODY_CUT,          // the client stopped before the length it announced
};

// The lines logged beside another status, numbered apart from every
// ending above: the system's error code after the spool's 900, each
// published file's verdict before the 200 line, and the scan's and the
// mail's lines after it.
enum {
    EVENT_SPOOL_ERROR_CODE = 120,  // the system's error code that the 900 failure got
    EVENT_VERDICT_CLEAN,           // a published file's verdict: no virus found
    EVENT_VERDICT_UNSCANNED,       // a published file's verdict: not scanned whole, and accepted
    EVENT_VERDICT_UNAVAILABLE,     // a published file's verdict: the scanner not asked, and accepted
    EVENT_SCAN_STARTED,            // the scan command was started
    EVENT_SCAN_FAILED,             // the scan command could not be started, or the scan's keys not read
    EVENT_SCAN_NO_FILE,            // scanning is on, and no file was stored
    EVENT_MAIL_SENT,               // the advise mail was accepted
    EVENT_MAIL_NO_FILE,            // the mail would carry the stored file, and none was stored
    EVENT_MAIL_FAILED,             // the advise mail failed with its code
};

// Which redirection URL a status sends the browser to; STATUS_NO_REDIRECT
// for a line logged beside another status, whose redirect that one makes.
enum { STATUS_TO_OK, STATUS_TO_ERROR, STATUS_TO_VIOLATION, STATUS_NO_REDIRECT };

// Which target a status's log line names.
enum {
    NAMES_UNKNOWN,      // UNKNOWN_TARGET: the event concerns no file
    NAMES_TARGET_PATH,  // TargetPath as it stands, empty when no file part came
    NAMES_STORED_FILE,  // the stored file, TargetPath; UNKNOWN_TARGET when none was stored
};

// One status: what the log line and !BRM_UPLOAD_STATUS say, and where the
// browser goes.
struct UploadStatus {
    int ending;           // the PartResult, SPOOL_ or EVENT_ value it reports
    const char* code;     // the StatusCode text; NULL: a number the caller gives (LogUploadStatusCode)
    const char* message;  // the log line's message
    int url;              // STATUS_TO_OK, STATUS_TO_ERROR, STATUS_TO_VIOLATION or STATUS_NO_REDIRECT
    int target;           // NAMES_UNKNOWN, NAMES_TARGET_PATH or NAMES_STORED_FILE
    int detail;           // 1: the message is followed by ": " and ScanDetail
};

// The status of ending (a PartResult, a SPOOL_ or an EVENT_ value); the
// "999" row for any ending without a row of its own. Never NULL.
const UploadStatus* FindUploadStatus(int ending);

// Logs status's line (a row with a code): the target its row names, its
// code and message, the message followed by ScanDetail where the row says
// so and by the digest on the 200 line.
void LogUploadStatus(EXTENSION_CONTROL_BLOCK* ecb, const UploadStatus* status);

// Logs the line of ending (FindUploadStatus), as LogUploadStatus does.
void LogUploadEnding(EXTENSION_CONTROL_BLOCK* ecb, int ending);

// Logs the line of ending whose status is a number of the caller's (a row
// without a code: the mail's result, the system's error code): code, then
// the row's message and target.
void LogUploadStatusCode(EXTENSION_CONTROL_BLOCK* ecb, int ending, const char* code);

// Redirects to status's URL with the query for its code and FormFields.
// With expandScript 1 a "javascript:" URL has its !BRM_ tokens expanded
// first, in its setting; with 0 every URL goes as loaded.
void RedirectUploadStatus(EXTENSION_CONTROL_BLOCK* ecb, const UploadStatus* status, int expandScript);

// Reports a failed walk or store: the redirect (a "javascript:" URL
// expanded), then the log line.
void ReportUploadFailure(EXTENSION_CONTROL_BLOCK* ecb, const UploadStatus* status);
