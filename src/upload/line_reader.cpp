#include "upload/line_reader.h"

#include <cstdlib>
#include <cstring>

#include "platform/files.h"

int LineReaderOpen(LineReader* reader, FILE* file, int64_t offset) {
    memset(reader, 0, sizeof *reader);
    reader->buffer = static_cast<char*>(malloc(LINE_READER_SIZE));
    if (reader->buffer == nullptr) return 0;
    reader->file = file;
    reader->bufferFrom = offset;
    return 1;
}

void LineReaderClose(LineReader* reader) {
    free(reader->buffer);
    reader->buffer = nullptr;
}

int64_t LineReaderTell(const LineReader* reader) { return reader->bufferFrom + static_cast<int64_t>(reader->start); }

// What the last read found about the file's end stays true for the
// buffered bytes it keeps.
void LineReaderSeek(LineReader* reader, int64_t offset) {
    if (offset >= reader->bufferFrom && offset <= reader->bufferFrom + static_cast<int64_t>(reader->end)) {
        reader->start = static_cast<size_t>(offset - reader->bufferFrom);
    } else {
        reader->bufferFrom = offset;
        reader->start = reader->end = 0;
        reader->atEnd = 0;
    }
}

int LineReaderBuffered(const LineReader* reader, int64_t offset, size_t n, const char** bytes) {
    if (offset < reader->bufferFrom || offset - reader->bufferFrom > static_cast<int64_t>(reader->end)) return 0;
    size_t from = static_cast<size_t>(offset - reader->bufferFrom);
    if (n > reader->end - from) return 0;
    *bytes = reader->buffer + from;
    return 1;
}

// Keeps the unread bytes, moved to the front, and reads more behind them
// by offset, so that others using the file (a copy of a range) never move
// what the reader reads next. Sets atEnd when the file gave less than was
// asked: a regular file does that only at its end.
static void FillLineReader(LineReader* reader) {
    if (reader->start > 0) {
        size_t keep = reader->end - reader->start;
        memmove(reader->buffer, reader->buffer + reader->start, keep);
        reader->bufferFrom += static_cast<int64_t>(reader->start);
        reader->start = 0;
        reader->end = keep;
    }
    size_t want = LINE_READER_SIZE - reader->end;
    int64_t got = FileReadAt(reader->file, reader->bufferFrom + static_cast<int64_t>(reader->end),
                             reader->buffer + reader->end, want);
    if (got < 0) got = 0;
    reader->end += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < want) reader->atEnd = 1;
}

int ReadLine(LineReader* reader, size_t maxLen, TextView* line) {
    if (maxLen == 0 || maxLen > LINE_MAX_BYTES) maxLen = LINE_MAX_BYTES;
    for (;;) {
        size_t have = reader->end - reader->start;
        size_t look = have < maxLen ? have : maxLen;
        const char* from = reader->buffer + reader->start;
        const char* lf = static_cast<const char*>(memchr(from, '\n', look));
        size_t len = 0;
        if (lf != nullptr) {
            len = static_cast<size_t>(lf - from) + 1;
        } else if (have >= maxLen) {
            len = maxLen;
        } else if (!reader->atEnd) {
            FillLineReader(reader);
            continue;
        } else {
            len = have;
            if (len == 0) return 0;
        }
        line->ptr = from;
        line->len = len;
        reader->start += len;
        return 1;
    }
}

// The lines are walked as ReadLine cuts them (behind each line feed, and
// every maxLen bytes into a run without one), but in place: one memchr
// from each line's beginning to the next and a test of the prefix there,
// without giving each line out. A line whose first prefixLen bytes reach
// past the buffer is read on with its bytes kept at the buffer's front.
int FindLineStartingWith(LineReader* reader, size_t maxLen, const char* prefix, size_t prefixLen, int64_t* at) {
    if (maxLen == 0 || maxLen > LINE_MAX_BYTES) maxLen = LINE_MAX_BYTES;
    for (;;) {
        const char* line = reader->buffer + reader->start;
        const char* end = reader->buffer + reader->end;
        int more = 0;  // the line at reader->start needs bytes behind the buffer
        for (;;) {
            size_t have = static_cast<size_t>(end - line);
            if (have == 0) {
                more = !reader->atEnd;  // at the end of the file no line begins
                break;
            }
            if (prefixLen <= maxLen) {
                if (have < prefixLen && !reader->atEnd) {
                    more = 1;
                    break;
                }
                if (have >= prefixLen &&
                    (prefixLen == 0 || (line[0] == prefix[0] && memcmp(line, prefix, prefixLen) == 0))) {
                    reader->start = static_cast<size_t>(line - reader->buffer);
                    *at = reader->bufferFrom + static_cast<int64_t>(reader->start);
                    return 1;
                }
            }
            size_t look = have < maxLen ? have : maxLen;
            const char* lf = static_cast<const char*>(memchr(line, '\n', look));
            if (lf != nullptr) {
                line = lf + 1;
            } else if (have >= maxLen) {
                line += maxLen;
            } else if (!reader->atEnd) {
                more = 1;
                break;
            } else {
                line = end;  // the last line, cut by the end of the file
            }
        }
        reader->start = static_cast<size_t>(line - reader->buffer);
        if (!more) return 0;
        FillLineReader(reader);
    }
}

size_t LineTextLength(TextView line) {
    const void* nul = memchr(line.ptr, '\0', line.len);
    return nul ? static_cast<size_t>(static_cast<const char*>(nul) - line.ptr) : line.len;
}

// The boundary holds no NUL, so a byte match also means the text reaches
// that far.
int IsBoundaryLine(TextView line, const char* boundary, size_t boundaryLen) {
    return line.len >= boundaryLen && memcmp(line.ptr, boundary, boundaryLen) == 0;
}

int IsBlankLine(TextView line) {
    if (line.len <= 2) return 1;
    return memchr(line.ptr, '\0', 3) != nullptr;
}
