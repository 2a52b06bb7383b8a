#include "upload/upload_id.h"

#include <cstring>

#include "platform/clock.h"
#include "records.h"
#include "text.h"

UploadState gUpload;

// Raised by one per identifier, never persisted. Unsigned so that the
// count wraps instead of overflowing; only its value modulo 16 is used.
static uint32_t gUploadSequence = 0;

// Empties every text of gUpload, then gives the upload its identifier.
void BeginUpload(void) {
    memset(&gUpload, 0, sizeof gUpload);
    TextFormat(gUpload.UploadId, sizeof gUpload.UploadId, "%d", static_cast<int>(NextUploadId()));
}

// Returns the low 27 bits of the calendar seconds with bit 26 set, times 16,
// plus the sequence modulo 16: always from 1073741824 to 2147483647.
int32_t NextUploadId(void) {
    uint64_t seconds = static_cast<uint64_t>(GetCalendarSeconds());
    uint32_t sequence = gUploadSequence++;
    uint32_t low = static_cast<uint32_t>(seconds & 0x7FFFFFFu) | 0x4000000u;
    return static_cast<int32_t>(low * 16u + (sequence % 16u));
}
