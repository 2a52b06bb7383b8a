// The operations of one upload at its floor, for bench/micro/floor_bench:
// what the host and the extension must do at least, each timed on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

inline constexpr size_t kKiB = 1024;
inline constexpr size_t kMiB = 1024 * kKiB;
inline constexpr size_t kInMemoryBody = 64 * kKiB;  // larger bodies go to a temporary file
inline constexpr size_t kReceiveBlock = 1 * kMiB;   // one recv
inline constexpr size_t kFileBlock = 1 * kMiB;      // one read or write of a file

struct Workload {
    const char* name;
    int files;         // file parts
    size_t fileBytes;  // bytes of each
    int fields;        // text fields
    int iterations;    // uploads per repetition
};

enum Op {
    kReceive,
    kBuffer,
    kIniRead,
    kSpoolWrite,
    kSpoolRead,
    kTargetWrite,
    kCounterWrite,
    kLogAppend,
    kAnswer,
    kSpoolDelete,
    kOpCount
};
inline const char* const kOpNames[kOpCount] = {"receive",    "buffer",       "ini_read",      "spool_write",
                                               "spool_read", "target_write", "counter_write", "log_append",
                                               "answer",     "spool_delete"};

using Clock = std::chrono::steady_clock;

// Adds the time since start to one operation's total.
struct OpTimer {
    double seconds[kOpCount] = {};
    Clock::time_point start;
    void Begin() { start = Clock::now(); }
    void End(Op op) { seconds[op] += std::chrono::duration<double>(Clock::now() - start).count(); }
};

// Where a file part's bytes lie in the body.
struct PartSpan {
    size_t offset;
    size_t length;
};

// The request as it comes: head and body, with the file data of every part
// filled with a repeating pattern. For a body larger than a block, only the
// head and the text around the parts are kept; the file data is sent from
// one block again and again.
struct Request {
    std::string head;
    std::string body;  // whole body, small workloads only
    std::vector<PartSpan> parts;
    size_t bodyLength = 0;
};

// The state one benchmark keeps across its uploads.
struct Floor {
    Floor(const std::string& d, const std::string& t, std::vector<std::string>& s, unsigned& u)
        : dir(d), tag(t), stored(s), uploads(u) {}
    std::string dir;  // the folders windows/, temp/ and tmp/ lie below it
    std::string tag;  // the first part of the targets' names
    Request request;
    int client = -1;
    int server = -1;
    size_t counterAt = 0;
    unsigned counter = 0;
    std::vector<std::string>& stored;  // targets of this run
    unsigned& uploads;                 // names every upload's targets apart
    std::vector<char> block = std::vector<char>(kFileBlock > kReceiveBlock ? kFileBlock : kReceiveBlock);
    std::string memoryBody;
    const char* error = nullptr;
};

// The request of one upload of w: head, parts, and the body where it is
// small enough to keep whole.
Request MakeRequest(const Workload& w);

// The client's side: sends the request on fd (run on a thread of its own).
void SendRequest(int fd, const Request& r);

// A connected loopback pair: client and server ends. False when it fails.
bool OpenLoopback(int& client, int& server);

// Waits until the socket holds n bytes to read.
void WaitForBytes(int fd, size_t n);

// Writes dir's INI file; returns the offset of the counter's digits, 0 on failure.
size_t WriteIni(const std::string& dir);

// One upload of f.request, its operations' times added to t; f.error says
// what failed.
void Upload(Floor& f, OpTimer& t);
