// The floor: the least work one upload needs in this design, as the system
// calls that do it and nothing else, on the file system given by --dir.
// The host receives the request over a loopback socket and keeps the body
// (in memory up to 64 KiB, beyond that in an unlinked temporary file); the
// extension reads its INI file, writes the body to the spool file, reopens
// and reads it, writes each file part to its target file, writes the file
// counter and appends a log line for each part, deletes the spool, and the
// host sends the answer.
//
// Each operation is timed on its own; the iteration's time is their sum
// (manual time), and each operation's share is a counter in seconds per
// upload. The workloads are the benchmark's: one 4 KiB file, the form of
// 100 files of 64 KiB with 100 text fields, one file of 1 MiB, 64 MiB or
// 1 GiB. bench/run runs one workload at a time, as one more system in its
// rounds, so that the floor meets the same machine as the servers.
//
//   floor_bench --dir=DIR [--workload=NAME --uploads=N] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;
constexpr size_t kInMemoryBody = 64 * kKiB;  // larger bodies go to a temporary file
constexpr size_t kReceiveBlock = 256 * kKiB;  // one recv
constexpr size_t kFileBlock = 1 * kMiB;       // one read or write of a file

struct Workload {
    const char* name;
    int files;         // file parts
    size_t fileBytes;  // bytes of each
    int fields;        // text fields
    int iterations;    // uploads per repetition
};

const Workload kWorkloads[] = {
    {"4kib", 1, 4 * kKiB, 0, 2000},
    {"form100", 100, 64 * kKiB, 100, 20},
    {"1mib", 1, 1 * kMiB, 0, 20},
    {"64mib", 1, 64 * kMiB, 0, 3},
    {"1gib", 1, 1024 * kMiB, 0, 1},
};

enum Op { kReceive, kBuffer, kIniRead, kSpoolWrite, kSpoolRead, kTargetWrite, kCounterWrite, kLogAppend,
          kSpoolDelete, kAnswer, kOpCount };
const char* const kOpNames[kOpCount] = {"receive", "buffer", "ini_read", "spool_write", "spool_read",
                                        "target_write", "counter_write", "log_append", "spool_delete",
                                        "answer"};

std::string gDir;
// Target files, removed only when the program ends: a file system that skips
// recently freed inodes when it makes a new one would otherwise charge the
// next repetition for this one's clean-up.
std::vector<std::string> gStored;
unsigned gUploads = 0;  // names every upload's targets apart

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
    std::string body;            // whole body, small workloads only
    std::vector<PartSpan> parts;
    size_t bodyLength = 0;
};

Request MakeRequest(const Workload& w) {
    Request r;
    const std::string boundary = "----brimlyfloor5b2e";
    std::string text;
    bool whole = w.files * w.fileBytes <= 16 * kMiB;
    for (int i = 0; i < w.files; ++i) {
        if (i < w.fields)
            text += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note" + std::to_string(i) +
                    "\"\r\n\r\nnote for file " + std::to_string(i) + " of the form\r\n";
        text += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file" + std::to_string(i) +
                "\"; filename=\"part" + std::to_string(i) + ".bin\"\r\nContent-Type: application/octet-stream\r\n\r\n";
        r.parts.push_back({r.bodyLength + text.size(), w.fileBytes});
        r.bodyLength += text.size() + w.fileBytes;
        if (whole) {
            r.body += text;
            r.body.append(w.fileBytes, static_cast<char>('a' + i % 26));
        }
        text = "\r\n";
    }
    text += "--" + boundary + "--\r\n";
    r.bodyLength += text.size();
    if (whole) r.body += text;
    r.head = "POST /scripts/brimly.dll HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
             boundary + "\r\nContent-Length: " + std::to_string(r.bodyLength) + "\r\n\r\n";
    return r;
}

bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

