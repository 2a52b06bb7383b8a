/*
 * Turns the scanner and digest keys into checked text in gSettings, then answers questions about
 * them from that text. Loading replaces anything unusable with a default and rewrites numbers as
 * plain digits, so the functions at the end can parse or compare without repeating the checks. The
 * log's and target's paths must already be loaded, since the quarantine folder is derived from one
 * and tested against the other.
 */
#include "settings/scan_settings.h"

#include <cstring>

#include "platform/paths.h"
#include "platform/profile.h"
#include "records.h"
#include "text.h"

// A whole decimal number below 2^64 with an optional K, M or G (binary
// multiples) after it, into *value. 1, or 0 for anything else.
static int ReadByteCount(const char* text, int allowSuffix, uint64_t* value) {
    uint64_t n = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Leaves room for one more digit of up to 9, so the next line cannot wrap.
        if (n > (UINT64_MAX - 9) / 10) return 0;
        n = n * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (p == text) return 0;
    int shift = 0;
    if (allowSuffix && *p != '\0') {
        unsigned char unit = TextFoldAscii(*p++);
        shift = unit == 'k' ? 10 : unit == 'm' ? 20 : unit == 'g' ? 30 : -1;
        // The sign is tested first, so an unknown letter never reaches the shift. Bits that the
        // multiple would push out at the top refuse the number; "25M" passes and becomes 25 << 20
        // = 26214400.
        if (shift < 0 || (n >> (64 - shift)) != 0) return 0;
    }
    // Text after the number or its one suffix letter refuses the whole value, as in "25MB".
    if (*p != '\0') return 0;
    *value = n << shift;
    return 1;
}

// 1 when the Windows path dir is targetDir or lies below it, as the
// platform resolves names: each of dir's parents is compared in turn.
static int LiesInside(const char* dir, const char* targetDir) {
    char parent[sizeof gSettings.QuarantineDir];
    TextCopy(parent, dir);
    for (;;) {
        size_t len = strlen(parent);
        while (len > 1 && (parent[len - 1] == '\\' || parent[len - 1] == '/')) parent[--len] = '\0';
        if (len == 0) return 0;
        if (IsSameFilePath(parent, targetDir)) return 1;
        char* cut = parent + len;
        while (cut > parent && cut[-1] != '\\' && cut[-1] != '/') --cut;
        // Stops when no separator is left or only a root separator remains, which would otherwise
        // repeat forever. For example, c:\a\b is compared, then c:\a, then c:, and the search
        // ends.
        if (cut == parent || (cut - parent == 1 && len == 1)) return 0;
        *cut = '\0';
    }
}

void LoadScanSettings(void) {
    Settings* s = &gSettings;
    char text[sizeof s->ScanVerdict];
    uint64_t n = 0;
    GetPrivateProfileStringA("Security", "ScanVerdict", "none", s->ScanVerdict, sizeof s->ScanVerdict, s->InitFilePath);

    GetPrivateProfileStringA("Security", "ScanDeadlineMs", DEFAULT_SCAN_DEADLINE_MS, text, sizeof text,
                             s->InitFilePath);
    // The upper bound is what a DWORD holds, so the later cast in ScanDeadlineMilliseconds loses
    // nothing.
    if (!ReadByteCount(text, 0, &n) || n == 0 || n > 0xFFFFFFFFu) TextCopy(text, DEFAULT_SCAN_DEADLINE_MS);
    else TextFormat(text, sizeof text, "%llu", static_cast<unsigned long long>(n));
    TextCopy(s->ScanDeadlineMs, text);

    GetPrivateProfileStringA("Security", "ScanMaxBytes", DEFAULT_SCAN_MAX_BYTES, text, sizeof text, s->InitFilePath);
    // The suffix is resolved here, and "25M" is stored as "26214400"; ScanMaxBytesInForce
    // therefore reads without suffixes. Unlike the deadline, 0 is kept.
    if (!ReadByteCount(text, 1, &n)) TextCopy(text, DEFAULT_SCAN_MAX_BYTES);
    else TextFormat(text, sizeof text, "%llu", static_cast<unsigned long long>(n));
    TextCopy(s->ScanMaxBytes, text);

    GetPrivateProfileStringA("Security", "ScanUnavailable", "refuse", text, sizeof text, s->InitFilePath);
    TextCopy(s->ScanUnavailable, TextEqualsNoCase(text, "accept") ? "accept" : "refuse");

    GetPrivateProfileStringA("Security", "Digest", "none", text, sizeof text, s->InitFilePath);
    TextCopy(s->Digest, TextEqualsNoCase(text, "sha256") ? "sha256" : "none");

    GetPrivateProfileStringA("Security", "QuarantineDir", "", s->QuarantineDir, sizeof s->QuarantineDir,
                             s->InitFilePath);
    if (s->QuarantineDir[0] == '\0') {
        const char* slash = strrchr(s->LogFile, '\\');
        const char* other = strrchr(s->LogFile, '/');
        // Either separator may end the folder part, so the later of the two counts.
        if (other != nullptr && (slash == nullptr || other > slash)) slash = other;
        size_t dirLen = slash != nullptr ? static_cast<size_t>(slash - s->LogFile) : 0;
        // A log without a folder in its name lies in the working directory.
        int fits = dirLen > 0 ? TextFormat(s->QuarantineDir, sizeof s->QuarantineDir, "%.*s\\%s",
                                           static_cast<int>(dirLen), s->LogFile, QUARANTINE_FOLDER_NAME)
                              : TextCopy(s->QuarantineDir, QUARANTINE_FOLDER_NAME);
        if (!fits) s->QuarantineDir[0] = '\0';
    }
    // Applies to a configured folder as well as the derived one. With the default log and target,
    // c:\temp\quarantine lies below c:\temp, so the setting ends up empty.
    if (s->QuarantineDir[0] != '\0' && LiesInside(s->QuarantineDir, s->TargetDir)) s->QuarantineDir[0] = '\0';
}

DWORD ScanDeadlineMilliseconds(void) {
    uint64_t n = 0;
    return ReadByteCount(gSettings.ScanDeadlineMs, 0, &n) ? static_cast<DWORD>(n) : 30000;
}

uint64_t ScanMaxBytesInForce(void) {
    uint64_t n = 0;
    return ReadByteCount(gSettings.ScanMaxBytes, 0, &n) ? n : 0;
}

int ScanAcceptsUnscanned(void) { return TextEqualsNoCase(gSettings.ScanUnavailable, "accept"); }

int DigestWanted(void) { return TextEqualsNoCase(gSettings.Digest, "sha256"); }
