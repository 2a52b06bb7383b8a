// The activity log: one line per upload event.
#pragma once

#include "isapi.h"

// Appends "time half - id - host - target - status - message" to the log at
// logFile as one write: the local time as "Www Mmm dd hh:mm:ss" on the
// 12-hour clock with "AM" or "PM", the server's REMOTE_HOST (or
// "[Unavailable]"), each control byte of a field as \xNN. A NULL target or
// logFile writes nothing; a log that cannot be opened loses the line
// silently, and write errors are not examined.
void WriteLogLine(EXTENSION_CONTROL_BLOCK* ecb, const char* logFile, const char* uploadId, const char* target,
                  const char* status, const char* message);
