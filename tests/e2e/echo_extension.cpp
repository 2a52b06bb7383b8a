// A small extension for testing the host on its own: it answers from what
// the host handed over, so a test sees exactly what an extension sees.
//   /echo       reads the body 4 bytes per ReadClient call and reports
//               cbTotalBytes, cbAvailable, the bytes read and their FNV-1a hash
//   /vars       the server variables named in the query ("A+B+C"), each
//               also asked for with a buffer one byte too small
//   /redirect   redirects to a URL with a CR LF and a header after it
//   /silent     answers nothing
//   /sleep      sleeps the milliseconds given in the query, then answers
//   /hold       creates the file named in the query with ".started" added,
//               then waits (at most 60 s) until the file itself exists:
//               a test knows when the extension runs and says when it ends
//   /env        the process environment variables named in the query ("A+B")
//   /big        an answer of as many bytes as the query says, in 64 KiB writes
//   /instance   this loaded instance: the address of its own globals and how
//               often GetExtensionVersion ran in it; a query names a file
//               that its TerminateExtension then appends one line to
// Every answer is a raw HTTP/1.0 response written with WriteClient.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "isapi.h"

namespace {

// Globals of one loaded instance: a second instance has its own.
int gVersionCalls = 0;
char gTerminateLog[1024];

void Write(EXTENSION_CONTROL_BLOCK* ecb, const std::string& text) {
    DWORD n = static_cast<DWORD>(text.size());
    ecb->WriteClient(ecb->ConnID, const_cast<char*>(text.data()), &n, 0);
}

void Answer(EXTENSION_CONTROL_BLOCK* ecb, const std::string& body) {
    Write(ecb, "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\n" + body);
}

void Echo(EXTENSION_CONTROL_BLOCK* ecb) {
    unsigned long long fnv = 1469598103934665603ULL;
    unsigned long long total = 0;
    for (DWORD i = 0; i < ecb->cbAvailable; ++i) {
        fnv = (fnv ^ ecb->lpbData[i]) * 1099511628211ULL;
        ++total;
    }
    bool failed = false;
    unsigned long long calls = 0;
    while (ecb->cbTotalBytes == 0xFFFFFFFFu || total < ecb->cbTotalBytes) {
        unsigned char buf[4];
        DWORD size = sizeof buf;
        ++calls;
        if (!ecb->ReadClient(ecb->ConnID, buf, &size)) {
            failed = true;
            break;
        }
        if (size == 0) break;
        for (DWORD i = 0; i < size; ++i) fnv = (fnv ^ buf[i]) * 1099511628211ULL;
        total += size;
    }
    char line[256];
    snprintf(line, sizeof line, "total=%u available=%u read=%llu fnv=%016llx failed=%d calls=%llu\n", ecb->cbTotalBytes,
             ecb->cbAvailable, total, fnv, failed ? 1 : 0, calls);
    Answer(ecb, line);
}

void Vars(EXTENSION_CONTROL_BLOCK* ecb) {
    std::string out;
    std::string names = ecb->lpszQueryString;
    size_t start = 0;
    while (start <= names.size()) {
        size_t end = names.find('+', start);
        if (end == std::string::npos) end = names.size();
        std::string name = names.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        char buf[4096];
        DWORD size = sizeof buf;
        BOOL ok = ecb->GetServerVariable(ecb->ConnID, name.data(), buf, &size);
        // Appended piece by piece: GCC 12 at -O3 warns falsely (restrict)
        // on a literal joined to a temporary string.
        out += name;
        out += ok ? "=" : " unknown";
        if (ok) out += buf;
        if (ok) {
            // The same again with one byte too few: FALSE and the size needed.
            DWORD needed = size;
            DWORD small = needed - 1;
            BOOL again = ecb->GetServerVariable(ecb->ConnID, name.data(), buf, &small);
            out += " [small:" + std::string(again ? "TRUE" : "FALSE") + " needs " + std::to_string(small) + " of " +
                   std::to_string(needed) + "]";
        }
        out += "\n";
    }
    out += "method=" + std::string(ecb->lpszMethod) + " pathinfo=" + ecb->lpszPathInfo +
           " query=" + ecb->lpszQueryString + " type=" + ecb->lpszContentType + "\n";
    Answer(ecb, out);
}

void Env(EXTENSION_CONTROL_BLOCK* ecb) {
    std::string out;
    std::string names = std::string(ecb->lpszQueryString) + "+";
    for (size_t start = 0, end; (end = names.find('+', start)) != std::string::npos; start = end + 1) {
        std::string name = names.substr(start, end - start);
        const char* value = getenv(name.c_str());
        // Piece by piece: GCC 12 at -O3 sees a false overlap in the joined form.
        out += name;
        if (value) {
            out += '=';
            out += value;
        } else {
            out += " unset";
        }
        out += '\n';
    }
    Answer(ecb, out);
}

}  // namespace

