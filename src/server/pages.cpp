/*
 * Builds the about page and the dump page and sends them line by line. Each page first reads the
 * server's variables into buffers on the stack, then sends the shared opening, its own lines and
 * the shared closing. Every line goes straight to the client, so the order of the calls is the
 * order of the markup, and a list opened in one function may be closed in another. Text from the
 * settings, the server or the client goes through WriteValueLine, which escapes it.
 */
#include "server/pages.h"

#include <cstdio>
#include <cstring>

#include "platform/files.h"
#include "platform/sysinfo.h"
#include "records.h"
#include "server/output.h"
#include "text.h"

#define OS_VERSION_INFO_SIZE 148  // sizeof(OSVERSIONINFOA) of the Windows interface
#define PAGE_LINE_SIZE 128        // the longest numbered line of a page, without text values
// With the label in front, the longest text is 22 + 24 + 4 * 11 = 90 characters, 91 bytes with the
// terminating zero.
#define OS_NUMBERS_SIZE 96        // "MAJ:%d MIN:%d BLD:%d PID:%d CSD:" with four "-2147483648"

// The server's variables that both pages show, read before the page is sent.
struct ServerFacts {
    char software[SERVER_VARIABLE_SIZE];  // SERVER_SOFTWARE
    char protocol[SERVER_VARIABLE_SIZE];  // SERVER_PROTOCOL
};

// A variable the server cannot supply arrives as UNAVAILABLE_TEXT, so both fields hold text that
// can be written without a check.
static void ReadServerFacts(EXTENSION_CONTROL_BLOCK* ecb, ServerFacts* facts) {
    ReadServerVariable(ecb, "SERVER_SOFTWARE", facts->software, sizeof facts->software);
    ReadServerVariable(ecb, "SERVER_PROTOCOL", facts->protocol, sizeof facts->protocol);
}

static void WriteServerFacts(EXTENSION_CONTROL_BLOCK* ecb, const ServerFacts* facts) {
    WriteValueLine(ecb, "<LI>Server Software: ", facts->software, "<BR>\n");
    WriteValueLine(ecb, "<LI>Server Protocol: ", facts->protocol, "<BR>\n");
}

// Sends the head of the answer and the page lines that open the about and
// the dump page, up to the page's title.
static void SendPageOpening(EXTENSION_CONTROL_BLOCK* ecb, const char* titleLine, const char* nameLine) {
    // The header must go out before any markup, as it ends with the blank line that separates head
    // from body.
    SendHtmlHeader(ecb);
    WriteText(ecb, "<HTML>\n");
    WriteText(ecb, "<HEAD>\n");
    // titleLine and nameLine carry markup of their own and are written unescaped, so pass fixed
    // text here.
    WriteText(ecb, titleLine);
    WriteText(ecb, "</HEAD>\n");
    WriteText(ecb, "<BODY>\n");
    WriteText(ecb, "<TABLE BORDER=1 CELLPADDING=4 WIDTH=99%>\n");
    WriteText(ecb, "<TR>\n");
    WriteText(ecb, "<TD BGCOLOR=\"#FFFFC0\">\n");
    WriteText(ecb, "<FONT SIZE=+3>Brimly Extension</FONT><BR>\n");
    WriteText(ecb, nameLine);
    WriteText(ecb, "<P>\n");
    // This list stays open on return; each page closes it itself before it calls WritePageClosing.
    WriteText(ecb, "<UL>\n");
}

// Writes the page lines that close the about and the dump page's table.
static void WritePageClosing(EXTENSION_CONTROL_BLOCK* ecb) {
    // Closes the cell, row and table of SendPageOpening in reverse order, then the page.
    WriteText(ecb, "</TD>\n");
    WriteText(ecb, "</TR>\n");
    WriteText(ecb, "</TABLE>\n");
    WriteText(ecb, "</BODY>\n");
    WriteText(ecb, "</HTML>\n");
}

