// The extension as the host sees it: the loaded library, and one request
// handed to it through a real EXTENSION_CONTROL_BLOCK whose callbacks are
// served by the host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "isapi.h"
#include "options.h"

struct LoadedExtension {
    std::string url;  // the mount URL, SCRIPT_NAME of its requests
    std::string library;
    void* handle = nullptr;
    PFN_HTTPEXTENSIONPROC proc = nullptr;
    DWORD version = 0;  // what GetExtensionVersion reported
    std::string description;
    std::string copy;  // the private copy this instance was loaded from, or empty: the file itself
};

// dlopens the library and calls GetExtensionVersion once. Returns false with
// a one-line message when the library or an entry point is missing or the
// extension refuses to start.
bool LoadExtension(const Mount& mount, LoadedExtension& ext, std::string& error);
// LoadExtension for one mount of the host's table, as an instance of its
// own: its own globals, its own request lock and records. A second dlopen
// of a file already loaded gives back the first instance, so when an
// extension in `loaded` already came from the same file (by whatever path,
// link or search), the library is loaded from a private copy made in
// copyDir (a directory of this host alone), named after the mount's index
// and the file. The copy stays while the instance is loaded, so that
// debuggers and sanitizers find its symbols; StopExtension removes it.
bool LoadExtensionInstance(const Mount& mount, size_t index, const std::vector<LoadedExtension>& loaded,
                           const std::string& copyDir, LoadedExtension& ext, std::string& error);
// Calls TerminateExtension when the library has one, then removes the
// instance's copy. The library stays mapped: threads of its own, if any,
// may still run code in it.
void StopExtension(LoadedExtension& ext);
// Removes the instance's copy without calling the extension (for a host
// that must exit while an extension is still in a request). The mapping
// stays valid.
void RemoveExtensionCopy(LoadedExtension& ext);

// Where the body comes from. Read gives the next body bytes into dst: >0 is
// a count, 0 the end of the body (or the client's orderly close), -1 a
// failure with err set to an errno value (ETIMEDOUT for a silent client).
class BodySource {
  public:
    virtual ~BodySource() = default;
    virtual long long Read(char* dst, size_t capacity, int& err) = 0;
};

// Where the answer goes. Write sends bytes unchanged; Redirect answers with a
// 302 to the (already header-safe) location. Both give false with err set
// when the client cannot be reached.
class ResponseSink {
  public:
    virtual ~ResponseSink() = default;
    virtual bool Write(const char* data, size_t n, int& err) = 0;
    virtual bool Redirect(const std::string& location, int& err) = 0;
};

// Refill size for ReadClient: the extension may ask for a few bytes per
// call; each call is then a copy from this buffer, and the socket is read
// once per this many bytes.
constexpr size_t kBodyRefillBytes = 64 * 1024;

struct ExtensionRequest {
    static constexpr uint32_t kMagic = 0x42524D48;  // "BRMH": a ConnID that is really ours
    uint32_t magic = kMagic;

    // What the server variables report.
    std::string scriptName, pathInfo, pathTranslated, query, method, contentType, contentLength;
    std::string protocol, serverName, serverPort, remoteAddr, serverSoftware;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order

    // The body: lpbData holds the read-ahead (or, when view is set, the
    // view's bytes, the whole body), the rest is read on demand.
    DWORD totalBytes = 0;
    std::vector<char> ahead;
    const char* view = nullptr;
    DWORD viewBytes = 0;
    int bodyFile = -1;  // the descriptor of the file that holds the view's bytes, or -1
    BodySource* body = nullptr;
    std::vector<char> refill;
    size_t refillPos = 0, refillLen = 0;
    bool bodyEnded = false;

    ResponseSink* sink = nullptr;
    bool wroteRaw = false;  // WriteClient or a response header went out
    bool redirected = false;
    bool clientGone = false;  // a write failed; later writes are not tried
    std::string rawHead;      // the first bytes written, for the status in the host's log

    EXTENSION_CONTROL_BLOCK ecb;
};

// Fills req.ecb from the request's texts and body state, with the host's
// callbacks. Call once all texts are set; they must not change afterwards.
void PrepareControlBlock(ExtensionRequest& req);

// Calls HttpExtensionProc for req; gives its return value, or
// HSE_STATUS_ERROR when the extension threw.
DWORD RunExtension(const LoadedExtension& ext, ExtensionRequest& req);

// The value of one server variable (name in any letter case). False for a
// name the host does not know.
bool LookupServerVariable(const ExtensionRequest& req, std::string_view name, std::string& value);

// The status code of a raw answer ("HTTP/1.0 200 OK" gives 200), 0 when the
// first line is not a status line.
int StatusOfRawHead(std::string_view head);
