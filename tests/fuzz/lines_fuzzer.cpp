// Holds the walk's search for a part's closing line to reading line by
// line: for any body, prefix, line length and buffer size, the line that
// FindLineStartingWith finds, and where it leaves the reader once that line
// is read, are those of calling ReadLine until IsBoundaryLine holds. Small
// buffers put the buffer's edge at every place of the lines.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "text.h"
#include "upload/line_reader.h"
#include "upload/lines_by_reading.h"

namespace {

std::string gPath;

LineFound ByLines(FILE* file, size_t maxLen, const char* prefix, size_t prefixLen) {
    LineReader reader;
    if (!LineReaderOpen(&reader, file, 0)) abort();
    LineFound out = FindByReadingLines(&reader, maxLen, prefix, prefixLen);
    LineReaderClose(&reader);
    return out;
}

LineFound Searched(FILE* file, size_t maxLen, const char* prefix, size_t prefixLen, size_t bufferSize) {
    LineReader reader;
    if (!LineReaderOpenSized(&reader, file, 0, bufferSize)) abort();
    LineFound out = {0, 0, 0};
    out.found = FindLineStartingWith(&reader, maxLen, prefix, prefixLen, &out.at);
    if (out.found) {
        if (LineReaderTell(&reader) != out.at) abort();
        TextView line;
        if (!ReadLine(&reader, maxLen, &line)) abort();
    }
    out.after = LineReaderTell(&reader);
    LineReaderClose(&reader);
    return out;
}

void RemoveFile() { unlink(gPath.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char templ[] = "/tmp/brimly-lines-XXXXXX";
    int fd = mkstemp(templ);
    if (fd < 0) abort();
    close(fd);
    gPath = templ;
    atexit(RemoveFile);
    return 0;
}

// Input: the line length, the buffer's size beyond the least it may have,
// the prefix's length (a boundary holds no CR, LF or NUL: those bytes of
// it become '-'), the prefix, then the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    size_t maxLen = 1 + data[0] % 64;
    size_t extra = data[1] % 128;
    size_t prefixLen = data[2] % 17;
    if (size < 3 + prefixLen) return 0;
    char prefix[16];
    for (size_t i = 0; i < prefixLen; ++i) {
        char c = static_cast<char>(data[3 + i]);
        prefix[i] = (c == '\r' || c == '\n' || c == '\0') ? '-' : c;
    }
    const uint8_t* body = data + 3 + prefixLen;
    size_t bodyLen = size - 3 - prefixLen;

    FILE* out = fopen(gPath.c_str(), "wb");
    if (out == nullptr || fwrite(body, 1, bodyLen, out) != bodyLen || fclose(out) != 0) abort();
    FILE* file = FileOpen(gPath.c_str(), "rb");
    if (file == nullptr) abort();
    size_t least = maxLen > prefixLen ? maxLen : prefixLen;
    LineFound want = ByLines(file, maxLen, prefix, prefixLen);
    for (size_t bufferSize : {least + extra, least, static_cast<size_t>(LINE_READER_SIZE)}) {
        LineFound got = Searched(file, maxLen, prefix, prefixLen, bufferSize);
        if (!(got == want)) {
            fprintf(stderr, "buffer %zu: found %d at %lld after %lld, by lines %d at %lld after %lld\n", bufferSize,
                    got.found, static_cast<long long>(got.at), static_cast<long long>(got.after), want.found,
                    static_cast<long long>(want.at), static_cast<long long>(want.after));
            abort();
        }
    }
    FileClose(file);
    return 0;
}
