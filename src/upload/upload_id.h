// The start of an upload and its identifier.
#pragma once

#include <cstdint>

// Empties every text of gUpload and gives the upload its identifier.
void BeginUpload(void);

// The identifier for a new upload: the calendar seconds' low 27 bits with
// bit 26 set, times 16, plus the process-wide sequence modulo 16 (which it
// advances), so always from 1073741824 to 2147483647; never one this
// process handed out in the last 68 minutes. A clock that leaps forward by
// more than 2^25 seconds starts the identifiers anew from its time.
int32_t NextUploadId(void);

// For tests: the sequence and the last identifier of a freshly loaded extension.
void ResetUploadIdsForTesting(void);
