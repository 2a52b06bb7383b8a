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
static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The unit of a byte in a log field: \xNN for a control byte, so that no
// field can start or hide a line; the byte itself otherwise.
static size_t LogFieldUnit(unsigned char c, char* unit) {
    static const char kHex[] = "0123456789ABCDEF";
    if (c >= 0x20 && c != 0x7F) {
        unit[0] = static_cast<char>(c);
        return 1;
    }
    unit[0] = '\\';
    unit[1] = 'x';
    unit[2] = kHex[c >> 4];
    unit[3] = kHex[c & 0x0F];
    return 4;
}

// Formats the local time as "Www Mmm dd hh:mm:ss" on the 12-hour clock into
// out (LOG_TIME_SIZE bytes) and gives "AM" or "PM".
static const char* FormatLogTime(char* out, size_t size) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    int hour = now.wHour % 24;
    const char* half = hour >= 12 ? "PM" : "AM";
    int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    TextFormat(out, size, "%s %s %02d %02d:%02d:%02d", kWeekdays[now.wDayOfWeek % 7], kMonths[(now.wMonth + 11) % 12],
               now.wDay % 100, hour12, now.wMinute % 60, now.wSecond % 60);
    return half;
}

void WriteLogLine(EXTENSION_CONTROL_BLOCK* ecb, const char* logFile, const char* uploadId, const char* target,
                  const char* status, const char* message) {
    char timeText[LOG_TIME_SIZE];
    char remoteHost[REMOTE_HOST_SIZE];
    char line[LOG_LINE_SIZE];
    TextAccum acc;
    const char* half = FormatLogTime(timeText, sizeof timeText);

    DWORD hostSize = sizeof remoteHost;
    remoteHost[0] = '\0';
    if (ecb == nullptr || ecb->GetServerVariable == nullptr ||
        !ecb->GetServerVariable(ecb->ConnID, const_cast<LPSTR>("REMOTE_HOST"), remoteHost, &hostSize)) {
        TextCopy(remoteHost, "[Unavailable]");
    }
    remoteHost[sizeof remoteHost - 1] = '\0';
    if (target == nullptr || logFile == nullptr) return;

    // Built within one byte less than the line's size, so that the line end
    // always fits; a field's byte that does not fit whole ends that field.
    TextAccumStart(&acc, line, sizeof line - 1);
    TextAccumFormat(&acc, "%.19s %s", timeText, half);
    const char* fields[5] = {uploadId, remoteHost, target, status, message};
    for (const char* field : fields) {
        TextAccumAppend(&acc, TEXT_LIT(" - "));
        if (field != nullptr) TextAccumAppendMapped(&acc, field, strlen(field), LogFieldUnit);
    }
    acc.size = sizeof line;
    TextAccumAppend(&acc, TEXT_LIT("\n"));

    // One append, which opens, writes and closes the file.
    FileAppendBytes(logFile, line, acc.len);
}
