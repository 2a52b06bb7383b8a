#include "server/redirect.h"

#include <cstdlib>
#include <cstring>

#include "records.h"
#include "server/output.h"
#include "text.h"

// The longest value a variable stands for is the scanner's verdict (136);
// doubled, its backslashes take twice that, and %20 three times the result.
#define LONGEST_VALUE (sizeof(UploadState{}.ScanVerdict) - 1)
#define DOUBLED_VALUE_SIZE (2 * LONGEST_VALUE + 1)
#define ENCODED_VALUE_SIZE (3 * (DOUBLED_VALUE_SIZE - 1) + 1)

// The process-wide pair table; filled and read by BuildRedirectQuery only.
static QueryPair gQueryPairs[QUERY_PAIR_LIMIT];
static int gQueryPairCount;

// The unit of a space: %20; every other byte stands for itself.
static size_t SpaceUnit(unsigned char c, char* unit) {
    if (c != ' ') {
        unit[0] = static_cast<char>(c);
        return 1;
    }
    memcpy(unit, "%20", 3);
    return 3;
}

int EncodeSpaces(const char* text, char* out, size_t size) {
    TextAccum acc;
    TextAccumStart(&acc, out, size);
    TextAccumAppendMapped(&acc, text, strcspn(text, "\r\n"), SpaceUnit);
    return !acc.cut;
}

// The unit of a byte in a query value: %XX for one that would end or split
// the value (& = # +), start an escape (%), or is a control byte, a space
// or a byte outside ASCII; the byte itself otherwise.
static size_t QueryUnit(unsigned char c, char* unit) {
    static const char kHex[] = "0123456789ABCDEF";
    if (c > 0x20 && c < 0x7F && c != '%' && c != '&' && c != '=' && c != '#' && c != '+') {
        unit[0] = static_cast<char>(c);
        return 1;
    }
    unit[0] = '%';
    unit[1] = kHex[c >> 4];
    unit[2] = kHex[c & 15];
    return 3;
}

int AppendQueryEncoded(TextAccum* acc, const char* text, size_t len) {
    return TextAccumAppendMapped(acc, text, len, QueryUnit) == len;
}

int EncodeQueryValue(const char* text, char* out, size_t size) {
    TextAccum acc;
    TextAccumStart(&acc, out, size);
    AppendQueryEncoded(&acc, text, strlen(text));
    return !acc.cut;
}

// After a text was cut at its capacity: drops a "%" or "%X" left at its end
// by the cut, so that no escape ends half written.
static void DropCutEscape(TextAccum* acc) {
    if (acc->len >= 1 && acc->text[acc->len - 1] == '%') TextAccumTruncate(acc, acc->len - 1);
    else if (acc->len >= 2 && acc->text[acc->len - 2] == '%') TextAccumTruncate(acc, acc->len - 2);
}

// Appends n bytes of text to a query text; a cut never leaves half an
// escape, and a text once cut takes nothing more, so that no later piece
// fills the room the cut left.
static void AppendQueryPiece(TextAccum* acc, const char* text, size_t n) {
    if (acc->cut) return;
    if (!TextAccumAppend(acc, text, n)) DropCutEscape(acc);
}

// Copies n bytes of text into out (size bytes) as AppendQueryPiece appends them.
static void CopyQueryPiece(char* out, size_t size, const char* text, size_t n) {
    TextAccum acc;
    TextAccumStart(&acc, out, size);
    AppendQueryPiece(&acc, text, n);
}

// The unit of a backslash: two of them; every other byte stands for itself.
static size_t BackslashUnit(unsigned char c, char* unit) {
    unit[0] = static_cast<char>(c);
    if (c != '\\') return 1;
    unit[1] = '\\';
    return 2;
}

int DoubleBackslashes(const char* text, char* out, size_t size) {
    TextAccum acc;
    TextAccumStart(&acc, out, size);
    TextAccumAppendMapped(&acc, text, strlen(text), BackslashUnit);
    return !acc.cut;
}

