// The last-component check of every file creation, for both platforms.
#include "platform/common/create_name.h"

#include <cstring>

#include "platform/common/windows_path.h"
#include "platform/lasterror.h"
#include "text.h"

namespace {

// 1 when the text [name, name + n) equals word, ignoring the case of ASCII letters.
int EqualsNoCase(const char* name, size_t n, const char* word) { return TextViewEqualsNoCase(TextView{name, n}, word); }

// 1 when name is one that Windows opens as a device instead of a file: CON,
// PRN, AUX, NUL, CONIN$, CONOUT$, COM0 to COM9 and LPT0 to LPT9 (also with
// the superscript digits 1, 2 and 3 of the ANSI code page), in any case,
// alone or followed by a period and anything (NUL.txt, con.tar.gz), and
// with spaces before that period.
int IsDeviceName(const char* name) {
    size_t n = strcspn(name, ".");
    while (n > 0 && name[n - 1] == ' ') --n;
    static const char* const fixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* word : fixed) {
        if (EqualsNoCase(name, n, word)) return 1;
    }
    if (n != 4 || !(EqualsNoCase(name, 3, "COM") || EqualsNoCase(name, 3, "LPT"))) return 0;
    unsigned char digit = static_cast<unsigned char>(name[3]);
    return (digit >= '0' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}

}  // namespace

int CheckCreateName(const char* windowsPath) {
    const char* name = WindowsFileName(windowsPath).ptr;
    int valid = 1;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; ++p) {
        if (*p < 32 || strchr("<>:\"|?*", *p) != nullptr) valid = 0;
    }
    // Windows drops a trailing space or period from a name it creates, so
    // the file would get another name than the one that was checked.
    size_t n = strlen(name);
    if (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '.')) valid = 0;
    if (!valid || IsDeviceName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    return 1;
}
