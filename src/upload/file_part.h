// Storing one file part as a target file.
#pragma once

#include <cstdio>

// Returns 0 (stored; spool positioned behind the data) or 5, 6, 7, 9, 11, 14.
int ExtractFilePart(FILE* spool, const char* fileName);

// 1 when RejectExt refuses the file name's extension.
int IsExtensionRejected(const char* fileName);
