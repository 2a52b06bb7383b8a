// The virus-scan command started on a stored file.
#pragma once

#include <cstddef>

// Capacity of a scan command line: a 511-character VirusScan template, a
// 127-character target path, two quotes and the terminating zero.
enum { SCAN_COMMAND_SIZE = 511 + 127 + 2 + 1 };

// Results of RunVirusScan.
enum {
    SCAN_FAILED = 0,    // the command could not be started, or not safely (a path with a double quote)
    SCAN_STARTED = 1,   // the command was started
    SCAN_OFF = 10,      // VirusScan is "none": nothing started
    SCAN_NO_FILE = 11,  // no file was stored (an empty target path): nothing started
};

// Starts the configured command on the stored file: one of the SCAN_ results.
int RunVirusScan(const char* initFilePath, const char* targetPath);

// Builds the command line from the template: "%%" gives "%", the first "%s"
// gives targetPath as one argument (in double quotes unless the template
// already has them directly around it), everything else is copied. Returns
// 1, or 0 when the line does not fit in size bytes (it is then cut).
int BuildScanCommand(const char* scanTemplate, const char* targetPath, char* out, size_t size);
