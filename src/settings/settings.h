// The initialization file, the settings of a request and its target subdirectory.
#pragma once

#include <cstdint>

#include "isapi.h"
#include "records.h"

#define SCRIPT_NAME_SIZE 1024  // 1023 characters of the SCRIPT_NAME server variable
#define BASE_NAME_LIMIT 255    // the longest base name of the script's file
#define WINDOWS_DIR_LIMIT 255  // the capacity passed to GetWindowsDirectoryA
#define SPOOL_FILE_NAME "Dump.brm"

// The default redirection URLs; the host is a placeholder for the administrator to replace.
#define DEFAULT_OK_URL "http://www.example.com/brimly/ok.html"
#define DEFAULT_ERROR_URL "http://www.example.com/brimly/error.html"

// The default of [Security] MaxFiles: file parts one upload may store.
#define DEFAULT_MAX_FILES 1000

// Sets WindowsDir and InitFilePath from SCRIPT_NAME (the server's variable,
// else the process environment's). Returns 1, or 0 when no script name or no
// Windows directory can be had, or when the file's path would not fit its 255
// characters (a cut path would name another file).
int BuildInitFilePath(EXTENSION_CONTROL_BLOCK* ecb);

// Reads the core keys from InitFilePath into gSettings and sets SpoolPath.
// A SpoolPath that would not fit its 127 characters is left empty, so that no
// cut path names some other file to be overwritten and deleted. Returns 1;
// or 0, before any key is read, when the file exists but cannot be read
// whole (the defaults stand only for a missing file: a setting such as
// RejectExt must never be lost to a read that failed).
int LoadSettings(void);

// How many of the keys of the settings (LoadSettings's and the scan's
// command) InitFilePath holds now. LoadSettings keeps the count in
// IniKeysFound: a file that held some and now holds none is no longer the
// file the settings were read from (deleted, and made anew by the counter).
int CountSettingsKeys(void);

// Extends TargetDir by the query pair !BRM_TARGET_SUBDIRECTORY when its value
// stays inside the configured directory and the result fits 127 characters.
// queryString may be NULL.
void ApplyTargetSubdirectory(const char* queryString);
