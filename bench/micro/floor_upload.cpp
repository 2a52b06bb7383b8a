// The operations of one upload at its floor; see floor_upload.h.
#include "floor_upload.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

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

// Writes n bytes to a file or a socket (SIGPIPE is ignored: a closed peer
// is a failed write).
static bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The client: the head, then the body (or, for a large one, its bytes from
// one repeated block: what they hold does not change the work).
void SendRequest(int fd, const Request& r) {
    if (!WriteAll(fd, r.head.data(), r.head.size())) return;
    if (!r.body.empty()) {
        WriteAll(fd, r.body.data(), r.body.size());
        return;
    }
    std::string block(kFileBlock, 'x');
    for (size_t left = r.bodyLength; left > 0;) {
        size_t n = left < block.size() ? left : block.size();
        if (!WriteAll(fd, block.data(), n)) return;
        left -= n;
    }
}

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

void WaitForBytes(int fd, size_t n) {
    int have = 0;
    while (ioctl(fd, FIONREAD, &have) == 0 && static_cast<size_t>(have) < n) std::this_thread::yield();
}

// Copies n bytes of in from offset at to the end of out, in the kernel.
static bool CopyRange(int in, size_t at, int out, size_t n) {
    loff_t from = static_cast<loff_t>(at);
    while (n > 0) {
        ssize_t c = copy_file_range(in, &from, out, nullptr, n, 0);
        if (c <= 0) return false;
        n -= static_cast<size_t>(c);
    }
    return true;
}

static std::string IniPath(const std::string& dir) { return dir + "/windows/brimly.ini"; }

// The INI file as the benchmark leaves it; the counter's digits at a known
// offset for the in-place write.
size_t WriteIni(const std::string& dir) {
    std::string text = "[Brimly]\nTargetDir=" + dir + "/temp\nLogFile=" + dir +
                       "/temp/brimly.log\n[Redirection]\nOk=http://127.0.0.1:8080/bench-ok.html\n"
                       "Error=http://127.0.0.1:8080/bench-error.html\n"
                       "Violation=http://127.0.0.1:8080/bench-violation.html\n"
                       "[Security]\nVirusScan=none\nSendMail=no\n[Internal]\nCounter=";
    size_t at = text.size();
    text += "0000000000\n";
    int fd = open(IniPath(dir).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && WriteAll(fd, text.data(), text.size());
    if (fd >= 0) close(fd);
    return ok ? at : 0;
}

// The host's side: the head and body off the socket, the body kept in
// memory or in an unlinked file in <dir>/tmp. Returns that file, or -1 with
// the body in f.memoryBody.
static int ReceiveRequest(Floor& f, OpTimer& t) {
    size_t want = f.request.head.size() + f.request.bodyLength;
    bool inMemory = f.request.bodyLength <= kInMemoryBody;
    int tmp = -1;
    if (!inMemory) {
        t.Begin();
        tmp = open((f.dir + "/tmp").c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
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
static void ReadIni(Floor& f, OpTimer& t) {
    char text[4096];
    t.Begin();
    int fd = open(IniPath(f.dir).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || read(fd, text, sizeof text) <= 0) f.error = "cannot read the INI file";
    if (fd >= 0) close(fd);
    t.End(kIniRead);
}

// The body from the host's buffer into the spool file: a body in a file
// becomes the spool by a link, one in memory is written out in one call.
static void WriteSpool(Floor& f, OpTimer& t, int tmp, const std::string& spool) {
    if (tmp >= 0) {
        char self[32];  // strlen("/proc/self/fd/") and a descriptor's digits
        snprintf(self, sizeof self, "/proc/self/fd/%d", tmp);
        t.Begin();
        if (linkat(AT_FDCWD, self, AT_FDCWD, spool.c_str(), AT_SYMLINK_FOLLOW) != 0) f.error = "cannot link the spool";
        t.End(kSpoolWrite);
        return;
    }
    t.Begin();
    int fd = open(spool.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    t.End(kSpoolWrite);
    if (fd < 0) {
        f.error = "cannot create the spool";
        return;
    }
    t.Begin();
    if (!WriteAll(fd, f.memoryBody.data(), f.memoryBody.size())) f.error = "spool write failed";
    t.End(kSpoolWrite);
    t.Begin();
    close(fd);
    t.End(kSpoolWrite);
}

// After a file part is stored: the counter written in place, a log line.
static void FinishPart(Floor& f, OpTimer& t, const std::string& target) {
    char digits[11];
    snprintf(digits, sizeof digits, "%010u", ++f.counter);
    t.Begin();
    int fd = open(IniPath(f.dir).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || pwrite(fd, digits, 10, static_cast<off_t>(f.counterAt)) != 10) f.error = "counter write failed";
    if (fd >= 0) close(fd);
    t.End(kCounterWrite);
    std::string line =
        "2026-12-22 03:15:00 - 20261222031500A - 127.0.0.1 - " + target + " - 200 - Successful upload\r\n";
    t.Begin();
    fd = open((f.dir + "/temp/brimly.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || !WriteAll(fd, line.data(), line.size())) f.error = "log append failed";
    if (fd >= 0) close(fd);
    t.End(kLogAppend);
}

// The spool read back in blocks, each file part's bytes written to its own
// new target file as they pass.
static void StoreParts(Floor& f, OpTimer& t, const std::string& spool) {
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
                targetPath =
                    f.dir + "/temp/" + f.tag + "-u" + std::to_string(f.uploads) + "-" + std::to_string(part) + ".bin";
                target = open(targetPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            }
            // The part's bytes go from the spool to the target in the kernel,
            // once the walk has read them.
            if (target < 0 || !CopyRange(fd, from, target, to - from)) f.error = "target write failed";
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
    std::string spool = f.dir + "/temp/Dump.brm";
    int tmp = ReceiveRequest(f, t);
    if (!f.error) ReadIni(f, t);
    if (!f.error) WriteSpool(f, t, tmp, spool);
    if (tmp >= 0) {
        t.Begin();
        close(tmp);
        t.End(kBuffer);
    }
    if (!f.error) StoreParts(f, t, spool);
    static const char kAnswerText[] =
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:8080/bench-ok.html?bench=1\r\n"
        "Content-Type: text/html\r\nContent-Length: 0\r\n\r\n";
    t.Begin();
    if (!WriteAll(f.server, kAnswerText, sizeof kAnswerText - 1) && !f.error) f.error = "answer failed";
    t.End(kAnswer);
    // The client has its answer; the spool goes while the next request
    // waits, as in the extension.
    t.Begin();
    if (unlink(spool.c_str()) != 0 && !f.error) f.error = "spool delete failed";
    t.End(kSpoolDelete);
}
