// Feeds arbitrary bodies, boundaries and settings through an upload: the
// spooling (whole, in 4-byte reads, split, of unknown length), the walk,
// the file parts and the outcome, then checks that no spool file is left
// and that nothing was written outside the target directory, the log and
// the initialization file.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/lasterror.h"
#include "records.h"
#include "text.h"
#include "upload/outcome.h"
#include "upload/spool.h"

namespace {

// Set once at start-up, before the first input. CheckTree takes every path relative to it, and the
// clean-up after each input builds its paths from it.
std::string gRoot;

// State of one simulated client, reached through the ECB's ConnID. The body is borrowed from the
// fuzzer's input and not freed here.
struct FuzzConnection {
    const uint8_t* body;
    size_t size;
    size_t offset;  // next byte ReadClient hands out
    size_t chunk;   // bytes per read, at most the buffer
    int failAt;     // read number that fails, -1: none
    int reads;
};

BOOL WINAPI FuzzGetServerVariable(HCONN, LPSTR name, LPVOID buffer, LPDWORD size) {
    static const char kHost[] = "127.0.0.1";
    // The name must match exactly and the buffer must take all 10 bytes, NUL included; otherwise
    // nothing is written.
    if (strcmp(name, "REMOTE_HOST") != 0 || *size < sizeof kHost) return FALSE;
    memcpy(buffer, kHost, sizeof kHost);
    *size = sizeof kHost;
    return TRUE;
}

BOOL WINAPI FuzzWriteClient(HCONN, LPVOID, LPDWORD, DWORD) { return TRUE; }

BOOL WINAPI FuzzReadClient(HCONN conn, LPVOID buffer, LPDWORD size) {
    FuzzConnection* c = static_cast<FuzzConnection*>(conn);
    // Counted from 0 and raised on failing reads too: failAt 0 fails the first read, and -1
    // matches none.
    if (c->reads++ == c->failAt) {
        SetLastError(10054);
        return FALSE;
    }
    size_t take = c->chunk < *size ? c->chunk : *size;
    // The offset never exceeds the size, so the subtraction cannot wrap. Once the body is used up,
    // take is 0 and the read succeeds with no bytes, which marks the end.
    if (take > c->size - c->offset) take = c->size - c->offset;
    memcpy(buffer, c->body + c->offset, take);
    c->offset += take;
    *size = static_cast<DWORD>(take);
    return TRUE;
}

BOOL WINAPI FuzzSupport(HCONN, DWORD, LPVOID, LPDWORD, LPDWORD) { return TRUE; }

void MakeDirs() {
    std::filesystem::create_directories(gRoot + "/drive_c/windows");
    std::filesystem::create_directories(gRoot + "/drive_c/temp/sub");
    std::filesystem::create_directories(gRoot + "/drive_c/logs");
}

// Aborts when a file lies where the upload had no business writing.
void CheckTree() {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(gRoot)) {
        // Cutting off the root leaves a path that begins with a slash, as the comparisons below
        // expect.
        std::string path = entry.path().string().substr(gRoot.size());
        if (entry.is_directory()) {
            if (path != "/drive_c" && path != "/drive_c/windows" && path != "/drive_c/temp" &&
                path != "/drive_c/temp/sub" && path != "/drive_c/logs") {
                fprintf(stderr, "unexpected directory %s\n", path.c_str());
                abort();
            }
            continue;
        }
        if (path == "/drive_c/temp/Dump.brm") {
            fprintf(stderr, "spool file left behind\n");
            abort();
        }
        // Only files directly in the target count: the second search starts after the 18-byte
        // prefix, so sub/a.txt passes and sub/x/a.txt does not.
        bool inTarget = path.rfind("/drive_c/temp/sub/", 0) == 0 &&
                        path.find('/', sizeof("/drive_c/temp/sub/") - 1) == std::string::npos;
        if (!inTarget && path != "/drive_c/logs/brimly.log" && path != "/drive_c/windows/brimly.ini") {
            fprintf(stderr, "file outside the target directory: %s\n", path.c_str());
            abort();
        }
    }
}

