#include "upload/upload_id.h"

#include <cstring>

#include "platform/clock.h"
#include "records.h"
#include "text.h"

UploadState gUpload;

// Raised by one per identifier, never persisted. Unsigned so that the
// count wraps instead of overflowing; only its value modulo 16 is used.
static uint32_t gUploadSequence = 0;

// The identifier handed out last, 0 before the first.
static uint32_t gLastUploadId = 0;

#define FIRST_UPLOAD_ID 0x40000000u     // 1073741824: bit 26 of the time part set
#define LAST_UPLOAD_ID 0x7FFFFFFFu      // 2147483647
#define UPLOAD_ID_HALF_CYCLE 0x20000000u  // ids this far behind the last one are a new cycle

// Empties every text of gUpload, then gives the upload its identifier.
void BeginUpload(void) {
    memset(&gUpload, 0, sizeof gUpload);
    TextFormat(gUpload.UploadId, sizeof gUpload.UploadId, "%d", static_cast<int>(NextUploadId()));
}

// Returns the low 27 bits of the calendar seconds with bit 26 set, times 16,
// plus the sequence modulo 16: always from 1073741824 to 2147483647.
//
// More than 16 uploads in one second (or a clock set back) would hand out an
// identifier again, and the log could no longer tell those uploads apart.
// Then the identifier is the last one plus one instead: it borrows the time
// part of the next second, its low four bits still follow the sequence, and
// the time catches up again as soon as uploads are slower than 16 a second.
int32_t NextUploadId(void) {
    uint64_t seconds = static_cast<uint64_t>(GetCalendarSeconds());
    uint32_t sequence = gUploadSequence++;
    uint32_t low = static_cast<uint32_t>(seconds & 0x7FFFFFFu) | 0x4000000u;
    uint32_t id = low * 16u + (sequence % 16u);
    if (gLastUploadId != 0 && id <= gLastUploadId && gLastUploadId - id < UPLOAD_ID_HALF_CYCLE) {
        id = gLastUploadId == LAST_UPLOAD_ID ? FIRST_UPLOAD_ID : gLastUploadId + 1;
    }
    gLastUploadId = id;
    return static_cast<int32_t>(id);
}

// Forgets every identifier handed out, as a freshly loaded extension has.
void ResetUploadIdsForTesting(void) {
    gUploadSequence = 0;
    gLastUploadId = 0;
}
