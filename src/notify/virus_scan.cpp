// The virus scan: the configured command started on the stored file.
#include "notify/virus_scan.h"

#include <cstring>

#include "platform/process.h"
#include "platform/profile.h"
#include "text.h"

// Expands the template left to right into out; 1 when it fit.
int BuildScanCommand(const char* scanTemplate, const char* targetPath, char* out, size_t size) {
    int fit = 1;
    int pathPlaced = 0;
    if (size > 0) out[0] = '\0';
    for (const char* p = scanTemplate; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == '%') {
            fit &= TextAppendBytes(out, size, "%", 1);
            ++p;
        } else if (p[0] == '%' && p[1] == 's' && !pathPlaced) {
            int inQuotes = p > scanTemplate && p[-1] == '"' && p[2] == '"';
            if (!inQuotes) fit &= TextAppendBytes(out, size, "\"", 1);
            fit &= TextAppend(out, size, targetPath);
            if (!inQuotes) fit &= TextAppendBytes(out, size, "\"", 1);
            pathPlaced = 1;
            ++p;
        } else {
            fit &= TextAppendBytes(out, size, p, 1);
        }
    }
    return fit;
}

// Reads VirusScan from the INI file and starts it on targetPath.
int RunVirusScan(const char* initFilePath, const char* targetPath) {
    char scanTemplate[512];  // 511: [Security] VirusScan
    char command[SCAN_COMMAND_SIZE];
    GetPrivateProfileStringA("Security", "VirusScan", "none", scanTemplate, sizeof scanTemplate, initFilePath);
    if (TextEqualsNoCase(scanTemplate, "none")) return SCAN_OFF;
    // A scanner handed an empty argument would scan whatever it takes that for.
    if (targetPath[0] == '\0') return SCAN_NO_FILE;
    // A path with a double quote in it (a directory may have one here) is
    // no longer one argument once quoted: the command would get another
    // path, so it is not started.
    if (strchr(targetPath, '"') != nullptr) return SCAN_FAILED;
    if (!BuildScanCommand(scanTemplate, targetPath, command, sizeof command)) return SCAN_FAILED;
    return WinExecWithFile(command, SW_MINIMIZE, targetPath) > 31 ? SCAN_STARTED : SCAN_FAILED;
}
