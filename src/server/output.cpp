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

// The unit of a byte on a page: the entity of & < > ", the byte itself
// otherwise.
static size_t HtmlUnit(unsigned char c, char* unit) {
    const char* entity = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : nullptr;
    if (entity == nullptr) {
        unit[0] = static_cast<char>(c);
        return 1;
    }
    size_t n = strlen(entity);
    memcpy(unit, entity, n);
    return n;
}

// Writes value HTML-escaped in several pieces, for when no whole-line buffer is available.
static void WriteEscapedPieces(EXTENSION_CONTROL_BLOCK* ecb, const char* value) {
    char piece[ESCAPE_CHUNK_SIZE];
    TextAccum acc;
    size_t left = strlen(value);
    while (left > 0) {
        TextAccumStart(&acc, piece, sizeof piece);
        size_t taken = TextAccumAppendMapped(&acc, value, left, HtmlUnit);
        WriteText(ecb, piece);
        value += taken;
        left -= taken;
    }
}

void WriteText(EXTENSION_CONTROL_BLOCK* ecb, const char* text) {
    if (text == nullptr) return;
    DWORD count = static_cast<DWORD>(strlen(text));
    ecb->WriteClient(ecb->ConnID, const_cast<char*>(text), &count, 0);
}

// The line is built in memory of its own, large enough for the value's
// every byte escaped, so that it goes out in one call however long it is;
// only when that memory cannot be had is it written in pieces.
void WriteValueLine(EXTENSION_CONTROL_BLOCK* ecb, const char* before, const char* value, const char* after) {
    size_t beforeLen = strlen(before);
    size_t valueLen = strlen(value);
    size_t afterLen = strlen(after);
    char* line = nullptr;
    if (valueLen < (SIZE_MAX - beforeLen - afterLen - 1) / HTML_ESCAPE_GROWTH) {
        size_t size = beforeLen + valueLen * HTML_ESCAPE_GROWTH + afterLen + 1;
        line = static_cast<char*>(malloc(size));
        if (line != nullptr) {
            TextAccum acc;
            TextAccumStart(&acc, line, size);
            TextAccumAppend(&acc, before, beforeLen);
            TextAccumAppendMapped(&acc, value, valueLen, HtmlUnit);
            TextAccumAppend(&acc, after, afterLen);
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

void SendHtmlHeader(EXTENSION_CONTROL_BLOCK* ecb) {
    char head[64];  // "HTTP/1.0 200 OK\r\n" and "Content-type: text/html\r\n\r\n": 44 bytes
    TextFormat(head, sizeof head, "%s\r\n", "HTTP/1.0 200 OK");
    TextAppend(head, "Content-type: text/html\r\n\r\n");
    WriteText(ecb, head);
    ecb->dwHttpStatusCode = 200;
}

void ReadServerVariable(EXTENSION_CONTROL_BLOCK* ecb, const char* name, char* out, size_t size) {
    DWORD asked = static_cast<DWORD>(size);
    if (size > 0 && ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name), out, &asked)) {
        out[size - 1] = '\0';
    } else {
        TextCopy(out, size, UNAVAILABLE_TEXT);
    }
}

void WriteProductFooter(EXTENSION_CONTROL_BLOCK* ecb, const char* scriptName) {
    char product[PRODUCT_LINE_SIZE];
    int linked = !TextEqualsNoCase(scriptName, UNAVAILABLE_TEXT);
    if (linked) WriteValueLine(ecb, "<A HREF=\"", scriptName, "/About\">");
    TextFormat(product, sizeof product, "%s %s", BRIMLY_PRODUCT, BRIMLY_VERSION_TEXT);
    WriteText(ecb, product);
    if (linked) WriteText(ecb, "</A> ");
}

void SendErrorPage(EXTENSION_CONTROL_BLOCK* ecb, const char* message, int number) {
    char scriptName[SERVER_VARIABLE_SIZE];
    char line[NUMBER_LINE_SIZE];

    ReadServerVariable(ecb, "SCRIPT_NAME", scriptName, sizeof scriptName);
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