// The client: the head, then the body (or, for a large one, its bytes from
// one repeated block: what they hold does not change the work).
void SendRequest(int fd, const Request& r) {
    if (!SendAll(fd, r.head.data(), r.head.size())) return;
    if (!r.body.empty()) {
        SendAll(fd, r.body.data(), r.body.size());
        return;
    }
    std::string block(kFileBlock, 'x');
    for (size_t left = r.bodyLength; left > 0;) {
        size_t n = left < block.size() ? left : block.size();
        if (!SendAll(fd, block.data(), n)) return;
        left -= n;
    }
}

// A connected loopback pair: client and server ends.
bool OpenLoopback(int& client, int& server) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bool ok = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
              listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
    client = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    ok = ok && client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    server = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (listener >= 0) close(listener);
    int one = 1;
    if (server >= 0) {
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return server >= 0;
}

// Waits until the socket holds n bytes to read.
void WaitForBytes(int fd, size_t n) {
    int have = 0;
    while (ioctl(fd, FIONREAD, &have) == 0 && static_cast<size_t>(have) < n) std::this_thread::yield();
}

bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::string IniPath() { return gDir + "/windows/brimly.ini"; }

// The INI file as the benchmark leaves it; the counter's digits at a known
// offset for the in-place write.
size_t WriteIni() {
    std::string text = "[Brimly]\nTargetDir=" + gDir + "/temp\nLogFile=" + gDir +
                       "/temp/brimly.log\n[Redirection]\nOk=http://127.0.0.1:8080/bench-ok.html\n"
                       "Error=http://127.0.0.1:8080/bench-error.html\n"
                       "Violation=http://127.0.0.1:8080/bench-violation.html\n"
                       "[Security]\nVirusScan=none\nSendMail=no\n[Internal]\nCounter=";
    size_t at = text.size();
    text += "0000000000\n";
    int fd = open(IniPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && WriteAll(fd, text.data(), text.size());
    if (fd >= 0) close(fd);
    return ok ? at : 0;
}

// The state one benchmark keeps across its uploads.
struct Floor {
    explicit Floor(std::vector<std::string>& s) : stored(s) {}
    Request request;
    int client = -1;
    int server = -1;
    size_t counterAt = 0;
    unsigned counter = 0;
    std::vector<std::string>& stored;  // targets of this run
    std::vector<char> block = std::vector<char>(kFileBlock > kReceiveBlock ? kFileBlock : kReceiveBlock);
    std::string memoryBody;
    const char* error = nullptr;
};

// The host's side: the head and body off the socket, the body kept in
// memory or in an unlinked file in <dir>/tmp. Returns that file, or -1 with
// the body in f.memoryBody.
int ReceiveRequest(Floor& f, OpTimer& t) {
    size_t want = f.request.head.size() + f.request.bodyLength;
    bool inMemory = f.request.bodyLength <= kInMemoryBody;
    int tmp = -1;
    if (!inMemory) {
        t.Begin();
        tmp = open((gDir + "/tmp").c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        t.End(kBuffer);
        if (tmp < 0) f.error = "cannot open a temporary file";
    }
    f.memoryBody.resize(inMemory ? want : 0);
    size_t got = 0;
    while (got < want && !f.error) {
        t.Begin();
        char* into = inMemory ? &f.memoryBody[got] : f.block.data();
        size_t room = inMemory ? want - got : kReceiveBlock;
        ssize_t n = recv(f.server, into, room < want - got ? room : want - got, 0);
        t.End(kReceive);
        if (n <= 0) {
            f.error = "the request ended early";
            break;
        }
        size_t skip = got < f.request.head.size() ? f.request.head.size() - got : 0;
        got += static_cast<size_t>(n);
        if (!inMemory && static_cast<size_t>(n) > skip) {
            t.Begin();
            if (!WriteAll(tmp, f.block.data() + skip, static_cast<size_t>(n) - skip)) f.error = "buffer write failed";
            t.End(kBuffer);
        }
    }
    if (inMemory) f.memoryBody.erase(0, f.request.head.size());
    return tmp;
}

// Reads the INI file as a request does: open, size, read, close.
void ReadIni(Floor& f, OpTimer& t) {
    char text[4096];
    t.Begin();
    int fd = open(IniPath().c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || read(fd, text, sizeof text) <= 0) f.error = "cannot read the INI file";
    if (fd >= 0) close(fd);
    t.End(kIniRead);
}

// The body from the host's buffer into the spool file.
void WriteSpool(Floor& f, OpTimer& t, int tmp, const std::string& spool) {
    t.Begin();
    int fd = open(spool.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    t.End(kSpoolWrite);
    if (fd < 0) {
        f.error = "cannot create the spool";
        return;
    }
    if (tmp < 0) {
        t.Begin();
        if (!WriteAll(fd, f.memoryBody.data(), f.memoryBody.size())) f.error = "spool write failed";
        t.End(kSpoolWrite);
    }
    for (off_t at = 0; tmp >= 0 && !f.error && static_cast<size_t>(at) < f.request.bodyLength;) {
        t.Begin();
        ssize_t n = pread(tmp, f.block.data(), kFileBlock, at);
        t.End(kBuffer);
        if (n <= 0) {
            f.error = "buffer read failed";
            break;
        }
        t.Begin();
        if (!WriteAll(fd, f.block.data(), static_cast<size_t>(n))) f.error = "spool write failed";
        t.End(kSpoolWrite);
        at += n;
    }
    t.Begin();
    close(fd);
    t.End(kSpoolWrite);
}

// After a file part is stored: the counter written in place, a log line.
void FinishPart(Floor& f, OpTimer& t, const std::string& target) {
    char digits[11];
    snprintf(digits, sizeof digits, "%010u", ++f.counter);
    t.Begin();
    int fd = open(IniPath().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || pwrite(fd, digits, 10, static_cast<off_t>(f.counterAt)) != 10) f.error = "counter write failed";
    if (fd >= 0) close(fd);
    t.End(kCounterWrite);
    std::string line = "2026-12-22 03:15:00 - 20261222031500A - 127.0.0.1 - " + target + " - 200 - Successful upload\r\n";
    t.Begin();
    fd = open((gDir + "/temp/brimly.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || !WriteAll(fd, line.data(), line.size())) f.error = "log append failed";
    if (fd >= 0) close(fd);
    t.End(kLogAppend);
}

// The spool read back in blocks, each file part's bytes written to its own
// new target file as they pass.
void StoreParts(Floor& f, OpTimer& t, const std::string& spool) {
    t.Begin();
    int fd = open(spool.c_str(), O_RDONLY | O_CLOEXEC);
    t.End(kSpoolRead);
    if (fd < 0) {
        f.error = "cannot reopen the spool";
        return;
    }
    size_t part = 0;
    int target = -1;
    std::string targetPath;
    for (size_t at = 0; at < f.request.bodyLength && !f.error;) {
        t.Begin();
        ssize_t n = read(fd, f.block.data(), kFileBlock);
        t.End(kSpoolRead);
        if (n <= 0) {
            f.error = "spool read failed";
            break;
        }
        size_t end = at + static_cast<size_t>(n);
        while (part < f.request.parts.size() && f.request.parts[part].offset < end && !f.error) {
            const PartSpan& span = f.request.parts[part];
            size_t from = span.offset > at ? span.offset : at;
            size_t to = span.offset + span.length < end ? span.offset + span.length : end;
            t.Begin();
            if (target < 0) {
                targetPath = gDir + "/temp/u" + std::to_string(gUploads) + "-" + std::to_string(part) + ".bin";
                target = open(targetPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            }
            if (target < 0 || !WriteAll(target, f.block.data() + (from - at), to - from)) f.error = "target write failed";
            bool done = to == span.offset + span.length;
            if (done && target >= 0) {
                close(target);
                target = -1;
            }
            t.End(kTargetWrite);
            if (!done) break;
            f.stored.push_back(targetPath);
            FinishPart(f, t, targetPath);
            ++part;
        }
        at = end;
    }
    if (target >= 0) close(target);
    t.Begin();
    close(fd);
    t.End(kSpoolRead);
}

void Upload(Floor& f, OpTimer& t) {
    std::string spool = gDir + "/temp/Dump.brm";
    int tmp = ReceiveRequest(f, t);
    if (!f.error) ReadIni(f, t);
    if (!f.error) WriteSpool(f, t, tmp, spool);
    if (tmp >= 0) {
        t.Begin();
        close(tmp);
        t.End(kBuffer);
    }
    if (!f.error) StoreParts(f, t, spool);
    t.Begin();
    if (unlink(spool.c_str()) != 0 && !f.error) f.error = "spool delete failed";
    t.End(kSpoolDelete);
    static const char kAnswerText[] =
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:8080/bench-ok.html?bench=1\r\n"
        "Content-Type: text/html\r\nContent-Length: 0\r\n\r\n";
    t.Begin();
    if (!SendAll(f.server, kAnswerText, sizeof kAnswerText - 1) && !f.error) f.error = "answer failed";
    t.End(kAnswer);
}

void BM_Floor(benchmark::State& state, const Workload* w) {
    Floor f(gStored);
    f.request = MakeRequest(*w);
    f.counterAt = WriteIni();
    if (f.counterAt == 0 || !OpenLoopback(f.client, f.server)) {
        state.SkipWithError("cannot set up the INI file or the loopback connection");
        return;
    }
    bool streamed = f.request.head.size() + f.request.bodyLength > kInMemoryBody;
    OpTimer total;
    for (auto _ : state) {
        if (streamed) sync();  // earlier uploads' dirty pages go out before the clock starts
        OpTimer t;
        // A body that fits the socket's buffer is all there before the host
        // reads it; a larger one streams while it does.
        std::thread sender(SendRequest, f.client, std::cref(f.request));
        if (!streamed) {
            sender.join();
            WaitForBytes(f.server, f.request.head.size() + f.request.bodyLength);
        }
        Upload(f, t);
        if (streamed) sender.join();
        char answer[512];
        if (recv(f.client, answer, sizeof answer, 0) <= 0 && !f.error) f.error = "no answer";
        if (f.error) {
            state.SkipWithError(f.error);
            break;
        }
        double sum = 0;
        for (int op = 0; op < kOpCount; ++op) {
            sum += t.seconds[op];
            total.seconds[op] += t.seconds[op];
        }
        state.SetIterationTime(sum);
        ++gUploads;
        if (w->files * w->fileBytes > 16 * kMiB) {
            for (const std::string& path : f.stored) unlink(path.c_str());
            f.stored.clear();
        }
    }
    for (int op = 0; op < kOpCount; ++op)
        state.counters[kOpNames[op]] = benchmark::Counter(total.seconds[op], benchmark::Counter::kAvgIterations);
    close(f.client);
    close(f.server);
}

// Takes this program's own flags out of the arguments; makes the folders.
bool TakeFlags(int& argc, char** argv, std::string& workload, int& uploads) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--dir=", 6) == 0)
            gDir = argv[i] + 6;
        else if (strncmp(argv[i], "--workload=", 11) == 0)
            workload = argv[i] + 11;
        else if (strncmp(argv[i], "--uploads=", 10) == 0)
            uploads = atoi(argv[i] + 10);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    if (gDir.empty() || uploads < 0) {
        fprintf(stderr, "usage: floor_bench --dir=DIR [--workload=NAME --uploads=N] [benchmark flags]\n");
        return false;
    }
    for (const char* sub : {"", "/windows", "/temp", "/tmp"}) {
        std::string path = gDir + sub;
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            perror(path.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string workload;
    int uploads = 0;
    if (!TakeFlags(argc, argv, workload, uploads)) return 2;
    int registered = 0;
    for (const Workload& w : kWorkloads) {
        if (!workload.empty() && workload != w.name) continue;
        benchmark::RegisterBenchmark((std::string("floor/") + w.name).c_str(), BM_Floor, &w)
            ->UseManualTime()
            ->Iterations(uploads > 0 ? uploads : w.iterations)
            ->Unit(benchmark::kMicrosecond);
        ++registered;
    }
    if (registered == 0) {
        fprintf(stderr, "floor_bench: no workload %s\n", workload.c_str());
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const std::string& path : gStored) unlink(path.c_str());
    unlink((gDir + "/temp/brimly.log").c_str());
    return 0;
}
