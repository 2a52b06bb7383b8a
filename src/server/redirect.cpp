#include "server/redirect.h"

#include <cstdlib>
#include <cstring>

#include "records.h"
#include "server/output.h"
#include "text.h"

#define DOUBLED_VALUE_SIZE 256  // 255: twice the 127 characters of the longest source, and its zero
#define ENCODED_VALUE_SIZE 768  // 765: three times the doubled value, and its zero

// The process-wide pair table; filled and read by BuildRedirectQuery only.
static QueryPair gQueryPairs[QUERY_PAIR_LIMIT];
static int gQueryPairCount;

// Appends n bytes of src to out at *used when they fit whole below size; 1 when appended.
static int AppendWhole(char* out, size_t size, size_t* used, const char* src, size_t n) {
    if (*used + n >= size) return 0;
    memcpy(out + *used, src, n);
    *used += n;
    out[*used] = '\0';
    return 1;
}

// Writes each byte of text before its first CR or LF, a space as %20, into out.
int EncodeSpaces(const char* text, char* out, size_t size) {
    size_t used = 0;
    if (size == 0) return 0;
    out[0] = '\0';
    for (const char* p = text; *p && *p != '\r' && *p != '\n'; ++p) {
        int fit = *p == ' ' ? AppendWhole(out, size, &used, TEXT_LIT("%20")) : AppendWhole(out, size, &used, p, 1);
        if (!fit) return 0;
    }
    return 1;
}

// 1 for a byte that a query value carries only percent-encoded: one that
// would end or split the value (& = # +), start an escape (%), or is a
// control byte, a space or a byte outside ASCII.
static int NeedsQueryEscape(unsigned char c) {
    return c <= 0x20 || c >= 0x7F || c == '%' || c == '&' || c == '=' || c == '#' || c == '+';
}

// Appends len bytes of text to the text in out, each byte that needs it as
// %XX (a space as %20), stopping before the first unit that does not fit.
int AppendQueryEncoded(char* out, size_t size, const char* text, size_t len) {
    static const char kHex[] = "0123456789ABCDEF";
    if (size == 0) return len == 0;
    size_t used = strnlen(out, size - 1);
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        char escape[3] = {'%', kHex[c >> 4], kHex[c & 15]};
        int fit = NeedsQueryEscape(c) ? AppendWhole(out, size, &used, escape, 3)
                                      : AppendWhole(out, size, &used, text + i, 1);
        if (!fit) return 0;
    }
    return 1;
}

// Writes text into out as a query value (AppendQueryEncoded).
int EncodeQueryValue(const char* text, char* out, size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    return AppendQueryEncoded(out, size, text, strlen(text));
}

// After a text was cut at its capacity: drops a "%" or "%X" left at its end
// by the cut, so that no escape ends half written.
static void DropCutEscape(char* text) {
    size_t n = strlen(text);
    if (n >= 1 && text[n - 1] == '%') text[n - 1] = '\0';
    else if (n >= 2 && text[n - 2] == '%') text[n - 2] = '\0';
}

// Writes text into out with each backslash doubled.
int DoubleBackslashes(const char* text, char* out, size_t size) {
    size_t used = 0;
    if (size == 0) return 0;
    out[0] = '\0';
    for (const char* p = text; *p; ++p) {
        int fit = *p == '\\' ? AppendWhole(out, size, &used, TEXT_LIT("\\\\")) : AppendWhole(out, size, &used, p, 1);
        if (!fit) return 0;
    }
    return 1;
}

// 1 when text holds word, ignoring the case of the ASCII letters.
static int HoldsNoCase(const char* text, const char* word) {
    size_t n = strlen(word);
    for (const char* p = text; *p; ++p) {
        size_t i = 0;
        while (i < n && TextFoldAscii(p[i]) == TextFoldAscii(word[i])) ++i;
        if (i == n) return 1;
    }
    return 0;
}