// A byte of a variable name as names are compared: ASCII letters without
// regard to case, and "-" as "_", since a header is named HTTP_X_API_KEY by
// its CGI name and HEADER_X-Api-Key by its raw one.
static unsigned char FoldNameByte(char c) { return c == '-' ? '_' : TextFoldAscii(c); }

// 1 when name holds word, compared as FoldNameByte compares bytes.
static int HoldsNoCase(const char* name, const char* word) {
    size_t n = strlen(word);
    for (const char* p = name; *p; ++p) {
        size_t i = 0;
        while (i < n && FoldNameByte(p[i]) == FoldNameByte(word[i])) ++i;
        if (i == n) return 1;
    }
    return 0;
}

// The words of the names of the headers and variables that commonly carry
// credentials: cookies, authorization (Proxy-Authorization included),
// bearer and API tokens and keys, secrets, passwords (AUTH_PASSWORD of a
// Basic login), session identifiers and anti-forgery tokens.
static const char* const kCredentialWords[] = {
    "COOKIE", "AUTHORIZATION", "TOKEN", "API_KEY", "APIKEY", "SECRET", "PASSWORD", "SESSION", "CSRF", "XSRF",
};

// 1 for a variable that carries the visitor's credentials or the server's
// secrets, which a redirect must never copy to another site: a name that
// holds one of kCredentialWords (HTTP_COOKIE, HTTP_PROXY_AUTHORIZATION,
// HTTP_X_AUTH_TOKEN, HEADER_X-Api-Key, UNICODE_HTTP_COOKIE, ...) and every
// request header at once (ALL_HTTP, ALL_RAW). Names compare as the server
// compares them, without regard to case.
static int IsCredentialVariable(const char* name) {
    size_t n = strlen(name);
    for (const char* word : kCredentialWords) {
        if (HoldsNoCase(name, word)) return 1;
    }
    return (n >= 8 && TextEqualsNoCase(name + n - 8, "ALL_HTTP")) ||
           (n >= 7 && TextEqualsNoCase(name + n - 7, "ALL_RAW"));
}

// A !BRM_ variable: its name, the value it stands for, and whether a
// script URL writes that value's spaces as %20 (after its backslashes are
// doubled).
struct UploadVariable {
    const char* name;
    const char* value;
    int encodeSpaces;
};

#define UPLOAD_VARIABLE_COUNT 9

struct UploadVariables {
    UploadVariable rows[UPLOAD_VARIABLE_COUNT];
};

// The !BRM_ variables of an upload and gSettings, status the text of
// !BRM_UPLOAD_STATUS (NULL: empty): the one list that the query and the
// script URL read. In the order a script URL is expanded, since each step
// there searches the text the steps before it left.
static UploadVariables ListUploadVariables(const char* status, const UploadState* upload) {
    return {{
        {"!BRM_LOCAL_FILENAME", upload->TargetPath, 1},
        {"!BRM_TARGET_DIRECTORY", gSettings.TargetDir, 1},
        {"!BRM_REMOTE_FILENAME", upload->RemoteFileName, 1},
        {"!BRM_LOG_FILENAME", gSettings.LogFile, 1},
        {"!BRM_UPLOAD_STATUS", status ? status : "", 0},
        {"!BRM_UPLOAD_ID", upload->UploadId, 0},
        {"!BRM_LOCAL_FILESIZE", upload->LocalFileSize, 0},
        {"!BRM_SCAN_VERDICT", upload->ScanVerdict, 1},
        {"!BRM_SHA256", upload->Sha256, 0},
    }};
}

// The filled-in text as a query value into value (QUERY_VALUE_SIZE bytes):
// up to its first CR or LF, as the line a name was read from ends there,
// the rest query-encoded.
static void FillQueryValue(const char* text, char* value) {
    TextAccum acc;
    TextAccumStart(&acc, value, QUERY_VALUE_SIZE);
    AppendQueryEncoded(&acc, text, strcspn(text, "\r\n"));
}

