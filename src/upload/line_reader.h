// A buffered reader of lines over an open file, giving views into its own
// buffer. Shared by the multipart walk and the file part, so that both read
// the spool file through one buffer and one position.
//
// A line is the bytes up to and including the next line feed, or up to the
// end of the file, or maxLen bytes, whichever comes first; a longer line is
// read as several lines. Text tests on a line see it up to its first NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "text.h"

#define LINE_MAX_BYTES 16383  // the longest line: what a 16384-byte line text holds
// Several lines at once, so that a line never needs a second read; large
// enough that the walk over a big body makes few system calls.
#define LINE_READER_SIZE (256 * 1024)

struct LineReader {
    FILE* file;
    char* buffer;        // size bytes
    size_t size;         // LINE_READER_SIZE, or what LineReaderOpenSized was given
    size_t start;        // first byte of buffer not yet given out
    size_t end;          // end of the bytes read into buffer
    int64_t bufferFrom;  // file offset of buffer[0]
    int atEnd;           // the last read reached the end of the file
};

// Sets reader up on file at offset. Returns 1, or 0 when the buffer cannot
// be had (nothing to close then).
int LineReaderOpen(LineReader* reader, FILE* file, int64_t offset);

// The same with a buffer of size bytes (at least the longest line asked
// for and the longest prefix searched for), so that tests can move the
// buffer's edges over small bodies.
int LineReaderOpenSized(LineReader* reader, FILE* file, int64_t offset, size_t size);

// Releases the buffer; the file stays open.
void LineReaderClose(LineReader* reader);

// The file offset of the next line.
int64_t LineReaderTell(const LineReader* reader);

// Makes offset the position of the next line; keeps the buffered bytes when
// offset lies among them.
void LineReaderSeek(LineReader* reader, int64_t offset);

// Gives in *bytes a view of the n bytes of the file at offset when the
// reader holds all of them in its buffer. Returns 1, or 0 when it does not.
int LineReaderBuffered(const LineReader* reader, int64_t offset, size_t n, const char** bytes);

// Gives the next line of at most maxLen bytes (1 to LINE_MAX_BYTES) in *line.
// Returns 1, or 0 at the end of the file.
int ReadLine(LineReader* reader, size_t maxLen, TextView* line);

// Finds the first line from the reader's position on, as ReadLine with
// maxLen gives them, that begins with prefix (prefixLen bytes, 1 to maxLen,
// no line feed among them): the same line that calling ReadLine until
// IsBoundaryLine holds would find, but searched for over the whole buffer,
// a block at a time, instead of line by line, in time linear in the bytes
// walked whatever they hold. Returns 1 with *at set to the line's offset
// and the reader at that line (the next ReadLine gives it); 0 with the
// reader at the end of the file when no line begins with prefix.
int FindLineStartingWith(LineReader* reader, size_t maxLen, const char* prefix, size_t prefixLen, int64_t* at);

// The length of line as a text test sees it: up to its first NUL.
size_t LineTextLength(TextView line);

// 1 when the line, as a text, begins with boundary (boundaryLen bytes, no
// NUL among them); every line is a boundary line for an empty boundary.
int IsBoundaryLine(TextView line, const char* boundary, size_t boundaryLen);

// 1 when the line is at most 2 characters long as a text: the blank line
// that ends a part's headers.
int IsBlankLine(TextView line);
