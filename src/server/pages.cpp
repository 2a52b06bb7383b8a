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
#define OS_NUMBERS_SIZE 96        // "MAJ:%d MIN:%d BLD:%d PID:%d CSD:" with four "-2147483648"

// Writes the page lines that open the about and the dump page, up to the page's title.
static void WritePageOpening(EXTENSION_CONTROL_BLOCK* ecb, const char* titleLine, const char* nameLine) {
    WriteText(ecb, "<HTML>\n");
    WriteText(ecb, "<HEAD>\n");
    WriteText(ecb, titleLine);
    WriteText(ecb, "</HEAD>\n");
    WriteText(ecb, "<BODY>\n");
    WriteText(ecb, "<TABLE BORDER=1 CELLPADDING=4 WIDTH=99%>\n");
    WriteText(ecb, "<TR>\n");
    WriteText(ecb, "<TD BGCOLOR=\"#FFFFC0\">\n");
    WriteText(ecb, "<FONT SIZE=+3>Brimly Extension</FONT><BR>\n");
    WriteText(ecb, nameLine);
    WriteText(ecb, "<P>\n");
    WriteText(ecb, "<UL>\n");
}

// Writes the page lines that close the about and the dump page's table.
static void WritePageClosing(EXTENSION_CONTROL_BLOCK* ecb) {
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
    info.dwOSVersionInfoSize = OS_VERSION_INFO_SIZE;
    if (!GetVersionExA(&info)) return;
    info.szCSDVersion[sizeof info.szCSDVersion - 1] = '\0';
    TextFormat(numbers, sizeof numbers, "<LI>Operating System: MAJ:%d MIN:%d BLD:%d PID:%d CSD:",
               static_cast<int>(info.dwMajorVersion), static_cast<int>(info.dwMinorVersion),
               static_cast<int>(info.dwBuildNumber), static_cast<int>(info.dwPlatformId));
    WriteValueLine(ecb, numbers, info.szCSDVersion, "<BR>\n");
}

// Sends the about page: product, interface version and the server's software.
void SendAboutPage(EXTENSION_CONTROL_BLOCK* ecb) {
    char software[SERVER_VARIABLE_SIZE];
    char protocol[SERVER_VARIABLE_SIZE];
    char line[PAGE_LINE_SIZE];

    ReadServerVariable(ecb, "SERVER_SOFTWARE", software, sizeof software);
    ReadServerVariable(ecb, "SERVER_PROTOCOL", protocol, sizeof protocol);
    SendHtmlHeader(ecb);
    WritePageOpening(ecb, " <TITLE>Brimly Extension - About -</TITLE>\n",
                     "<FONT SIZE=+1 COLOR=\"#FF0000\">About Page</FONT><P>\n");
    WriteText(ecb, "<FONT SIZE=+1>\n");
    TextFormat(line, sizeof line, "%s %s", BRIMLY_PRODUCT, BRIMLY_VERSION_TEXT);
    WriteText(ecb, line);
    WriteText(ecb, "<BR>\n");
    TextFormat(line, sizeof line, "Compliant with MS-ISAPI Spec V.%d.%d<BR>\n", HSE_VERSION_MAJOR, HSE_VERSION_MINOR);
    WriteText(ecb, line);
    WriteText(ecb, "</FONT>\n<P>\n");
    WriteText(ecb, "</UL>\n");
    WriteText(ecb, "<UL>\n");
    WriteText(ecb, "<U><B>Environment:</B></U><P>\n");
    WriteText(ecb, "<UL><FONT SIZE=-1>\n");
    WriteValueLine(ecb, "<LI>Server Software: ", software, "<BR>\n");
    WriteValueLine(ecb, "<LI>Server Protocol: ", protocol, "<BR>\n");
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

// Sends the dump page: where the INI file is, the settings in force and the environment.
void SendDumpPage(EXTENSION_CONTROL_BLOCK* ecb) {
    char software[SERVER_VARIABLE_SIZE];
    char protocol[SERVER_VARIABLE_SIZE];
    char userAgent[SERVER_VARIABLE_SIZE];
    char scriptName[SERVER_VARIABLE_SIZE];
    FILE* ini;

    ReadServerVariable(ecb, "SERVER_SOFTWARE", software, sizeof software);
    ReadServerVariable(ecb, "SERVER_PROTOCOL", protocol, sizeof protocol);
    ReadServerVariable(ecb, "HTTP_USER_AGENT", userAgent, sizeof userAgent);
    ReadServerVariable(ecb, "SCRIPT_NAME", scriptName, sizeof scriptName);
    SendHtmlHeader(ecb);
    WritePageOpening(ecb, " <TITLE>Brimly Extension - Dump Page -</TITLE>\n",
                     "<FONT SIZE=+1 COLOR=\"#FF0000\">Dump Page</FONT><P>\n");
    WriteText(ecb, "<U><B>Localization:</B></U><P>");
    WriteText(ecb, "<UL><FONT SIZE=-1>\n");
    WriteValueLine(ecb, "<LI>Windows Home Directory: ", gSettings.WindowsDir, "<BR>\n");
    WriteValueLine(ecb, "<LI>Brimly Initialization File: ", gSettings.InitFilePath, "<BR>\n");
    ini = FileOpen(gSettings.InitFilePath, "r");
    if (ini != nullptr) {
        WriteText(ecb, "<LI>---> OK: Ini file reached!<P>");
    } else {
        WriteText(ecb, "<LI>---> ERROR: Cannot read (access) the ini file!<P>");
    }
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
    WriteValueLine(ecb, "<LI>Maximum Files per Upload: ", gSettings.MaxFiles, "<BR>\n");
    WriteText(ecb, "</FONT></UL>\n");
    WriteText(ecb, "<P>\n");
    WriteText(ecb, "<U><B>Environment:</B></U><P>\n");
    WriteText(ecb, "<UL><FONT SIZE=-1>\n");
    WriteValueLine(ecb, "<LI>Client Software: ", userAgent, "<BR>\n");
    WriteValueLine(ecb, "<LI>Server Software: ", software, "<BR>\n");
    WriteValueLine(ecb, "<LI>Server Protocol: ", protocol, "<BR>\n");
    WriteOperatingSystemLine(ecb);
    WriteText(ecb, "</FONT></UL>\n");
    WriteText(ecb, "</UL>\n");
    WriteText(ecb, "<PRE>\n\n");
    WriteText(ecb, "</PRE>\n");
    WriteText(ecb, "<P>\n");
    WriteText(ecb, "<FONT SIZE=-1>\n<P>\n");
    WriteProductFooter(ecb, scriptName);
    WriteText(ecb, "<BR>\n");
    WriteText(ecb, "</FONT>\n<P>\n");
    WritePageClosing(ecb);
    ecb->dwHttpStatusCode = 200;
}