// Fills value (QUERY_VALUE_SIZE bytes) for the query value raw, cut to 8191
// characters. A value filled in ends at its line end and is query-encoded,
// so that the result page decodes exactly its bytes; a value written in
// the query string stays as written. A !BRM_ variable's name (vars) is
// recognised in any case.
static void ResolveQueryValue(EXTENSION_CONTROL_BLOCK* ecb, const char* raw, const UploadVariables* vars, char* value) {
    char variable[SERVER_VARIABLE_SIZE];
    DWORD size = SERVER_VARIABLE_SIZE;
    const char* found;

    for (const UploadVariable& v : vars->rows) {
        if (TextEqualsNoCase(raw, v.name)) {
            FillQueryValue(v.value, value);
            return;
        }
    }
    if (raw[0] != '!') {
        CopyQueryPiece(value, QUERY_VALUE_SIZE, raw, strlen(raw));
    } else if (IsCredentialVariable(raw + 1)) {
        value[0] = '\0';
    } else if (ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(raw + 1), variable, &size)) {
        variable[SERVER_VARIABLE_SIZE - 1] = '\0';
        FillQueryValue(variable, value);
    } else {
        found = getenv(raw + 1);
        FillQueryValue(found ? found : UNAVAILABLE_TEXT, value);
    }
}

int BuildRedirectQuery(EXTENSION_CONTROL_BLOCK* ecb, const char* queryString, const char* status,
                       const UploadState* upload, char* out, size_t size) {
    char raw[QUERY_VALUE_SIZE];
    const char* pair = queryString;
    TextAccum query;

    if (queryString == nullptr || queryString[0] == '\0') return 0;
    const UploadVariables vars = ListUploadVariables(status, upload);
    gQueryPairCount = 0;
    while (pair != nullptr) {
        TextView name, rawValue;
        pair = TextSplitQueryPair(pair, &name, &rawValue);
        if (name.len > 0 && gQueryPairCount < QUERY_PAIR_LIMIT) {
            QueryPair* entry = &gQueryPairs[gQueryPairCount++];
            CopyQueryPiece(entry->name, sizeof entry->name, name.ptr, name.len);
            CopyQueryPiece(raw, sizeof raw, rawValue.ptr, rawValue.len);
            ResolveQueryValue(ecb, raw, &vars, entry->value);
        }
    }

    TextAccumStart(&query, out, size);
    for (int i = 0; i < gQueryPairCount; i++) {
        if (i > 0) AppendQueryPiece(&query, TEXT_LIT("&"));
        AppendQueryPiece(&query, gQueryPairs[i].name, strlen(gQueryPairs[i].name));
        AppendQueryPiece(&query, TEXT_LIT("="));
        AppendQueryPiece(&query, gQueryPairs[i].value, strlen(gQueryPairs[i].value));
    }
    return 1;
}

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

// Each step searches the text the steps before it left, values they put in included.
int ExpandScriptUrl(const char* url, const char* status, const UploadState* upload, char* out, size_t size) {
    const UploadVariables vars = ListUploadVariables(status, upload);
    char doubled[DOUBLED_VALUE_SIZE];
    char encoded[ENCODED_VALUE_SIZE];
    int valuesWhole = 1;
    TextAccum text;

    TextAccumStart(&text, out, size);
    TextAccumAppendText(&text, url);
    if (size == 0 || strchr(out, '!') == nullptr) return !text.cut;
    for (const UploadVariable& v : vars.rows) {
        const char* found = strstr(out, v.name);
        const char* value = doubled;
        if (found == nullptr) continue;
        valuesWhole &= DoubleBackslashes(v.value, doubled, sizeof doubled);
        if (v.encodeSpaces) {
            valuesWhole &= EncodeSpaces(doubled, encoded, sizeof encoded);
            value = encoded;
        }
        TextAccumSplice(&text, static_cast<size_t>(found - out), strlen(v.name), value, strlen(value));
    }
    return valuesWhole && !text.cut;
}

void ReportUploadStatus(EXTENSION_CONTROL_BLOCK* ecb, const char* status) {
    TextCopy(ecb->lpszLogData, sizeof ecb->lpszLogData, status);
}
