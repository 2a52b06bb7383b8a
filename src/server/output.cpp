#include "server/output.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "records.h"
#include "text.h"

#define HTML_ESCAPE_GROWTH 6   // strlen("&quot;"): the longest replacement of one byte
#define ESCAPE_CHUNK_SIZE 768  // fallback pieces when no line buffer can be had
#define NUMBER_LINE_SIZE 96    // the longest numbered line of the error page with "-2147483648"
#define PRODUCT_LINE_SIZE 32   // "Brimly V.1.03" and room to spare

// The entity for a byte that must not reach a page as it is, or NULL.
static const char* HtmlEntityOf(char c) {
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    default: return nullptr;
    }
}

// Appends value HTML-escaped to the text in out (size bytes); 1 when it all fit.
static int AppendEscapedHtml(char* out, size_t size, const char* value) {
    size_t used = strnlen(out, size);
    for (const char* p = value; *p; ++p) {
        const char* entity = HtmlEntityOf(*p);
        size_t n = entity ? strlen(entity) : 1;
        if (used + n >= size) return 0;
        memcpy(out + used, entity ? entity : p, n);
        used += n;
        out[used] = '\0';
    }
    return 1;
}

// Writes value HTML-escaped in several pieces, for when no whole-line buffer is available.
static void WriteEscapedPieces(EXTENSION_CONTROL_BLOCK* ecb, const char* value) {
    char piece[ESCAPE_CHUNK_SIZE];
    size_t used = 0;
    for (const char* p = value; *p; ++p) {
        const char* entity = HtmlEntityOf(*p);
        size_t n = entity ? strlen(entity) : 1;
        if (used + n >= sizeof piece) {
            piece[used] = '\0';
            WriteText(ecb, piece);
            used = 0;
        }
        memcpy(piece + used, entity ? entity : p, n);
        used += n;
    }
    piece[used] = '\0';
    if (used > 0) WriteText(ecb, piece);
}

// Writes the text with one WriteClient call of its length; NULL writes nothing.
void WriteText(EXTENSION_CONTROL_BLOCK* ecb, const char* text) {
    if (text == nullptr) return;
    DWORD count = static_cast<DWORD>(strlen(text));
    ecb->WriteClient(ecb->ConnID, const_cast<char*>(text), &count, 0);
}

// Writes before, the escaped value and after as one line; never cuts the value.
void WriteValueLine(EXTENSION_CONTROL_BLOCK* ecb, const char* before, const char* value, const char* after) {
    size_t beforeLen = strlen(before);
    size_t valueLen = strlen(value);
    size_t afterLen = strlen(after);
    char* line = nullptr;
    if (valueLen < (SIZE_MAX - beforeLen - afterLen - 1) / HTML_ESCAPE_GROWTH) {
        size_t size = beforeLen + valueLen * HTML_ESCAPE_GROWTH + afterLen + 1;
        line = static_cast<char*>(malloc(size));
        if (line != nullptr) {
            line[0] = '\0';
            TextCopy(line, size, before);
            AppendEscapedHtml(line, size, value);
            TextAppend(line, size, after);
            WriteText(ecb, line);
        }
    }
    if (line == nullptr) {
        WriteText(ecb, before);
        WriteEscapedPieces(ecb, value);
        WriteText(ecb, after);
    }
    free(line);
}

// Writes the status line and content type in one call; sets status 200.
void SendHtmlHeader(EXTENSION_CONTROL_BLOCK* ecb) {
    char head[64];  // "HTTP/1.0 200 OK\r\n" and "Content-type: text/html\r\n\r\n": 44 bytes
    TextFormat(head, sizeof head, "%s\r\n", "HTTP/1.0 200 OK");
    TextAppend(head, "Content-type: text/html\r\n\r\n");
    WriteText(ecb, head);
    ecb->dwHttpStatusCode = 200;
}

// Fills out (SERVER_VARIABLE_SIZE bytes) with the variable or "[Unavailable]".
void ReadServerVariable(EXTENSION_CONTROL_BLOCK* ecb, const char* name, char* out) {
    DWORD size = SERVER_VARIABLE_SIZE;
    if (ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name), out, &size)) {
        out[SERVER_VARIABLE_SIZE - 1] = '\0';
    } else {
        TextCopy(out, SERVER_VARIABLE_SIZE, UNAVAILABLE_TEXT);
    }
}

// Writes the product line, linked to the about page when the script name is known.
void WriteProductFooter(EXTENSION_CONTROL_BLOCK* ecb, const char* scriptName) {
    char product[PRODUCT_LINE_SIZE];
    int linked = !TextEqualsNoCase(scriptName, UNAVAILABLE_TEXT);
    if (linked) WriteValueLine(ecb, "<A HREF=\"", scriptName, "/About\">");
    TextFormat(product, sizeof product, "%s %s", BRIMLY_PRODUCT, BRIMLY_VERSION_TEXT);
    WriteText(ecb, product);
    if (linked) WriteText(ecb, "</A> ");
}

// Sends the error page for number and message; sets status 200.
void SendErrorPage(EXTENSION_CONTROL_BLOCK* ecb, const char* message, int number) {
    char scriptName[SERVER_VARIABLE_SIZE];
    char line[NUMBER_LINE_SIZE];

    ReadServerVariable(ecb, "SCRIPT_NAME", scriptName);
    SendHtmlHeader(ecb);
    WriteText(ecb, "<HTML>\n");
    WriteText(ecb, "<HEAD>\n");
    TextFormat(line, sizeof line, "<TITLE>Brimly - Error %d -</TITLE>\n", number);
    WriteText(ecb, line);
    WriteText(ecb, "</HEAD>\n");
    WriteText(ecb, "<BODY>\n");
    WriteText(ecb, "<FONT SIZE=+3>Brimly Extension</FONT><BR>\n");
    TextFormat(line, sizeof line, "<FONT SIZE=+1 COLOR=\"#FF0000\">Error %d</FONT><P>\n", number);
    WriteText(ecb, line);
    WriteText(ecb, "<HR>\n");
    WriteValueLine(ecb, "<UL><LI><FONT SIZE=+1>", message, "</FONT></UL><P>\n");
    WriteText(ecb, "<P>\n");
    WriteText(ecb, "<HR>\n<P>\n");
    WriteText(ecb, "<FONT SIZE=-1>\n<P>\n");
    WriteProductFooter(ecb, scriptName);
    WriteText(ecb, "<BR>\n");
    WriteText(ecb, "</FONT>\n<P>\n");
    WriteText(ecb, "</BODY>\n");
    WriteText(ecb, "</HTML>\n");
    ecb->dwHttpStatusCode = 200;
}
