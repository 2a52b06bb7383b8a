// The attachment file: MIME header lines and the file uuencoded or in Base64.
#pragma once

#include <cstdio>

enum { ATTACH_UUENCODE = 0, ATTACH_BASE64 = 1 };

// Results of EncodeAttachment.
enum {
    ATTACHMENT_COMPLETE = 0,
    ATTACHMENT_NOT_WRITABLE = 1900,       // the attachment file cannot be created
    ATTACHMENT_SOURCE_UNREADABLE = 1901,  // the stored file cannot be opened
    ATTACHMENT_WRITE_FAILED = 1902,       // writing the attachment failed: it is incomplete
    ATTACHMENT_READ_FAILED = 1905,        // reading the stored file failed
};

// Writes the attachment file for sourcePath: the MIME header lines, then
// the file uuencoded (ATTACH_UUENCODE) or in Base64 (ATTACH_BASE64). The
// attachment file is created anew: an existing file or link at
// attachmentPath is never followed, emptied or replaced
// (ATTACHMENT_NOT_WRITABLE). One of the ATTACHMENT_ results.
int EncodeAttachment(const char* sourcePath, const char* attachmentPath, int encoding);

// The same into out, a new file open for writing in text mode, which
// stays open, flushed: ATTACHMENT_COMPLETE, ATTACHMENT_SOURCE_UNREADABLE
// (out is left empty), ATTACHMENT_WRITE_FAILED or ATTACHMENT_READ_FAILED.
int WriteAttachment(const char* sourcePath, FILE* out, int encoding);
