// The start of an upload and its identifier.
#pragma once

#include <cstdint>

// Empties every text of gUpload and gives the upload its identifier.
void BeginUpload(void);

// The identifier for a new upload; advances the process-wide sequence.
int32_t NextUploadId(void);

// For tests: the sequence and the last identifier of a freshly loaded extension.
void ResetUploadIdsForTesting(void);
