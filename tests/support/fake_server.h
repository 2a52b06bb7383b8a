// An in-process stand-in for the web server: runs one request through
// HttpExtensionProc and records everything the extension did to it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "isapi.h"

struct FakeRequest {
    std::string method = "POST";
    std::string pathInfo;
    std::optional<std::string> queryString = std::string();  // nullopt: lpszQueryString is NULL
    std::string contentType = "multipart/form-data; boundary=AaB03x";
    // Server variables the server can supply; any other name is unknown.
    std::map<std::string, std::string> variables = {{"SCRIPT_NAME", "/scripts/brimly.dll"},
                                                    {"REMOTE_HOST", "127.0.0.1"}};
    std::string body;
    // How many body bytes the server holds in lpbData; nullopt: all of them.
    std::optional<size_t> available;
    // cbTotalBytes; nullopt: body.size().
    std::optional<DWORD> totalBytes;
    // Bytes returned by successive ReadClient calls, each also capped by the
    // caller's buffer size; when the list runs out, calls return as much as
    // the buffer takes.
    std::vector<size_t> chunkSizes;
    // ReadClient call number (0-based) that fails with failError; -1: none.
    int failAtRead = -1;
    DWORD failError = 10054;     // the cause as a Windows server reports it
    int failErrno = ECONNRESET;  // the same cause as a server here reports it
};

// One GetServerVariable call as the extension made it.
struct FakeVariableRead {
    std::string name;
    DWORD size;           // the buffer size offered
    size_t writesBefore;  // WriteClient calls made before it
};

struct FakeResponse {
    std::string written;              // every WriteClient byte, in order
    std::vector<std::string> writes;  // the same, one entry per call
    bool redirected = false;
    std::string redirectUrl;
    int redirectCalls = 0;
    DWORD redirectSizeArg = 0;                    // the size the extension passed
    DWORD httpStatus = 0;                         // dwHttpStatusCode afterwards
    std::string logData;                          // lpszLogData afterwards
    DWORD returned = 0;                           // HttpExtensionProc's return value
    std::vector<DWORD> readSizes;                 // the size asked for in each ReadClient call
    bool redirectBeforeWrite = false;             // a redirect came before any written byte
    std::vector<FakeVariableRead> variableReads;  // every GetServerVariable call, in order
};

// Runs req through HttpExtensionProc on this thread.
FakeResponse RunRequest(const FakeRequest& req);

// Builds the control block for req with callbacks bound to resp, for tests
// that call a single operation instead of HttpExtensionProc. The returned
// object must outlive the calls.
struct FakeConnection;
struct FakeSession {
    FakeSession(const FakeRequest& req);
    ~FakeSession();
    FakeSession(const FakeSession&) = delete;
    FakeSession& operator=(const FakeSession&) = delete;

    EXTENSION_CONTROL_BLOCK* ecb();
    FakeResponse& response();

  private:
    FakeConnection* conn_;
};
