// The activity log: one line per upload event.
#pragma once

#include "isapi.h"

// Appends one line to the log at logFile. A NULL target writes nothing; a log
// that cannot be opened loses the line silently.
void WriteLogLine(EXTENSION_CONTROL_BLOCK* ecb, const char* logFile, const char* uploadId, const char* target,
                  const char* status, const char* message);
