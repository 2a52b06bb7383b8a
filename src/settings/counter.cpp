#include "settings/counter.h"

#include "platform/profile.h"
#include "records.h"
#include "text.h"

#define COUNTER_WRITTEN_SIZE 12  // strlen("-2147483648") + 1

// The decimal value at the start of text (white space, sign, digits), held to the signed 32-bit range.
static int64_t ParseCounter(const char* text) {
    const char* p = text;
    int negative = 0;
    int64_t value = 0;

    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative) return -value;
    return value > INT32_MAX ? INT32_MAX : value;
}

int32_t NextFileCounter(void) {
    char stored[COUNTER_TEXT_SIZE];
    char written[COUNTER_WRITTEN_SIZE];
    int32_t next;

    GetPrivateProfileStringA("Internal", "Counter", "0", stored, sizeof stored, gSettings.InitFilePath);
    // Two's complement wrap of the 32-bit sum, well defined since C++20.
    next = static_cast<int32_t>(static_cast<uint32_t>(ParseCounter(stored) + 1));
    TextFormat(written, sizeof written, "%d", static_cast<int>(next));
    WritePrivateProfileStringA("Internal", "Counter", written, gSettings.InitFilePath);
    return next;
}
