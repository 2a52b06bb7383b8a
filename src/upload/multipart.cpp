#include "upload/multipart.h"

#include <cstdlib>
#include <cstring>

#include "records.h"
#include "server/redirect.h"
#include "settings/settings.h"
#include "text.h"
#include "upload/file_part.h"
#include "upload/line_reader.h"

#define BOUNDARY_MAX_BYTES 509  // 511 of BoundaryPattern less its leading CR LF

enum WalkState { WALK_SCAN, WALK_FIELD_HEADERS, WALK_FIELD_VALUE };

// Texts of the walk, too large for a thread's stack.
struct WalkTexts {
    char fileName[LINE_MAX_BYTES + 1];  // a file name is part of one line
};

// Finds the first occurrence of needle in the text; NULL when absent.
static const char* FindInText(const char* text, size_t len, const char* needle, size_t needleLen) {
    if (needleLen > len) return nullptr;
    return static_cast<const char*>(memmem(text, len, needle, needleLen));
}

// The file-name rule: the text after the first "filename=" and its leading
// double quotes, up to the next double quote or the end of the text.
// Returns 1 with *name set, or 0 when the line holds no file name.
static int FindFileName(const char* text, size_t len, TextView* name) {
    const char* at = FindInText(text, len, TEXT_LIT("filename="));
    if (at == nullptr) return 0;
    const char* p = at + sizeof("filename=") - 1;
    const char* end = text + len;
    while (p < end && *p == '"') ++p;
    if (p == end) return 0;
    const char* quote = static_cast<const char*>(memchr(p, '"', static_cast<size_t>(end - p)));
    name->ptr = p;
    name->len = static_cast<size_t>((quote ? quote : end) - p);
    return 1;
}

// The field-name rule: after the first "name=" and its leading spaces and
// double quotes, up to the next space or double quote or the end.
static int FindFieldName(const char* text, size_t len, TextView* name) {
    const char* at = FindInText(text, len, TEXT_LIT("name="));
    if (at == nullptr) return 0;
    const char* p = at + sizeof("name=") - 1;
    const char* end = text + len;
    while (p < end && (*p == ' ' || *p == '"')) ++p;
    if (p == end) return 0;
    const char* q = p;
    while (q < end && *q != ' ' && *q != '"') ++q;
    name->ptr = p;
    name->len = static_cast<size_t>(q - p);
    return 1;
}

// The number of the len bytes of text before its first CR or LF.
static size_t BeforeLineEnd(const char* text, size_t len) {
    size_t n = 0;
    while (n < len && text[n] != '\r' && text[n] != '\n') ++n;
    return n;
}

// Runs the walk's states over the lines behind the boundary line. A file
// part past MaxFiles ends the walk before it is named or counted, so that
// one request cannot fill the directory; the files before it stay.
static PartResult WalkParts(EXTENSION_CONTROL_BLOCK* ecb, LineReader* spool, WalkTexts* texts, const char* boundary,
                            size_t boundaryLen) {
    WalkState state = WALK_SCAN;
    const uint64_t maxFiles = gSettings.MaxFiles;
    uint64_t files = 0;
    TextView line;
    // FormFields. It ends at the first piece that does not fit whole (an
    // escape is never cut in half), so that it is always the start of the
    // fields' whole text: nothing later fills the room a cut left.
    TextAccum fields;
    TextAccumStart(&fields, gUpload.FormFields, sizeof gUpload.FormFields);
    while (ReadLine(spool, LINE_MAX_BYTES, &line)) {
        size_t textLen = LineTextLength(line);
        TextView name;
        switch (state) {
        case WALK_SCAN:
            if (FindFileName(line.ptr, textLen, &name)) {
                if (maxFiles != 0 && ++files > maxFiles) return PART_TOO_MANY;
                TextCopyBytes(texts->fileName, name.ptr, name.len);
                int result = ExtractFilePartFrom(ecb, spool, texts->fileName);
                if (result != 0) return result;
            } else if (FindFieldName(line.ptr, textLen, &name)) {
                if (fields.len > 0 && !fields.cut) TextAccumAppend(&fields, TEXT_LIT("&"));
                if (!fields.cut) AppendQueryEncoded(&fields, name.ptr, name.len);
                if (!fields.cut) TextAccumAppend(&fields, TEXT_LIT("="));
                state = WALK_FIELD_HEADERS;
            }
            break;
        case WALK_FIELD_HEADERS:
            if (IsBlankLine(line)) state = WALK_FIELD_VALUE;
            break;
        case WALK_FIELD_VALUE:
            if (IsBoundaryLine(line, boundary, boundaryLen)) {
                state = WALK_SCAN;
            } else if (!fields.cut) {
                AppendQueryEncoded(&fields, line.ptr, BeforeLineEnd(line.ptr, textLen));
            }
            break;
        }
    }
    return PART_END;
}

// The reader and the texts are released on the one way out.
PartResult ReadMultipartForm(EXTENSION_CONTROL_BLOCK* ecb, FILE* spool) {
    gUpload.FormFields[0] = '\0';
    LineReader reader;
    int readerOpen = 0;
    PartResult result = PART_NO_MEMORY;
    WalkTexts* texts = static_cast<WalkTexts*>(malloc(sizeof(WalkTexts)));
    if (texts != nullptr) readerOpen = LineReaderOpen(&reader, spool, 0);

    TextView line;
    if (readerOpen) {
        result = PART_NO_FIRST_LINE;
        if (ReadLine(&reader, BOUNDARY_MAX_BYTES, &line)) {
            size_t cut = BeforeLineEnd(line.ptr, LineTextLength(line));
            TextCopy(gUpload.BoundaryPattern, "\r\n");
            TextAppendBytes(gUpload.BoundaryPattern, line.ptr, cut);
            result = WalkParts(ecb, &reader, texts, gUpload.BoundaryPattern + 2, cut);
        }
        LineReaderClose(&reader);
    }
    free(texts);
    return result;
}