// Writes the operating system line when the system tells its version; nothing otherwise.
static void WriteOperatingSystemLine(EXTENSION_CONTROL_BLOCK* ecb) {
    OSVERSIONINFOA info;
    char numbers[OS_NUMBERS_SIZE];

    memset(&info, 0, sizeof info);
    // GetVersionExA fails unless the size is set before the call; it tells the system which form
    // of the structure to fill.
    info.dwOSVersionInfoSize = OS_VERSION_INFO_SIZE;
    if (!GetVersionExA(&info)) return;
    // WriteValueLine measures the text with strlen, so the last byte is made zero whatever was
    // filled in.
    info.szCSDVersion[sizeof info.szCSDVersion - 1] = '\0';
    TextFormat(numbers, sizeof numbers,
               "<LI>Operating System: MAJ:%d MIN:%d BLD:%d PID:%d CSD:", static_cast<int>(info.dwMajorVersion),
               static_cast<int>(info.dwMinorVersion), static_cast<int>(info.dwBuildNumber),
               static_cast<int>(info.dwPlatformId));
    WriteValueLine(ecb, numbers, info.szCSDVersion, "<BR>\n");
}

void SendAboutPage(EXTENSION_CONTROL_BLOCK* ecb) {
    ServerFacts server;
    char line[PAGE_LINE_SIZE];

    ReadServerFacts(ecb, &server);
    SendPageOpening(ecb, " <TITLE>Brimly Extension - About -</TITLE>\n",
                    "<FONT SIZE=+1 COLOR=\"#FF0000\">About Page</FONT><P>\n");
    WriteText(ecb, "<FONT SIZE=+1>\n");
    TextFormat(line, sizeof line, "%s %s", BRIMLY_PRODUCT, BRIMLY_VERSION_TEXT);
    WriteText(ecb, line);
    WriteText(ecb, "<BR>\n");
    TextFormat(line, sizeof line, "Compliant with MS-ISAPI Spec V.%d.%d<BR>\n", HSE_VERSION_MAJOR, HSE_VERSION_MINOR);
    WriteText(ecb, line);
    WriteText(ecb, "</FONT>\n<P>\n");
    // Ends the list that SendPageOpening left open; the lists after it are opened and closed here.
    WriteText(ecb, "</UL>\n");
    WriteText(ecb, "<UL>\n");
    WriteText(ecb, "<U><B>Environment:</B></U><P>\n");
    WriteText(ecb, "<UL><FONT SIZE=-1>\n");
    WriteServerFacts(ecb, &server);
    WriteText(ecb, "</FONT></UL>\n");
    WriteText(ecb, "</UL>\n");
    WriteText(ecb, "<UL>\n");
    WriteText(ecb, "</UL>\n");
    WriteText(ecb, "<UL>\n");
    WriteText(ecb, "<FONT SIZE=-1>\n");
    WriteText(ecb, "</FONT>\n");
    WriteText(ecb, "<P>\n");
    WriteText(ecb, "</UL>\n");
    WriteText(ecb, "<P>\n");
    WriteText(ecb, "<PRE>\n\n");
    WriteText(ecb, "</PRE>\n");
    WritePageClosing(ecb);
    ecb->dwHttpStatusCode = 200;
}

