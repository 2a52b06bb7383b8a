#include "upload/line_reader.h"

#include <cstdlib>
#include <cstring>

// AVX2 for the sieve of the search, where the processor has it: the 64-bit
// x86 build (the 32-bit Windows build keeps the plain sieve).
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define LINE_READER_AVX2 1
#endif

#include "platform/files.h"

int LineReaderOpen(LineReader* reader, FILE* file, int64_t offset) {
    return LineReaderOpenSized(reader, file, offset, LINE_READER_SIZE);
}

int LineReaderOpenSized(LineReader* reader, FILE* file, int64_t offset, size_t size) {
    memset(reader, 0, sizeof *reader);
    reader->buffer = static_cast<char*>(malloc(size));
    if (reader->buffer == nullptr) return 0;
    reader->size = size;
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
    size_t want = reader->size - reader->end;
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

#if defined(LINE_READER_AVX2)
// The sieve of FindEnds over the first places rounded down to 64, 64
// places a step: the index of the first place it lets through, or that
// count when none.
__attribute__((target("avx2"))) static size_t SieveAvx2(const char* from, size_t places, char first, char last,
                                                        size_t span) {
    const __m256i wantFirst = _mm256_set1_epi8(first);
    const __m256i wantLast = _mm256_set1_epi8(last);
    size_t i = 0;
    for (; i + 64 <= places; i += 64) {
        const char* at = from + i;
        __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + span));
        __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32));
        __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32 + span));
        __m256i h0 = _mm256_and_si256(_mm256_cmpeq_epi8(a0, wantFirst), _mm256_cmpeq_epi8(b0, wantLast));
        __m256i h1 = _mm256_and_si256(_mm256_cmpeq_epi8(a1, wantFirst), _mm256_cmpeq_epi8(b1, wantLast));
        __m256i any = _mm256_or_si256(h0, h1);
        if (_mm256_testz_si256(any, any)) continue;
        uint64_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(h0)) |
                        static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(h1))) << 32;
        return i + static_cast<size_t>(__builtin_ctzll(mask));
    }
    return i;
}
#endif

// The first of the places from, from + 1, ... (places of them) whose byte
// is first and whose byte span further on is last; NULL when none is. A
// cheap sieve for the places where a text of span + 1 bytes may begin:
// 32 places a compare where the processor has AVX2, else a memchr for the
// first byte (also for the last places, fewer than 64).
static const char* FindEnds(const char* from, size_t places, char first, char last, size_t span) {
#if defined(LINE_READER_AVX2)
    if (places >= 64 && __builtin_cpu_supports("avx2")) {
        size_t i = SieveAvx2(from, places, first, last, span);
        if (i < places / 64 * 64) return from + i;
        from += i;
        places -= i;
    }
#endif
    while (places > 0) {
        const char* at = static_cast<const char*>(memchr(from, first, places));
        if (at == nullptr) return nullptr;
        if (at[span] == last) return at;
        places -= static_cast<size_t>(at + 1 - from);
        from = at + 1;
    }
    return nullptr;
}

// What the search knows of the lines from the reader's position on: a line
// begins at line, and no line feed lies from line up to clean, so from line
// on ReadLine cuts a line every maxLen bytes up to clean.
struct LineTrack {
    int64_t line;
    int64_t clean;
};

// Moves track up to offset to (at or behind track->clean; the bytes from
// clean to it in the reader's buffer) and returns the offset of the last
// line that begins at or before it: behind the last line feed before it,
// or at the last cut of maxLen bytes into the run without one.
static int64_t LastLineStart(const LineReader* reader, LineTrack* track, int64_t to, size_t maxLen) {
    const char* from = reader->buffer + (track->clean - reader->bufferFrom);
    size_t n = static_cast<size_t>(to - track->clean);
    const char* lf = n > 0 ? static_cast<const char*>(memrchr(from, '\n', n)) : nullptr;
    int64_t run = lf != nullptr ? reader->bufferFrom + (lf + 1 - reader->buffer) : track->line;
    int64_t cut = static_cast<int64_t>(maxLen);
    track->line = run + (to - run) / cut * cut;
    track->clean = to;
    return track->line;
}

// The empty prefix begins the first line, when there is one; a prefix
// longer than maxLen begins none, so the reader goes to the end.
static int FindFirstLine(LineReader* reader, int anyLine, int64_t* at) {
    for (;;) {
        if (anyLine && reader->end > reader->start) {
            *at = LineReaderTell(reader);
            return 1;
        }
        reader->start = reader->end;
        if (reader->atEnd) return 0;
        FillLineReader(reader);
    }
}

// Every line that begins with prefix is a place where the prefix's bytes
// occur, so the search looks over the whole buffer for the places whose
// first and last byte match (FindEnds), and asks of each, in order, whether
// a line begins there before it compares the rest. The line feeds are
// looked at backwards from such a place only as far as the last place
// looked at, so a body costs one pass however its lines fall, and the
// compare stops at a line's end (the prefix holds no line feed), so that
// no body makes the compares cost more than its bytes. Across a refill the
// reader keeps only the last prefixLen - 1 bytes, which may begin the
// prefix; the track remembers the lines before them.
int FindLineStartingWith(LineReader* reader, size_t maxLen, const char* prefix, size_t prefixLen, int64_t* at) {
    if (maxLen == 0 || maxLen > LINE_MAX_BYTES) maxLen = LINE_MAX_BYTES;
    if (prefixLen == 0 || prefixLen > maxLen) return FindFirstLine(reader, prefixLen == 0, at);
    LineTrack track = {LineReaderTell(reader), LineReaderTell(reader)};
    for (;;) {
        size_t next = reader->start;  // the first place not looked at
        while (reader->end - next >= prefixLen) {
            const char* hit = FindEnds(reader->buffer + next, reader->end - next - prefixLen + 1, prefix[0],
                                       prefix[prefixLen - 1], prefixLen - 1);
            if (hit == nullptr) {
                next = reader->end - prefixLen + 1;
                break;
            }
            size_t place = static_cast<size_t>(hit - reader->buffer);
            int64_t offset = reader->bufferFrom + static_cast<int64_t>(place);
            if (LastLineStart(reader, &track, offset, maxLen) == offset && memcmp(hit, prefix, prefixLen) == 0) {
                reader->start = place;
                *at = offset;
                return 1;
            }
            next = place + 1;
        }
        if (reader->atEnd) {
            reader->start = reader->end;
            return 0;
        }
        LastLineStart(reader, &track, reader->bufferFrom + static_cast<int64_t>(next), maxLen);
        reader->start = next;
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
