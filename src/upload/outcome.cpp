#include "upload/outcome.h"

#include "notify/mail.h"
#include "notify/virus_scan.h"
#include "platform/profile.h"
#include "settings/settings.h"
#include "text.h"
#include "upload/multipart.h"
#include "upload/spool.h"
#include "upload/upload_id.h"
#include "upload/upload_status.h"
#include "upload/file_verdict.h"

#define MAIL_CODE_SIZE 12  // 11: strlen("-2147483648")

void ReportUploadOutcome(EXTENSION_CONTROL_BLOCK* ecb, PartResult result) {
    const UploadStatus* status = FindUploadStatus(result);
    if (result != PART_END) {
        // A part that was not stored whole (950, 970, 980) never got its
        // name, so there is nothing to remove.
        ReportUploadFailure(ecb, status);
        return;
    }
    // Every file part of a walk that reached the end was stored, so an
    // empty TargetPath means the body held no file part: scan and
    // attachment have no file, and every line after the 200 line names
    // the stored file, or Unknown as any event without a file does (the
    // rows' NAMES_STORED_FILE).
    LogUploadStatus(ecb, status);
    // The keys of the scan and the mail are read where they are used, with
    // one look at the file for both. A file that cannot be read now would
    // give their defaults, the scan off among them, and so would a file
    // that has lost every key the settings came from (deleted meanwhile,
    // and made anew by the counter): whether the scan is on cannot be
    // known, so the log says that no scan ran, and no mail goes.
    BeginProfileBatch();
    int readable = CheckProfileFile(gSettings.InitFilePath) != PROFILE_FILE_UNREADABLE &&
                   (gSettings.IniKeysFound == 0 || CountSettingsKeys() > 0);
    int scan = readable ? RunVirusScan(gSettings.InitFilePath, gUpload.TargetPath) : SCAN_FAILED;
    if (scan == SCAN_STARTED) LogUploadEnding(ecb, EVENT_SCAN_STARTED);
    if (scan == SCAN_FAILED) LogUploadEnding(ecb, EVENT_SCAN_FAILED);
    if (scan == SCAN_NO_FILE) LogUploadEnding(ecb, EVENT_SCAN_NO_FILE);
    int mail = readable ? SendAdviseMail(gSettings.InitFilePath, gUpload.TargetPath) : MAIL_OFF;
    EndProfileBatch();
    if (mail == MAIL_SENT) {
        LogUploadEnding(ecb, EVENT_MAIL_SENT);
    } else if (mail == MAIL_NO_FILE) {
        LogUploadEnding(ecb, EVENT_MAIL_NO_FILE);
    } else if (mail != MAIL_OFF) {
        char code[MAIL_CODE_SIZE];
        TextFormat(code, sizeof code, "%d", mail);
        LogUploadStatusCode(ecb, EVENT_MAIL_FAILED, code);
    }
    RedirectUploadStatus(ecb, status, 1);
}

// The spool file stays open for the end of the request.
void ProcessUpload(EXTENSION_CONTROL_BLOCK* ecb) {
    BeginUpload();
    FILE* spool = SpoolRequestBody(ecb);
    if (spool == nullptr) return;
    BeginFileVerdicts();
    PartResult result = ReadMultipartForm(ecb, spool);
    ReportUploadOutcome(ecb, result);
}
