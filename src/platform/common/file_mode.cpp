// Parsing of FileOpen's mode texts.
#include "platform/common/file_mode.h"

int ParseFileMode(const char* mode, FileMode* out) {
    if (mode == nullptr || mode[0] == '\0') return 0;
    FileMode parsed = {mode[0], 0, 0, 0};
    // Flags may come in any order and repeat: "w+b" and "wb+" both give kind 'w', plus 1, binary
    // 1.
    for (const char* p = mode + 1; *p != '\0'; ++p) {
        if (*p == '+') parsed.plus = 1;
        else if (*p == 'x') parsed.exclusive = 1;
        else if (*p == 'b') parsed.binary = 1;
        else if (*p != 't') return 0;
    }
    if (parsed.kind != 'r' && parsed.kind != 'w' && parsed.kind != 'a') return 0;
    // Tested after the loop; a refused mode leaves *out untouched.
    if (parsed.exclusive && parsed.kind != 'w') return 0;
    *out = parsed;
    return 1;
}
