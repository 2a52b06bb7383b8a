// The initialization file, the settings of a request and its target subdirectory.
#pragma once

#include "isapi.h"
#include "records.h"

// Sets WindowsDir and InitFilePath from SCRIPT_NAME. Returns 1, or 0 when no
// script name or no Windows directory can be had.
int BuildInitFilePath(EXTENSION_CONTROL_BLOCK* ecb);

// Reads the core keys from InitFilePath into gSettings and sets SpoolPath.
void LoadSettings(void);

// Extends TargetDir by the query pair !BRM_TARGET_SUBDIRECTORY when its value
// stays inside the configured directory. queryString may be NULL.
void ApplyTargetSubdirectory(const char* queryString);
