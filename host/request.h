// One request on a connection, from its first byte until the next request
// or the close, and the job record that carries it to the extension's
// worker and back.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "body_store.h"
#include "connection.h"
#include "extension.h"
#include "handoff.h"
#include "pace.h"
#include "request_head.h"

// What the worker needs to run one request. It is moved to the worker with
// the job and moved back with the job's end: while the worker has it, the
// connection holds nothing of it to touch.
struct ExtensionJob {
    size_t mount = 0;
    std::unique_ptr<ExtensionRequest> call = std::make_unique<ExtensionRequest>();  // the control block and its texts
    std::unique_ptr<BodyStore> store;                                               // the buffered body
    // The channels the worker writes the answer to and reads a streamed
    // body from; the connection holds them too.
    std::shared_ptr<AnswerChannel> answer;
    std::shared_ptr<StreamChannel> stream;
    HostClock::time_point queuedAt;
    DWORD rc = 0;  // what HttpExtensionProc returned
};

// Where a request for the extension is.
enum class ExtensionStage {
    None,      // not for the extension (yet)
    Admitted,  // holds a place in the worker's queue; its job is here
    Running,   // its job is with the worker
    Returned,  // the worker is done; its job is back here
};

struct Request {
    explicit Request(HostContext& hostContext) : host(hostContext) {}
    // Gives back what the request holds: its file, its count among the
    // bodies arriving, its place in the queue; a worker still in the
    // extension finds its reads and writes failing.
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // No body arrives here any more: the count of arriving bodies drops it.
    void StopReceiving();
    // The whole body has been read.
    void MarkBodyDone();

    HostContext& host;

    // The head, as the access log and the routing need it.
    std::optional<HeadParser> parser;
    HeadProgress headProgress;       // how far the parser has taken the header
    std::string client;              // the client's address: the peer's, or the one a trusted proxy names
    struct timespec startReal = {};  // its first byte, for the access log
    HostClock::time_point startSteady;
    std::string method, target;  // method empty: no request line read
    unsigned version = 11;
    std::string referer, userAgent;
    bool clientKeep = false;
    bool head = false;
    bool hasBody = false;
    bool chunked = false;
    uint64_t remaining = 0;  // Content-Length bytes not yet read
    unsigned long long bodyBytes = 0;
    bool bodyDone = false;

    // The answer.
    HeadFilter sentHead;  // tells the answer's header from its body, as it is sent
    uint64_t bodyBytesSent = 0;
    int fileFd = -1;  // a static file going out
    uint64_t fileLeft = 0, fileOffset = 0;
    bool fileKeep = false;

    // For the extension.
    ExtensionStage stage = ExtensionStage::None;
    ExtensionWorker* worker = nullptr;
    bool countedReceiving = false;
    std::string countedBody;            // the client whose arriving bodies count this request's
    std::unique_ptr<ExtensionJob> job;  // null while the worker has it
    std::shared_ptr<AnswerChannel> answer;
    std::shared_ptr<StreamChannel> stream;
    std::vector<char> chunk;  // a chunked body's pieces, or a streamed one's
    size_t aheadWant = 0, aheadGot = 0;
    bool answerWriting = false;
    bool answerFailed = false;
};