// 1 for a variable that carries the visitor's credentials or the server's
// secrets, which a redirect must never copy to another site: the request's
// cookies and authorization headers under any name (HTTP_COOKIE,
// HTTP_PROXY_AUTHORIZATION, HEADER_Cookie, UNICODE_HTTP_COOKIE, ...), every
// request header at once (ALL_HTTP, ALL_RAW) and the password of a Basic
// login (AUTH_PASSWORD). Names compare as the server compares them, without
// regard to case.
static int IsCredentialVariable(const char* name) {
    size_t n = strlen(name);
    return HoldsNoCase(name, "COOKIE") || HoldsNoCase(name, "AUTHORIZATION") || TextEqualsNoCase(name, "AUTH_PASSWORD") ||
           (n >= 8 && TextEqualsNoCase(name + n - 8, "ALL_HTTP")) || (n >= 7 && TextEqualsNoCase(name + n - 7, "ALL_RAW"));
}

// Fills value (QUERY_VALUE_SIZE bytes) for the query value raw, cut to 8191
// characters. A value filled in is query-encoded, so that the result page
// decodes exactly its bytes; a value written in the query string stays as
// written.
static void ResolveQueryValue(EXTENSION_CONTROL_BLOCK* ecb, const char* raw, const char* status,
                              const UploadState* upload, char* value) {
    char variable[SERVER_VARIABLE_SIZE];
    DWORD size = SERVER_VARIABLE_SIZE;
    const char* found;

    if (TextEqualsNoCase(raw, "!BRM_LOCAL_FILENAME")) {
        EncodeQueryValue(upload->TargetPath, value, QUERY_VALUE_SIZE);
    } else if (TextEqualsNoCase(raw, "!BRM_REMOTE_FILENAME")) {
        EncodeQueryValue(upload->RemoteFileName, value, QUERY_VALUE_SIZE);
    } else if (TextEqualsNoCase(raw, "!BRM_TARGET_DIRECTORY")) {
        EncodeQueryValue(gSettings.TargetDir, value, QUERY_VALUE_SIZE);
    } else if (TextEqualsNoCase(raw, "!BRM_LOG_FILENAME")) {
        EncodeQueryValue(gSettings.LogFile, value, QUERY_VALUE_SIZE);
    } else if (TextEqualsNoCase(raw, "!BRM_UPLOAD_STATUS")) {
        EncodeQueryValue(status, value, QUERY_VALUE_SIZE);
    } else if (TextEqualsNoCase(raw, "!BRM_UPLOAD_ID")) {
        EncodeQueryValue(upload->UploadId, value, QUERY_VALUE_SIZE);
    } else if (TextEqualsNoCase(raw, "!BRM_LOCAL_FILESIZE")) {
        EncodeQueryValue(upload->LocalFileSize, value, QUERY_VALUE_SIZE);
    } else if (raw[0] != '!') {
        if (!TextCopy(value, QUERY_VALUE_SIZE, raw)) DropCutEscape(value);
    } else if (IsCredentialVariable(raw + 1)) {
        value[0] = '\0';
    } else if (ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(raw + 1), variable, &size)) {
        variable[SERVER_VARIABLE_SIZE - 1] = '\0';
        EncodeQueryValue(variable, value, QUERY_VALUE_SIZE);
    } else {
        found = getenv(raw + 1);
        EncodeQueryValue(found ? found : UNAVAILABLE_TEXT, value, QUERY_VALUE_SIZE);
    }
}

// Appends text to the joined query text in out; a cut never leaves half an escape.
static void AppendToQuery(char* out, const char* text) {
    if (!TextAppend(out, REDIRECT_QUERY_SIZE, text)) DropCutEscape(out);
}

