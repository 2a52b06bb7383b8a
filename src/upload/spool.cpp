#include "upload/spool.h"

#include <cstdint>
#include <cstdlib>

#include "log/activity_log.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "records.h"
#include "server/output.h"
#include "server/redirect.h"
#include "text.h"

#define READ_BUFFER_SIZE 4          // the size asked of every ReadClient call
#define SPOOL_STAGE_SIZE 65536      // bytes received before they go to the spool file
#define UNKNOWN_BODY_LENGTH 0xFFFFFFFFu  // cbTotalBytes of a body of unknown length
#define ERROR_PAGE_MESSAGE_SIZE 64  // 63: the 651 message with a ten-digit code
#define ERROR_CODE_SIZE 11          // 10: strlen("4294967295")

// How reading the rest of the body ended.
enum { RECEIVE_WHOLE, RECEIVE_FAILED, RECEIVE_CUT };

// The spool file open for reading, from SpoolRequestBody to the end of the request.
static FILE* gSpoolFile = nullptr;

// Logs a spooling failure and redirects to the Error URL as loaded; the
// 900 failure adds its line with the system's error code.
static void ReportSpoolFailure(EXTENSION_CONTROL_BLOCK* ecb, const char* status, const char* message,
                               const char* errorCode) {
    char query[REDIRECT_QUERY_SIZE];
    WriteLogLine(ecb, gSettings.LogFile, gUpload.UploadId, "Unknown", status, message);
    if (errorCode != nullptr) {
        WriteLogLine(ecb, gSettings.LogFile, gUpload.UploadId, "Unknown", errorCode, "GetLastError return value.");
    }
    int hasQuery = BuildRedirectQuery(ecb, ecb->lpszQueryString, status, query);
    SendRedirect(ecb, gSettings.Error, gUpload.FormFields, hasQuery ? query : nullptr);
}

// Reads the rest of the body, 4 bytes a call, and appends it to spool.
// Each call reads straight into the next 4 bytes of a staging area that is
// written out whole when full, so a byte costs no stdio call of its own.
// The callback, the connection and the length are taken once: the server
// never changes them during a request, and the loop then keeps them in
// registers across its calls.
// Returns RECEIVE_WHOLE, RECEIVE_FAILED after a failed read has been
// answered with page 651, or RECEIVE_CUT when a read gave 0 bytes before
// cbTotalBytes were received (nothing answered yet).
static int ReceiveBody(EXTENSION_CONTROL_BLOCK* ecb, FILE* spool, unsigned char* stage) {
    BOOL(WINAPI* const readClient)(HCONN, LPVOID, LPDWORD) = ecb->ReadClient;
    const HCONN conn = ecb->ConnID;
    // A body of unknown length is read until a read gives 0 bytes.
    const uint64_t total = ecb->cbTotalBytes != UNKNOWN_BODY_LENGTH ? ecb->cbTotalBytes : UINT64_MAX;
    uint64_t received = ecb->cbAvailable;
    size_t staged = 0;
    int outcome = RECEIVE_WHOLE;
    while (received < total) {
        if (staged > SPOOL_STAGE_SIZE - READ_BUFFER_SIZE) {
            fwrite(stage, 1, staged, spool);
            staged = 0;
        }
        DWORD size = READ_BUFFER_SIZE;
        if (!readClient(conn, stage + staged, &size)) {
            char message[ERROR_PAGE_MESSAGE_SIZE];
            DWORD error = GetServerCallError();
            TextFormat(message, sizeof message, "FATAL ERROR: ReadClient call return false (%d).",
                       static_cast<int>(error));
            SendErrorPage(ecb, message, 651);
            outcome = RECEIVE_FAILED;
            break;
        }
        // 0 bytes: the end of a body of unknown length, or, before the
        // promised length, a client that has gone.
        if (size == 0) {
            if (total != UINT64_MAX) outcome = RECEIVE_CUT;
            break;
        }
        if (size > READ_BUFFER_SIZE) size = READ_BUFFER_SIZE;
        staged += size;
        received += size;
    }
    if (outcome == RECEIVE_WHOLE) fwrite(stage, 1, staged, spool);
    fflush(spool);
    return outcome;
}

// Writes the whole body to SpoolPath and gives it open for reading at
// offset 0, or NULL once the request has been answered. The written file
// is closed on the one way out of the writing.
FILE* SpoolRequestBody(EXTENSION_CONTROL_BLOCK* ecb) {
    CloseRequestFiles();
    FILE* spool = FileOpen(gSettings.SpoolPath, "wb");
    if (spool == nullptr) {
        char errorCode[ERROR_CODE_SIZE];
        TextFormat(errorCode, sizeof errorCode, "%u", static_cast<unsigned>(GetLastError()));
        ReportSpoolFailure(ecb, "900", "Cannot open data file", errorCode);
        return nullptr;
    }

    int answered = 0;
    unsigned char* buffer = nullptr;
    if (ecb->cbTotalBytes == 0) {
        ReportSpoolFailure(ecb, "920", "No data receive in the extension control block", nullptr);
        answered = 1;
    } else {
        if (ecb->cbAvailable > 0 && ecb->lpbData != nullptr) fwrite(ecb->lpbData, 1, ecb->cbAvailable, spool);
        fflush(spool);
        if (ecb->cbTotalBytes != ecb->cbAvailable) {
            buffer = static_cast<unsigned char*>(malloc(SPOOL_STAGE_SIZE));
            if (buffer == nullptr) {
                ReportSpoolFailure(ecb, "910", "Unable to allocate memory", nullptr);
                answered = 1;
            } else {
                int outcome = ReceiveBody(ecb, spool, buffer);
                // A body cut short is never taken for the whole form.
                if (outcome == RECEIVE_CUT) ReportSpoolFailure(ecb, "935", "Request body incomplete", nullptr);
                answered = outcome != RECEIVE_WHOLE;
            }
        }
    }
    free(buffer);
    FileClose(spool);
    if (answered) return nullptr;

    gSpoolFile = FileOpen(gSettings.SpoolPath, "rb");
    if (gSpoolFile == nullptr) {
        ReportSpoolFailure(ecb, "930", "Unable to re-open data file", nullptr);
    }
    return gSpoolFile;
}

// Closes the spool file once; the caller deletes it.
void CloseRequestFiles(void) {
    FileClose(gSpoolFile);
    gSpoolFile = nullptr;
}
