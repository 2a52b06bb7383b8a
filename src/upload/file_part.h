// Storing one file part as a target file.
#pragma once

#include <cstdio>

#include "isapi.h"
#include "upload/line_reader.h"

// Stores the file part whose headers begin at spool's position: named only
// once it is complete and judged (upload/file_verdict.h). Returns 0 (stored;
// spool positioned behind the data) or the PartResult that refused it:
// PART_EXISTS, PART_CREATE, PART_WRITE, PART_POSITION, PART_NO_BOUNDARY,
// PART_REJECTED, PART_INFECTED, PART_NOT_SCANNED or PART_SCANNER_DOWN. The
// published file's verdict is logged for ecb (NULL: not logged).
int ExtractFilePart(EXTENSION_CONTROL_BLOCK* ecb, FILE* spool, const char* fileName);

// The same, reading the spool through the walk's reader; on 0 the reader's
// next line is the first byte behind the stored data.
int ExtractFilePartFrom(EXTENSION_CONTROL_BLOCK* ecb, LineReader* spool, const char* fileName);

// 1 when RejectExt refuses the file name's extension: the text from its
// last "." on, or for a longer one its "." and first three characters (the
// extension of the short name Windows gives it), occurs anywhere in
// RejectExt, ignoring the case of ASCII letters; a RejectExt of "none", in
// any case, refuses nothing.
int IsExtensionRejected(const char* fileName);