// Fills the pair table from queryString and joins it into out; 0 when there is no query text.
int BuildRedirectQuery(EXTENSION_CONTROL_BLOCK* ecb, const char* queryString, const char* status,
                       const UploadState* upload, char* out) {
    char raw[QUERY_VALUE_SIZE];
    const char* pair = queryString;

    if (queryString == nullptr || queryString[0] == '\0') return 0;
    if (status == nullptr) status = "";
    gQueryPairCount = 0;
    while (pair != nullptr) {
        TextView name, rawValue;
        pair = TextSplitQueryPair(pair, &name, &rawValue);
        if (name.len > 0 && gQueryPairCount < QUERY_PAIR_LIMIT) {
            QueryPair* entry = &gQueryPairs[gQueryPairCount++];
            if (!TextCopyBytes(entry->name, name.ptr, name.len)) DropCutEscape(entry->name);
            if (!TextCopyBytes(raw, rawValue.ptr, rawValue.len)) DropCutEscape(raw);
            ResolveQueryValue(ecb, raw, status, upload, entry->value);
        }
    }

    out[0] = '\0';
    for (int i = 0; i < gQueryPairCount; i++) {
        if (i > 0) AppendToQuery(out, "&");
        AppendToQuery(out, gQueryPairs[i].name);
        AppendToQuery(out, "=");
        AppendToQuery(out, gQueryPairs[i].value);
    }
    return 1;
}

// Asks the server to redirect to url, with the query text and form fields appended.
void SendRedirect(EXTENSION_CONTROL_BLOCK* ecb, const char* url, const char* formFields, const char* queryText) {
    const char* target = url;
    char* composed = nullptr;
    DWORD length;

    if (formFields == nullptr) formFields = "";
    if (queryText != nullptr && !TextStartsNoCase(url, "javascript:")) {
        size_t size = strlen(url) + strlen(queryText) + strlen(formFields) + 3;  // "?", "&" and the zero
        composed = static_cast<char*>(malloc(size));
        if (composed != nullptr) {
            if (formFields[0] != '\0') {
                TextFormat(composed, size, "%s?%s&%s", url, queryText, formFields);
            } else {
                TextFormat(composed, size, "%s?%s", url, queryText);
            }
            target = composed;
        }
    }
    ecb->dwHttpStatusCode = 200;
    length = static_cast<DWORD>(strlen(target));
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP, const_cast<char*>(target), &length,
                               nullptr);
    free(composed);
}

// Replaces the first occurrence of each of the seven tokens in a copy of url.
int ExpandScriptUrl(const char* url, const char* status, const UploadState* upload, char* out, size_t size) {
    struct ScriptToken {
        const char* token;
        const char* source;
        int encodeSpaces;
    };
    const ScriptToken tokens[] = {
        {"!BRM_LOCAL_FILENAME", upload->TargetPath, 1},  {"!BRM_TARGET_DIRECTORY", gSettings.TargetDir, 1},
        {"!BRM_REMOTE_FILENAME", upload->RemoteFileName, 1}, {"!BRM_LOG_FILENAME", gSettings.LogFile, 1},
        {"!BRM_UPLOAD_STATUS", status ? status : "", 0}, {"!BRM_UPLOAD_ID", upload->UploadId, 0},
        {"!BRM_LOCAL_FILESIZE", upload->LocalFileSize, 0},
    };
    char doubled[DOUBLED_VALUE_SIZE];
    char encoded[ENCODED_VALUE_SIZE];
    int fit = TextCopy(out, size, url);

    if (strchr(out, '!') == nullptr) return fit;
    for (const ScriptToken& t : tokens) {
        char* found = strstr(out, t.token);
        const char* value = doubled;
        size_t tokenLen = strlen(t.token);
        size_t textLen = strlen(out);
        size_t valueLen, tailLen, room, keepValue, keepTail;

        if (found == nullptr) continue;
        if (!DoubleBackslashes(t.source, doubled, sizeof doubled)) fit = 0;
        if (t.encodeSpaces) {
            if (!EncodeSpaces(doubled, encoded, sizeof encoded)) fit = 0;
            value = encoded;
        }
        valueLen = strlen(value);
        // What follows the token, and the room behind the text before it.
        tailLen = textLen - static_cast<size_t>(found - out) - tokenLen;
        room = size - 1 - static_cast<size_t>(found - out);
        keepValue = valueLen < room ? valueLen : room;
        keepTail = tailLen < room - keepValue ? tailLen : room - keepValue;
        if (keepValue < valueLen || keepTail < tailLen) fit = 0;
        memmove(found + keepValue, found + tokenLen, keepTail);
        memcpy(found, value, keepValue);
        found[keepValue + keepTail] = '\0';
    }
    return fit;
}
