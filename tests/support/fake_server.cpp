/*
 * Plays the web server's side of an ISAPI request in memory. FakeSession copies a request into a
 * FakeConnection and fills an EXTENSION_CONTROL_BLOCK with pointers into that copy and with the
 * callbacks. Each callback turns its handle back into the connection, answers from the request and
 * records the call in the response. The body comes in two parts, the first through lpbData and the
 * rest through ReadClient, with readOffset as the border. Status and log text are taken from the
 * block only when response() is called, so call it after the code under test has run.
 */
#include "support/fake_server.h"

#include <cstring>

#include "platform/lasterror.h"

// The control block points into these strings and into req.body, so none of them may be reassigned
// or resized while the session lives.
struct FakeConnection {
    FakeRequest req;
    FakeResponse resp;
    EXTENSION_CONTROL_BLOCK ecb;
    std::string method, query, pathInfo, contentType;
    size_t readOffset = 0;  // next body byte that ReadClient hands out
    size_t readCall = 0;
};

static FakeConnection* ConnOf(HCONN h) { return static_cast<FakeConnection*>(h); }

static BOOL WINAPI FakeGetServerVariable(HCONN h, LPSTR name, LPVOID buffer, LPDWORD size) {
    FakeConnection* c = ConnOf(h);
    // Noted before the lookup, so refused reads count too; the number of writes so far shows
    // whether output had already begun.
    c->resp.variableReads.push_back({name, *size, c->resp.writes.size()});
    auto it = c->req.variables.find(name);
    if (it == c->req.variables.end()) return FALSE;
    // Includes the terminating zero: 1023 characters need 1024 bytes.
    DWORD need = static_cast<DWORD>(it->second.size() + 1);
    if (*size < need) {
        *size = need;
        return FALSE;
    }
    memcpy(buffer, it->second.c_str(), need);
    *size = need;
    return TRUE;
}

static BOOL WINAPI FakeWriteClient(HCONN h, LPVOID buffer, LPDWORD bytes, DWORD) {
    FakeConnection* c = ConnOf(h);
    std::string piece(static_cast<const char*>(buffer), *bytes);
    c->resp.written += piece;
    c->resp.writes.push_back(piece);
    return TRUE;
}

static BOOL WINAPI FakeReadClient(HCONN h, LPVOID buffer, LPDWORD size) {
    FakeConnection* c = ConnOf(h);
    size_t call = c->readCall++;
    c->resp.readSizes.push_back(*size);
    // Calls count from 0, and a negative failAtRead means no failure.
    if (c->req.failAtRead >= 0 && call == static_cast<size_t>(c->req.failAtRead)) {
        // A server reports the cause the way its system does.
#ifdef _WIN32
        SetLastError(c->req.failError);
#else
        errno = c->req.failErrno;
#endif
        return FALSE;
    }
    size_t take = *size;
    if (call < c->req.chunkSizes.size() && c->req.chunkSizes[call] < take) take = c->req.chunkSizes[call];
    // Cannot wrap below zero, as readOffset starts within the body and moves by no more than what
    // is left. At the end the call succeeds with 0 bytes.
    size_t left = c->req.body.size() - c->readOffset;
    if (take > left) take = left;
    memcpy(buffer, c->req.body.data() + c->readOffset, take);
    c->readOffset += take;
    *size = static_cast<DWORD>(take);
    return TRUE;
}

static BOOL WINAPI FakeServerSupportFunction(HCONN h, DWORD request, LPVOID buffer, LPDWORD size, LPDWORD) {
    FakeConnection* c = ConnOf(h);
    if (request != HSE_REQ_SEND_URL_REDIRECT_RESP) return FALSE;
    c->resp.redirectCalls++;
    if (c->resp.written.empty()) c->resp.redirectBeforeWrite = true;
    c->resp.redirected = true;
    c->resp.redirectSizeArg = size ? *size : 0;
    c->resp.redirectUrl = static_cast<const char*>(buffer);
    return TRUE;
}

FakeSession::FakeSession(const FakeRequest& req) : conn_(new FakeConnection) {
    FakeConnection* c = conn_;
    c->req = req;
    c->method = req.method;
    c->pathInfo = req.pathInfo;
    c->contentType = req.contentType;
    if (req.queryString) c->query = *req.queryString;
    // By default the whole body is available at once, leaving nothing for ReadClient.
    size_t available = req.available ? *req.available : req.body.size();
    if (available > req.body.size()) available = req.body.size();
    c->readOffset = available;

    EXTENSION_CONTROL_BLOCK& e = c->ecb;
    memset(&e, 0, sizeof e);
    e.cbSize = sizeof e;
    e.dwVersion = HSE_VERSION;
    e.ConnID = c;
    e.lpszMethod = c->method.data();
    e.lpszQueryString = req.queryString ? c->query.data() : nullptr;
    e.lpszPathInfo = c->pathInfo.data();
    e.lpszPathTranslated = c->pathInfo.data();
    e.cbTotalBytes = req.totalBytes ? *req.totalBytes : static_cast<DWORD>(req.body.size());
    e.cbAvailable = static_cast<DWORD>(available);
    e.lpbData = reinterpret_cast<LPBYTE>(c->req.body.data());
    e.lpszContentType = c->contentType.data();
    e.GetServerVariable = FakeGetServerVariable;
    e.WriteClient = FakeWriteClient;
    e.ReadClient = FakeReadClient;
    e.ServerSupportFunction = FakeServerSupportFunction;
}

FakeSession::~FakeSession() { delete conn_; }

EXTENSION_CONTROL_BLOCK* FakeSession::ecb() { return &conn_->ecb; }

FakeResponse& FakeSession::response() {
    conn_->resp.httpStatus = conn_->ecb.dwHttpStatusCode;
    // Bounded by the buffer's size, so log text without a terminating zero is not read past its
    // end.
    conn_->resp.logData.assign(conn_->ecb.lpszLogData, strnlen(conn_->ecb.lpszLogData, HSE_LOG_BUFFER_LEN));
    return conn_->resp;
}