extern "C" BRIMLY_EXPORT BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* pVer) {
    ++gVersionCalls;
    pVer->dwExtensionVersion = HSE_VERSION;
    strncpy(pVer->lpszExtensionDesc, "Echo test extension", sizeof pVer->lpszExtensionDesc - 1);
    return TRUE;
}

extern "C" BRIMLY_EXPORT DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    std::string path = ecb->lpszPathInfo;
    if (path == "/echo") {
        Echo(ecb);
    } else if (path == "/vars") {
        Vars(ecb);
    } else if (path == "/redirect") {
        static char url[] = "http://example.invalid/ok?x=1\r\nSet-Cookie: injected=1\x01 end";
        DWORD n = static_cast<DWORD>(strlen(url));
        ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP, url, &n, nullptr);
    } else if (path == "/env") {
        Env(ecb);
    } else if (path == "/silent") {
        // no answer at all
    } else if (path == "/hold") {
        std::string name = ecb->lpszQueryString;
        FILE* started = fopen((name + ".started").c_str(), "w");
        if (started) fclose(started);
        for (int i = 0; i < 6000 && access(name.c_str(), F_OK) != 0; ++i) usleep(10 * 1000);
        Answer(ecb, "held\n");
    } else if (path == "/big") {
        Write(ecb, "HTTP/1.0 200 OK\r\nContent-type: application/octet-stream\r\n\r\n");
        std::string piece(64 * 1024, 'b');
        for (long long left = atoll(ecb->lpszQueryString); left > 0; left -= static_cast<long long>(piece.size()))
            Write(ecb,
                  left < static_cast<long long>(piece.size()) ? piece.substr(0, static_cast<size_t>(left)) : piece);
    } else if (path == "/instance") {
        if (ecb->lpszQueryString[0]) snprintf(gTerminateLog, sizeof gTerminateLog, "%s", ecb->lpszQueryString);
        char line[128];
        snprintf(line, sizeof line, "instance=%p version_calls=%d\n", static_cast<void*>(&gVersionCalls),
                 gVersionCalls);
        Answer(ecb, line);
    } else if (path == "/sleep") {
        usleep(static_cast<useconds_t>(atoi(ecb->lpszQueryString)) * 1000);
        Answer(ecb, "slept\n");
    } else {
        Answer(ecb, "echo extension: " + path + "\n");
    }
    return HSE_STATUS_SUCCESS;
}

extern "C" BRIMLY_EXPORT BOOL WINAPI TerminateExtension(DWORD flags) {
    if (gTerminateLog[0]) {
        FILE* f = fopen(gTerminateLog, "a");
        if (f) {
            fprintf(f, "instance=%p flags=%u version_calls=%d\n", static_cast<void*>(&gVersionCalls),
                    static_cast<unsigned>(flags), gVersionCalls);
            fclose(f);
        }
    }
    return TRUE;
}