// Uses bits 0, 1-2 and 7 of the flags; the entry point takes 3-4 for delivery, 5 for an existing
// file and 6 for a failing read.
void FillSettings(uint8_t flags) {
    static const char* const kReject[] = {"none", ".exe.bat", "", ".TXT"};
    // Clears what the previous input left, so fields not set below are empty or zero.
    memset(&gSettings, 0, sizeof gSettings);
    TextCopy(gSettings.TargetDir, "c:\\temp\\sub");
    // CheckTree names these same places under drive_c; a path changed here must be changed there
    // too.
    TextCopy(gSettings.SpoolPath, "c:\\temp/Dump.brm");
    TextCopy(gSettings.LogFile, "c:\\logs\\brimly.log");
    TextCopy(gSettings.Prefix, "upl");
    TextCopy(gSettings.PrefixFiles, (flags & 1) ? "yes" : "no");
    TextCopy(gSettings.Ok, (flags & 0x80) ? "javascript:ok('!BRM_LOCAL_FILENAME')" : "http://h/ok");
    TextCopy(gSettings.Error, "http://h/error");
    TextCopy(gSettings.Violation, "http://h/violation");
    // Flags 0x04 give index 2, the empty list; 0x06 give index 3.
    TextCopy(gSettings.RejectExt, kReject[(flags >> 1) & 3]);
    TextCopy(gSettings.WindowsDir, "C:\\windows\\");
    TextCopy(gSettings.InitFilePath, "C:\\windows\\brimly.ini");
}

void RemovePrefix() {
    std::error_code ec;
    std::filesystem::remove_all(gRoot, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char templ[] = "/tmp/brimly-fuzz-XXXXXX";
    if (mkdtemp(templ) == nullptr) abort();
    gRoot = templ;
    setenv("BRIMLY_PREFIX", gRoot.c_str(), 1);
    MakeDirs();
    // Registered after gRoot was constructed, so it runs before that string is destroyed.
    atexit(RemovePrefix);
    // Scan and mail stay off: the file holds only the counter.
    return 0;
}

// Input: a flags byte, a split byte, then the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint8_t flags = data[0], split = data[1];
    const uint8_t* body = data + 2;
    size_t bodySize = size - 2;
    FillSettings(flags);
    if (flags & 0x20) {
        // An empty a.txt makes an upload of that name meet a file already there.
        FILE* existing = fopen((gRoot + "/drive_c/temp/sub/a.txt").c_str(), "wb");
        if (existing) fclose(existing);
    }

    FuzzConnection conn = {body, bodySize, 0, 4, -1, 0};
    EXTENSION_CONTROL_BLOCK ecb;
    memset(&ecb, 0, sizeof ecb);
    ecb.cbSize = sizeof ecb;
    ecb.ConnID = &conn;
    char query[] = "s=!BRM_UPLOAD_STATUS&f=!BRM_LOCAL_FILENAME&r=!BRM_REMOTE_FILENAME";
    ecb.lpszQueryString = query;
    ecb.cbTotalBytes = static_cast<DWORD>(bodySize);
    ecb.cbAvailable = static_cast<DWORD>(bodySize);
    switch ((flags >> 3) & 3) {
    case 0: break;                       // whole in lpbData
    case 1: ecb.cbAvailable = 0; break;  // every byte read
    case 2:
        // The share handed over up front: 100 bytes with split 51 give 20, and split 255 gives
        // all.
        ecb.cbAvailable = static_cast<DWORD>(bodySize * split / 255);
        conn.chunk = 1 + split % 4;
        break;
    case 3:
        ecb.cbAvailable = static_cast<DWORD>(bodySize * split / 255);
        // With this total the length says nothing about the end; only an empty read does.
        ecb.cbTotalBytes = 0xFFFFFFFFu;
        break;
    }
    if (flags & 0x40) conn.failAt = split % 8;
    // Must follow the switch, which settles cbAvailable: reads go on where lpbData stops, so no
    // byte comes twice or is lost.
    conn.offset = ecb.cbAvailable;
    ecb.lpbData = const_cast<LPBYTE>(body);
    ecb.GetServerVariable = FuzzGetServerVariable;
    ecb.WriteClient = FuzzWriteClient;
    ecb.ReadClient = FuzzReadClient;
    ecb.ServerSupportFunction = FuzzSupport;

    ProcessUpload(&ecb);
    // Files are closed and the spool path deleted before the tree is checked.
    CloseRequestFiles();
    DeleteFileA(gSettings.SpoolPath);
    CheckTree();

    std::error_code ec;
    // Uploads and log go, so the next input starts without them; brimly.ini stays, and its counter
    // carries over.
    std::filesystem::remove_all(gRoot + "/drive_c/temp/sub", ec);
    std::filesystem::remove(gRoot + "/drive_c/logs/brimly.log", ec);
    MakeDirs();
    return 0;
}
