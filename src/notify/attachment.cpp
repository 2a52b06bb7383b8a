// The attachment encoder: a stored file as a uuencoded or Base64 text with
// the MIME header lines that complete the advise mail's header.
#include "notify/attachment.h"

#include <cstdio>
#include <cstring>

#include "platform/common/windows_path.h"
#include "platform/files.h"
#include "platform/process.h"
#include "text.h"

namespace {

// Source bytes per data line, as uuencode writes them.
constexpr size_t kGroupBytes = 45;
// A data line: length character, 60 characters for 45 bytes, LF.
constexpr size_t kLineSize = 1 + kGroupBytes / 3 * 4 + 1;

const char kUuAlphabet[] = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// What one encoding writes.
struct Encoding {
    const char* alphabet;  // 64 characters indexed by a 6-bit value
    char fill;             // for places of a short last group that no bit reaches
    const char* suffix;    // after "UUENCODED" and "begin"
    int lengthChar;        // 1 when each line starts with its byte count
    const char* closing;   // the lines after the data
};

const Encoding kEncodings[] = {
    {kUuAlphabet, '`', "", 1, "`\nend\n"},
    {kBase64Alphabet, '=', "-base64", 0, "====\n"},
};

// Writes the data line of one group of 1 to 45 bytes into line; returns
// its length with the LF.
size_t EncodeGroup(const Encoding* enc, const unsigned char* group, size_t count, char* line) {
    size_t used = 0;
    const char* abc = enc->alphabet;
    if (enc->lengthChar) line[used++] = abc[count & 0x3f];
    for (size_t i = 0; i < count; i += 3) {
        size_t left = count - i;
        unsigned b0 = group[i];
        unsigned b1 = left > 1 ? group[i + 1] : 0;
        unsigned b2 = left > 2 ? group[i + 2] : 0;
        line[used++] = abc[b0 >> 2];
        line[used++] = abc[((b0 & 0x03) << 4) | (b1 >> 4)];
        line[used++] = left > 1 ? abc[((b1 & 0x0f) << 2) | (b2 >> 6)] : enc->fill;
        line[used++] = left > 2 ? abc[b2 & 0x3f] : enc->fill;
    }
    line[used++] = '\n';
    return used;
}

// Reads up to 45 bytes, continuing after short reads until the group is
// full or a read gives nothing. Returns the number of bytes read.
size_t ReadGroup(FILE* source, unsigned char* group) {
    size_t filled = 0;
    while (filled < kGroupBytes) {
        size_t got = fread(group + filled, 1, kGroupBytes - filled, source);
        if (got == 0) break;
        filled += got;
    }
    return filled;
}

}  // namespace

// The attachment is a file of its own beside the stored one: an exclusive
// create, so that a visitor's upload of that name, or a link planted there,
// is never written.
int EncodeAttachment(const char* sourcePath, const char* attachmentPath, int encoding) {
    FILE* out = FileOpen(attachmentPath, "wx");
    if (out == nullptr) return ATTACHMENT_NOT_WRITABLE;
    int result = WriteAttachment(sourcePath, out, encoding);
    if (FileClose(out) != 0 && result == ATTACHMENT_COMPLETE) result = ATTACHMENT_WRITE_FAILED;
    return result;
}

int WriteAttachment(const char* sourcePath, FILE* out, int encoding) {
    const Encoding* enc = &kEncodings[encoding == ATTACH_BASE64 ? 1 : 0];
    unsigned char group[kGroupBytes];
    char line[kLineSize];
    int result = ATTACHMENT_COMPLETE;
    int writeFailed = 0;

    FILE* source = FileOpen(sourcePath, "rb");
    if (source == nullptr) return ATTACHMENT_SOURCE_UNREADABLE;

    DWORD kind = 0;
    const char* mode = GetBinaryTypeA(sourcePath, &kind) ? "777" : "660";
    TextView file = WindowsFileName(sourcePath);
    const char* period = static_cast<const char*>(memrchr(file.ptr, '.', file.len));
    TextView name = {file.ptr, period ? static_cast<size_t>(period - file.ptr) : file.len};
    TextView ext = {name.ptr + name.len, file.len - name.len};
    int nl = static_cast<int>(name.len), el = static_cast<int>(ext.len);

    if (fprintf(out,
                "MIME-Version: 1.0\n"
                "Content-Description: \"File %.*s%.*s in UUENCODED%s format\"\n"
                "Message-ID: <12379094073068_%.*s%.*s>\n"
                "Content-Type: application/octet-stream; name=\"%.*s%.*s\"\n"
                "Content-Transfer-Encoding: UUENCODED%s\n"
                "Content-Disposition: attachment; filename=\"%.*s%.*s\"\n\n"
                "begin%s %s %.*s%.*s\n",
                nl, name.ptr, el, ext.ptr, enc->suffix, nl, name.ptr, el, ext.ptr, nl, name.ptr, el, ext.ptr,
                enc->suffix, nl, name.ptr, el, ext.ptr, enc->suffix, mode, nl, name.ptr, el, ext.ptr) < 0) {
        writeFailed = 1;
    }

    while (!writeFailed) {
        size_t count = ReadGroup(source, group);
        if (count == 0) break;
        size_t len = EncodeGroup(enc, group, count, line);
        if (fwrite(line, 1, len, out) != len) writeFailed = 1;
        if (count < kGroupBytes) break;
    }

    if (ferror(source)) {
        result = ATTACHMENT_READ_FAILED;
        fflush(out);
    } else {
        if (fputs(enc->closing, out) == EOF) writeFailed = 1;
        if (fflush(out) != 0) writeFailed = 1;
        if (writeFailed) result = ATTACHMENT_WRITE_FAILED;
    }
    FileClose(source);
    return result;
}
