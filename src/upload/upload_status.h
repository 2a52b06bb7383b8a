// The statuses an upload ends with, one row each, and how a status is
// reported: its log line and its redirect. Read by the spooling stage and
// by the outcome.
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

// Which redirection URL a status sends the browser to.
enum { STATUS_TO_OK, STATUS_TO_ERROR, STATUS_TO_VIOLATION };

// One status: what the log line and !BRM_UPLOAD_STATUS say, and where the
// browser goes.
struct UploadStatus {
    int ending;           // the PartResult or SPOOL_ value it reports
    const char* code;     // the StatusCode text
    const char* message;  // the log line's message
    int url;              // STATUS_TO_OK, STATUS_TO_ERROR or STATUS_TO_VIOLATION
    int namesTarget;      // 1: the log line names TargetPath; 0: UNKNOWN_TARGET
};

// The status of ending (a PartResult or a SPOOL_ value); the "999" row for
// any ending without a row of its own. Never NULL.
const UploadStatus* FindUploadStatus(int ending);

// Appends one line of this upload (its UploadId) to the activity log.
void LogUploadEvent(EXTENSION_CONTROL_BLOCK* ecb, const char* target, const char* code, const char* message);

// Logs status's line: TargetPath or UNKNOWN_TARGET, its code and message.
void LogUploadStatus(EXTENSION_CONTROL_BLOCK* ecb, const UploadStatus* status);

// Redirects to status's URL with the query for its code and FormFields.
// With expandScript 1 a "javascript:" URL has its !BRM_ tokens expanded
// first, in its setting; with 0 every URL goes as loaded.
void RedirectUploadStatus(EXTENSION_CONTROL_BLOCK* ecb, const UploadStatus* status, int expandScript);

// Reports a failed walk or store: the redirect (a "javascript:" URL
// expanded), then the log line.
void ReportUploadFailure(EXTENSION_CONTROL_BLOCK* ecb, const UploadStatus* status);
