// The redirect answer with its query variables.
#pragma once

#include <cstddef>

#include "isapi.h"
#include "records.h"
#include "text.h"

#define REDIRECT_QUERY_SIZE 16384  // 16383 characters and the terminating zero
#define QUERY_PAIR_LIMIT 100       // entries of the pair table
#define QUERY_NAME_SIZE 128        // 127 characters of a pair's name
#define QUERY_VALUE_SIZE 8192      // 8191 characters of a pair's value
#define SCRIPT_URL_SIZE 16384      // 16383: the capacity of the redirection URL settings

// One entry of the pair table that BuildRedirectQuery fills.
struct QueryPair {
    char name[QUERY_NAME_SIZE];
    char value[QUERY_VALUE_SIZE];
};

// Turns the request's query string into the redirect's query text in out
// (size bytes, REDIRECT_QUERY_SIZE for the whole of it), the !BRM_
// variables filled in from upload and gSettings. Returns 1 when there is a
// query text (maybe empty), 0 for none (an absent or empty query string).
// A value filled in (a !BRM_ variable, a server or environment variable)
// ends before its first CR or LF and is query-encoded (AppendQueryEncoded);
// a variable whose name holds a credential word gives an empty value;
// names and other values stay as written. Beyond the capacities texts are
// cut, never inside an escape: a name to 127 characters, a value to 8191
// (as written, before the rules are applied, and again as filled in), the
// joined text to size - 1 and nothing after its cut; pairs after the
// 100th entry are left out.
int BuildRedirectQuery(EXTENSION_CONTROL_BLOCK* ecb, const char* queryString, const char* status,
                       const UploadState* upload, char* out, size_t size);

// Hands the upload's status to the server for its own log and counters, as
// the interface offers it: in lpszLogData, cut to its 79 characters.
void ReportUploadStatus(EXTENSION_CONTROL_BLOCK* ecb, const char* status);

// Composes the final URL and asks the server to redirect the browser to it.
// queryText NULL means none; formFields NULL means empty.
void SendRedirect(EXTENSION_CONTROL_BLOCK* ecb, const char* url, const char* formFields, const char* queryText);

// Replaces the first occurrence of each !BRM_ token of url with its value
// from upload and gSettings; result in out
// (size bytes, SCRIPT_URL_SIZE for a redirection URL). A replacement that
// would take the text past size - 1 characters is made and the text cut
// there; later steps search the cut text. Returns 1 when nothing was cut,
// 0 otherwise.
int ExpandScriptUrl(const char* url, const char* status, const UploadState* upload, char* out, size_t size);

// The text up to the first CR or LF, each space as %20. out needs room for
// three times the input plus one; otherwise the result ends before the first
// byte or %20 that does not fit whole and 0 is returned, else 1.
int EncodeSpaces(const char* text, char* out, size_t size);

// Appends len bytes of text to acc as a query value: each byte that would
// change what a query means (% & # + =), every control byte, space and byte
// outside ASCII written as %XX (so a space as %20), every other byte as it
// is. A standard URL decoder gives the bytes back exactly. Stops before the
// first byte or escape that does not fit whole and returns 0, else 1.
int AppendQueryEncoded(TextAccum* acc, const char* text, size_t len);

// The whole of text as a query value into out (AppendQueryEncoded).
int EncodeQueryValue(const char* text, char* out, size_t size);

// Each backslash doubled. out needs room for twice the input plus one;
// otherwise the result ends before the first unit that does not fit whole
// and 0 is returned, else 1.
int DoubleBackslashes(const char* text, char* out, size_t size);
