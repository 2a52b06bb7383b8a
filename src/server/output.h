// Output of HTML pages and reading of server variables.
#pragma once

#include <cstddef>

#include "isapi.h"

#define SERVER_VARIABLE_SIZE 1024  // 1023 characters and the terminating zero
#define UNAVAILABLE_TEXT "[Unavailable]"

// Writes text with one WriteClient call of its length. A NULL text writes nothing.
void WriteText(EXTENSION_CONTROL_BLOCK* ecb, const char* text);

// Writes before, value with & < > " HTML-escaped, and after as one line with
// one WriteText call, however long the value is. A value without those
// characters is written byte for byte.
void WriteValueLine(EXTENSION_CONTROL_BLOCK* ecb, const char* before, const char* value, const char* after);

// Writes "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n" in one call and
// sets dwHttpStatusCode to 200.
void SendHtmlHeader(EXTENSION_CONTROL_BLOCK* ecb);

// Reads a server variable into out (size bytes, SERVER_VARIABLE_SIZE for
// the texts of a page), asking the server with that capacity;
// "[Unavailable]", cut to size - 1, when it cannot supply it.
void ReadServerVariable(EXTENSION_CONTROL_BLOCK* ecb, const char* name, char* out, size_t size);

// Writes the product line ("Brimly V.1.03"), wrapped in a link to
// <scriptName>/About unless scriptName is "[Unavailable]" in any case.
void WriteProductFooter(EXTENSION_CONTROL_BLOCK* ecb, const char* scriptName);

// Sends the HTML error page with its number and message (HTML-escaped),
// linked to the about page when the server tells SCRIPT_NAME; sets
// dwHttpStatusCode to 200.
void SendErrorPage(EXTENSION_CONTROL_BLOCK* ecb, const char* message, int number);
