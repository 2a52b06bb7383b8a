#include "log/activity_log.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/files.h"
#include "text.h"

#define REMOTE_HOST_SIZE 256  // 255 characters: the buffer given to the server for REMOTE_HOST
#define LOG_TIME_SIZE 20      // 19: strlen("Tue Mar 03 02:05:07")
// The longest line: time and half of the day, five separators, and the
// fields of their largest callers (identifier 10, remote host 255, target
// path 127, status 20, message 63), each byte escaped to at most 4, and
// the line end.
#define LOG_LINE_SIZE (LOG_TIME_SIZE + 3 + 5 * 3 + 4 * (10 + 255 + 127 + 20 + 63) + 2)

static const char kWeekdays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Appends text to line (size bytes), each control byte written as \xNN so
// that no field can start or hide a line. A byte that does not fit whole
// ends the field.
static void AppendLogField(char* line, size_t size, const char* text) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t used = strlen(line);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        int control = *p < 0x20 || *p == 0x7F;
        size_t need = control ? 4 : 1;
        if (used + need + 1 > size) break;
        if (control) {
            line[used++] = '\\';
            line[used++] = 'x';
            line[used++] = kHex[*p >> 4];
            line[used++] = kHex[*p & 0x0F];
        } else {
            line[used++] = static_cast<char>(*p);
        }
    }
    line[used] = '\0';
}

// Formats the local time as "Www Mmm dd hh:mm:ss" on the 12-hour clock into
// out (LOG_TIME_SIZE bytes) and gives "AM" or "PM".
static const char* FormatLogTime(char* out, size_t size) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    int hour = now.wHour % 24;
    const char* half = hour >= 12 ? "PM" : "AM";
    int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    TextFormat(out, size, "%s %s %02d %02d:%02d:%02d", kWeekdays[now.wDayOfWeek % 7],
               kMonths[(now.wMonth + 11) % 12], now.wDay % 100, hour12, now.wMinute % 60, now.wSecond % 60);
    return half;
}

// Writes "time half - id - host - target - status - message" as one append
// to logFile. Nothing is written for a NULL target or a log that cannot be
// opened; write errors are not examined.
void WriteLogLine(EXTENSION_CONTROL_BLOCK* ecb, const char* logFile, const char* uploadId, const char* target,
                  const char* status, const char* message) {
    char timeText[LOG_TIME_SIZE];
    char remoteHost[REMOTE_HOST_SIZE];
    char line[LOG_LINE_SIZE];
    const char* half = FormatLogTime(timeText, sizeof timeText);

    DWORD hostSize = sizeof remoteHost;
    remoteHost[0] = '\0';
    if (ecb == nullptr || ecb->GetServerVariable == nullptr ||
        !ecb->GetServerVariable(ecb->ConnID, const_cast<LPSTR>("REMOTE_HOST"), remoteHost, &hostSize)) {
        TextCopy(remoteHost, "[Unavailable]");
    }
    remoteHost[sizeof remoteHost - 1] = '\0';
    if (target == nullptr || logFile == nullptr) return;

    // Built within one byte less than the line's size, so the line end
    // always fits.
    TextFormat(line, sizeof line - 1, "%.19s %s", timeText, half);
    const char* fields[5] = {uploadId, remoteHost, target, status, message};
    for (const char* field : fields) {
        TextAppend(line, sizeof line - 1, " - ");
        AppendLogField(line, sizeof line - 1, field ? field : "");
    }
    TextAppend(line, sizeof line, "\n");

    // One append, which opens, writes and closes the file.
    FileAppendBytes(logFile, line, strlen(line));
}
