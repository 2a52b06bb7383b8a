// The redirect answer with its query variables.
#pragma once

#include <cstddef>

#include "isapi.h"

#define REDIRECT_QUERY_SIZE 16384  // 16383 characters and the terminating zero

// Turns the request's query string into the redirect's query text in out
// (REDIRECT_QUERY_SIZE bytes). Returns 1 when there is a query text (maybe
// empty), 0 for none (an absent or empty query string).
int BuildRedirectQuery(EXTENSION_CONTROL_BLOCK* ecb, const char* queryString, const char* status, char* out);

// Composes the final URL and asks the server to redirect the browser to it.
// queryText NULL means none.
void SendRedirect(EXTENSION_CONTROL_BLOCK* ecb, const char* url, const char* formFields, const char* queryText);

// Replaces the first occurrence of each !BRM_ token of url; result in out
// (size bytes, at most 16384).
void ExpandScriptUrl(const char* url, const char* status, char* out, size_t size);

// The text up to the first CR or LF, each space as %20. out must have room
// for three times the input plus one; the result is cut to size otherwise.
void EncodeSpaces(const char* text, char* out, size_t size);

// Each backslash doubled. out must have room for twice the input plus one.
void DoubleBackslashes(const char* text, char* out, size_t size);