void SendDumpPage(EXTENSION_CONTROL_BLOCK* ecb) {
    ServerFacts server;
    char userAgent[SERVER_VARIABLE_SIZE];
    char scriptName[SERVER_VARIABLE_SIZE];
    char maxFiles[21];  // 20: strlen("18446744073709551615")
    FILE* ini;

    ReadServerFacts(ecb, &server);
    ReadServerVariable(ecb, "HTTP_USER_AGENT", userAgent, sizeof userAgent);
    ReadServerVariable(ecb, "SCRIPT_NAME", scriptName, sizeof scriptName);
    SendPageOpening(ecb, " <TITLE>Brimly Extension - Dump Page -</TITLE>\n",
                    "<FONT SIZE=+1 COLOR=\"#FF0000\">Dump Page</FONT><P>\n");
    WriteText(ecb, "<U><B>Localization:</B></U><P>");
    WriteText(ecb, "<UL><FONT SIZE=-1>\n");
    WriteValueLine(ecb, "<LI>Windows Home Directory: ", gSettings.WindowsDir, "<BR>\n");
    WriteValueLine(ecb, "<LI>Brimly Initialization File: ", gSettings.InitFilePath, "<BR>\n");
    // Opened just to learn whether it can be read: nothing is read from it, and the page goes on
    // either way.
    ini = FileOpen(gSettings.InitFilePath, "r");
    if (ini != nullptr) {
        WriteText(ecb, "<LI>---> OK: Ini file reached!<P>");
    } else {
        WriteText(ecb, "<LI>---> ERROR: Cannot read (access) the ini file!<P>");
    }
    // Reached on both branches, so FileClose is given a null ini when the open failed.
    FileClose(ini);
    WriteText(ecb, "</FONT></UL>\n");
    WriteText(ecb, "<U><B>Configuration:</B></U><P>\n");
    WriteText(ecb, "<UL><FONT SIZE=-1>\n");
    WriteValueLine(ecb, "<LI>Upload Target Directory: ", gSettings.TargetDir, "<BR>\n");
    WriteValueLine(ecb, "<LI>Brimly Log File Path: ", gSettings.LogFile, "<BR>\n");
    WriteValueLine(ecb, "<LI>Prefix to use: ", gSettings.Prefix, "<BR>\n");
    WriteValueLine(ecb, "<LI>Ok Redirection URL: ", gSettings.Ok, "<BR>\n");
    WriteValueLine(ecb, "<LI>Error Redirection URL: ", gSettings.Error, "<BR>\n");
    WriteValueLine(ecb, "<LI>Access Violation Redirection URL: ", gSettings.Violation, "<BR>\n");
    // WriteValueLine takes text, so the number is formatted first; the cast makes it match %llu
    // whatever the width of MaxFiles.
    TextFormat(maxFiles, sizeof maxFiles, "%llu", static_cast<unsigned long long>(gSettings.MaxFiles));
    WriteValueLine(ecb, "<LI>Maximum Files per Upload: ", maxFiles, "<BR>\n");
    WriteValueLine(ecb, "<LI>Scanner's Verdict: ", gSettings.ScanVerdict, "<BR>\n");
    WriteValueLine(ecb, "<LI>Scan Deadline (ms): ", gSettings.ScanDeadlineMs, "<BR>\n");
    WriteValueLine(ecb, "<LI>Largest File Scanned (bytes): ", gSettings.ScanMaxBytes, "<BR>\n");
    WriteValueLine(ecb, "<LI>File Not Scanned: ", gSettings.ScanUnavailable, "<BR>\n");
    // Empty when the one configured (or the default) lies inside TargetDir.
    WriteValueLine(ecb, "<LI>Quarantine Directory: ",
                   gSettings.QuarantineDir[0] != '\0' ? gSettings.QuarantineDir : "none outside TargetDir", "<BR>\n");
    WriteValueLine(ecb, "<LI>File Digest: ", gSettings.Digest, "<BR>\n");
    WriteText(ecb, "</FONT></UL>\n");
    WriteText(ecb, "<P>\n");
    WriteText(ecb, "<U><B>Environment:</B></U><P>\n");
    WriteText(ecb, "<UL><FONT SIZE=-1>\n");
    // This text is the client's own choice and may hold markup characters, which WriteValueLine
    // turns into entities.
    WriteValueLine(ecb, "<LI>Client Software: ", userAgent, "<BR>\n");
    WriteServerFacts(ecb, &server);
    // Adds no line when the version cannot be had, so the list may end with the protocol.
    WriteOperatingSystemLine(ecb);
    WriteText(ecb, "</FONT></UL>\n");
    // Ends the list from SendPageOpening; the lists above were nested in it.
    WriteText(ecb, "</UL>\n");
    WriteText(ecb, "<PRE>\n\n");
    WriteText(ecb, "</PRE>\n");
    WriteText(ecb, "<P>\n");
    WriteText(ecb, "<FONT SIZE=-1>\n<P>\n");
    // scriptName becomes the link to the about page, /cgi/b.dll giving /cgi/b.dll/About; when it
    // is UNAVAILABLE_TEXT, the product line has no link.
    WriteProductFooter(ecb, scriptName);
    WriteText(ecb, "<BR>\n");
    WriteText(ecb, "</FONT>\n<P>\n");
    WritePageClosing(ecb);
    ecb->dwHttpStatusCode = 200;
}
