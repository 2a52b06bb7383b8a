// Where a boundary line is, found the way the whole-buffer search replaces:
// reading line by line until IsBoundaryLine holds. The line reader's test
// and its fuzzer hold FindLineStartingWith to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text.h"
#include "upload/line_reader.h"

struct LineFound {
    int found;
    int64_t at;
    int64_t after;  // the reader's position once the found line is read (the end when none)
    bool operator==(const LineFound& o) const { return found == o.found && at == o.at && after == o.after; }
};

// Reads reader's lines (maxLen bytes at most) until one begins with prefix;
// the reader is the caller's, opened and closed by it.
inline LineFound FindByReadingLines(LineReader* reader, size_t maxLen, const char* prefix, size_t prefixLen) {
    LineFound out = {0, 0, 0};
    TextView line;
    while (ReadLine(reader, maxLen, &line)) {
        if (IsBoundaryLine(line, prefix, prefixLen)) {
            out.found = 1;
            out.at = LineReaderTell(reader) - static_cast<int64_t>(line.len);
            break;
        }
    }
    out.after = LineReaderTell(reader);
    return out;
}
