// The virus scan: the configured command started on the stored file.
#include "notify/virus_scan.h"

#include <cstring>

#include "platform/process.h"
#include "platform/profile.h"
#include "text.h"

int BuildScanCommand(const char* scanTemplate, const char* targetPath, char* out, size_t size) {
    int pathPlaced = 0;
    TextAccum acc;
    TextAccumStart(&acc, out, size);
    for (const char* p = scanTemplate; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == '%') {
            TextAccumAppend(&acc, TEXT_LIT("%"));
            ++p;
        } else if (p[0] == '%' && p[1] == 's' && !pathPlaced) {
            int inQuotes = p > scanTemplate && p[-1] == '"' && p[2] == '"';
            if (!inQuotes) TextAccumAppend(&acc, TEXT_LIT("\""));
            TextAccumAppendText(&acc, targetPath);
            if (!inQuotes) TextAccumAppend(&acc, TEXT_LIT("\""));
            pathPlaced = 1;
            ++p;
        } else {
            TextAccumAppend(&acc, p, 1);
        }
    }
    return !acc.cut;
}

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
    return WinExecWithFile(command, SW_MINIMIZE, targetPath) > WINEXEC_LAST_FAILURE ? SCAN_STARTED : SCAN_FAILED;
}
