#include "upload/spool.h"

#include <cstdint>
#include <cstdlib>

#include "platform/files.h"
#include "platform/lasterror.h"
#include "records.h"
#include "server/output.h"
#include "text.h"
#include "upload/first_store.h"
#include "upload/upload_status.h"

#define READ_BUFFER_SIZE 4               // the size asked of every ReadClient call
#define SPOOL_STAGE_SIZE 65536           // bytes received before they go to the spool file
#define UNKNOWN_BODY_LENGTH 0xFFFFFFFFu  // cbTotalBytes of a body of unknown length
#define ERROR_PAGE_MESSAGE_SIZE 64       // 63: the 651 message with a ten-digit code
#define ERROR_CODE_SIZE 11               // 10: strlen("4294967295")

// How reading the rest of the body ended.
enum { RECEIVE_WHOLE, RECEIVE_FAILED, RECEIVE_CUT, RECEIVE_WRITE_FAILED };

// The spool file, held locked from SpoolRequestBody to the end of the
// request, which deletes it, and the file that holds the body meanwhile:
// one without a name, so that nothing of the body outlives the process
// (on Windows the spool file itself, which the system deletes then).
static FILE* gSpoolFile = nullptr;
static FILE* gSpoolBody = nullptr;

// Logs a spooling failure and redirects to its URL as loaded: a
// "javascript:" URL is not expanded at this stage. The 900 failure adds
// its line with the system's error code.
static void ReportSpoolFailure(EXTENSION_CONTROL_BLOCK* ecb, int ending, const char* errorCode) {
    const UploadStatus* status = FindUploadStatus(ending);
    LogUploadStatus(ecb, status);
    if (errorCode != nullptr) LogUploadStatusCode(ecb, EVENT_SPOOL_ERROR_CODE, errorCode);
    RedirectUploadStatus(ecb, status, 0);
}

// Reads the rest of the body, 4 bytes a call, and appends it to spool.
// Each call reads straight into the next 4 bytes of a staging area that is
// written out whole when full, so a byte costs no stdio call of its own.
// The callback, the connection and the length are taken once: the server
// never changes them during a request, and the loop then keeps them in
// registers across its calls.
// Returns RECEIVE_WHOLE, RECEIVE_FAILED after a failed read has been
// answered with page 651, RECEIVE_CUT when a read gave 0 bytes before
// cbTotalBytes were received, or RECEIVE_WRITE_FAILED when a write or the
// flush of the spool file failed (nothing answered yet for either). Once a
// write has failed, no further one is tried: a later one that works would
// leave a hole that the walk cannot see.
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
            if (!FileWrite(spool, stage, staged)) return RECEIVE_WRITE_FAILED;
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
    if (outcome == RECEIVE_WHOLE && !(FileWrite(spool, stage, staged) && FileFlush(spool))) {
        outcome = RECEIVE_WRITE_FAILED;
    }
    return outcome;
}

// The server's own file of the whole body, opened anew, when the server
// offers one: it holds the very bytes the body file is to hold, so none
// is written again. NULL otherwise, with nothing done.
static FILE* OpenServerBodyFile(EXTENSION_CONTROL_BLOCK* ecb) {
    intptr_t handle = -1;
    DWORD size = sizeof handle;
    if (ecb->cbTotalBytes == 0 || ecb->cbTotalBytes != ecb->cbAvailable || ecb->ServerSupportFunction == nullptr) {
        return nullptr;
    }
    if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_BRIMLY_BODY_FILE, &handle, &size, nullptr) ||
        size != sizeof handle) {
        return nullptr;
    }
    return FileOpenServerFile(handle);
}

// The spool file is held locked from its open to the end of the request,
// so that another extension or process with the same TargetDir waits its
// turn instead of writing into this upload's body.
FILE* SpoolRequestBody(EXTENSION_CONTROL_BLOCK* ecb) {
    CloseRequestFiles();
    gSpoolFile = FileOpenLocked(gSettings.SpoolPath);
    // The first part's file before the body's (see upload/first_store.cpp).
    if (gSpoolFile != nullptr && ecb->cbTotalBytes != 0) PrepareFirstStore();
    FILE* body = gSpoolFile == nullptr ? nullptr : OpenServerBodyFile(ecb);
    const int adopted = body != nullptr;
    if (gSpoolFile != nullptr && !adopted) body = FileOpenSpoolBody(gSpoolFile, gSettings.SpoolPath);
    gSpoolBody = body;
    if (body == nullptr) {
        char errorCode[ERROR_CODE_SIZE];
        TextFormat(errorCode, sizeof errorCode, "%u", static_cast<unsigned>(GetLastError()));
        ReportSpoolFailure(ecb, SPOOL_NOT_OPENED, errorCode);
        return nullptr;
    }
    // The server holds the whole body in lpbData (and its file is not the
    // body file already).
    const int whole = !adopted && ecb->cbTotalBytes != 0 && ecb->cbTotalBytes != UNKNOWN_BODY_LENGTH &&
                      ecb->cbAvailable == ecb->cbTotalBytes;

    int answered = 0;
    int written = 1;
    unsigned char* buffer = nullptr;
    if (ecb->cbTotalBytes == 0) {
        ReportSpoolFailure(ecb, SPOOL_NO_BODY, nullptr);
        answered = 1;
    } else if (whole) {
        // All of it at hand: one write by offset, which leaves the file at
        // offset 0 for the walk.
        written = ecb->lpbData == nullptr || FileWriteAt(body, 0, ecb->lpbData, ecb->cbAvailable);
    } else if (!adopted) {
        if (ecb->cbAvailable > 0 && ecb->lpbData != nullptr) written = FileWrite(body, ecb->lpbData, ecb->cbAvailable);
        written = written && FileFlush(body);
        if (written && ecb->cbTotalBytes != ecb->cbAvailable) {
            buffer = static_cast<unsigned char*>(malloc(SPOOL_STAGE_SIZE));
            if (buffer == nullptr) {
                ReportSpoolFailure(ecb, SPOOL_NO_MEMORY, nullptr);
                answered = 1;
            } else {
                int outcome = ReceiveBody(ecb, body, buffer);
                // A body cut short is never taken for the whole form.
                if (outcome == RECEIVE_CUT) ReportSpoolFailure(ecb, SPOOL_BODY_CUT, nullptr);
                written = outcome != RECEIVE_WRITE_FAILED;
                answered = outcome == RECEIVE_FAILED || outcome == RECEIVE_CUT;
            }
        }
    }
    free(buffer);
    // A body that did not reach the disk whole is the disk error of a file
    // part: nothing of it is stored.
    if (!written) ReportUploadFailure(ecb, FindUploadStatus(PART_WRITE));
    if (answered || !written) return nullptr;

    if (!adopted && !whole && FileSeek(body, 0, SEEK_SET) != 0) {
        ReportSpoolFailure(ecb, SPOOL_NOT_REOPENED, nullptr);
        return nullptr;
    }
    return body;
}

int CloseRequestFiles(void) {
    DropFirstStore();
    if (gSpoolFile == nullptr) return 0;
    if (gSpoolBody != nullptr && gSpoolBody != gSpoolFile) FileClose(gSpoolBody);
    FileCloseAndDelete(gSpoolFile, gSettings.SpoolPath);
    gSpoolFile = nullptr;
    gSpoolBody = nullptr;
    return 1;
}
