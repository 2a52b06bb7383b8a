// The attachment file: MIME header lines and the file uuencoded or in Base64.
#pragma once

enum { ATTACH_UUENCODE = 0, ATTACH_BASE64 = 1 };

// 0: complete; 1900: attachment not writable; 1901: source not readable;
// 1902: writing the attachment failed (it is incomplete); 1905: reading the
// source failed.
int EncodeAttachment(const char* sourcePath, const char* attachmentPath, int encoding);
