// A scripted SMTP peer on 127.0.0.1 for the mail tests: a thread that
// accepts connections, answers each command from its script and records
// every byte it received.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// Lets a mail test choose how a server behaves and look at what the client sent. The constructor
// binds a port and starts one thread in Serve, which takes connections one after another and runs
// Session on them; Session pulls lines with ReadLine and picks replies with Answer. That thread
// reads the script without a lock, so the script must not change once the peer is built. Results
// come back through atomics and through Received, which shares a mutex with ReadLine.
struct PeerScript {
    std::string greeting = "220 peer ready\r\n";
    bool silent = false;       // accept and never say anything
    bool closeAtOnce = false;  // accept and close
    std::chrono::milliseconds greetingDelay{0};
    std::chrono::milliseconds dripEvery{0};  // send the greeting one byte at a time, this far apart
    // Replies by command word (HELO, MAIL, RCPT, DATA, QUIT, "." for the end
    // of the message); unlisted words get 250, DATA 354, QUIT 221.
    std::map<std::string, std::string> replies;
};

struct SmtpPeer {
    explicit SmtpPeer(PeerScript peerScript) : script(std::move(peerScript)) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in addr is still zero here, so the system picks a free one and getsockname
        // reads it back. If a call fails, port stays 0.
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listener, 4) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
        }
        worker = std::thread([this] { Serve(); });
    }
    ~SmtpPeer() {
        // The order matters: the thread may still be polling the listener until join returns, so
        // the descriptor is closed last.
        stop = true;
        worker.join();
        close(listener);
    }
    SmtpPeer(const SmtpPeer&) = delete;
    SmtpPeer& operator=(const SmtpPeer&) = delete;

    std::string Received() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    PeerScript script;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    std::atomic<bool> earlyTalk{false};  // the client sent before the greeting
    std::atomic<bool> dripEnded{false};  // the dripped greeting went out whole
    std::mutex mutex;
    // Guarded by mutex. Holds the bytes of all connections in order of arrival, run together
    // without a mark between them.
    std::string received;
    std::thread worker;

  private:
    void Serve() {
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            // Wakes every 20 ms so that a raised stop is noticed even when no client connects.
            if (poll(&p, 1, 20) <= 0) continue;
            int conn = accept(listener, nullptr, nullptr);
            if (conn < 0) continue;
            ++connections;
            // Makes recv give up after 20 ms, which lets ReadLine look at stop while the client is
            // quiet.
            timeval tick{0, 20000};
            setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
            if (!script.closeAtOnce) Session(conn);
            close(conn);
        }
    }

    // Reads one line; false when the client closed or the peer is stopping.
    bool ReadLine(int conn, std::string& pending, std::string& line) {
        for (;;) {
            // One recv may bring several lines. With "MAIL\r\nRCPT\r\n" in pending, the first call
            // returns MAIL and the next returns RCPT without touching the socket.
            size_t lf = pending.find('\n');
            if (lf != std::string::npos) {
                line = pending.substr(0, lf + 1);
                pending.erase(0, lf + 1);
                return true;
            }
            char buf[4096];
            ssize_t got = recv(conn, buf, sizeof buf, 0);
            if (got == 0 || stop) return false;
            if (got < 0) continue;
            pending.append(buf, static_cast<size_t>(got));
            // Recorded before the line is answered, so a client that has a reply will find its
            // command in Received.
            std::lock_guard<std::mutex> lock(mutex);
            received.append(buf, static_cast<size_t>(got));
        }
    }

    // MSG_NOSIGNAL keeps a client that has already gone from killing the test process with
    // SIGPIPE.
    void Reply(int conn, const std::string& text) { send(conn, text.data(), text.size(), MSG_NOSIGNAL); }

    void Session(int conn) {
        std::string pending, line;
        if (script.silent) {
            while (ReadLine(conn, pending, line)) {
            }
            return;
        }
        std::this_thread::sleep_for(script.greetingDelay);
        char probe;
        // Peeking leaves the byte for ReadLine, and MSG_DONTWAIT keeps a well-behaved client from
        // costing a timeout.
        if (recv(conn, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 1) earlyTalk = true;
        if (script.dripEvery.count() > 0) {
            for (char c : script.greeting) {
                std::this_thread::sleep_for(script.dripEvery);
                if (stop || send(conn, &c, 1, MSG_NOSIGNAL) != 1) return;
            }
            dripEnded = true;
        } else {
            Reply(conn, script.greeting);
        }
        bool inData = false;
        while (ReadLine(conn, pending, line)) {
            if (inData) {
                // Body lines get no reply until the lone dot; a line such as "..\r\n" is still
                // body.
                if (line == ".\r\n") {
                    inData = false;
                    Reply(conn, Answer(".", "250 queued\r\n"));
                }
                continue;
            }
            std::string word;
            for (char c : line) {
                if (c == ' ' || c == '\r' || c == '\n') break;
                word += static_cast<char>(toupper(static_cast<unsigned char>(c)));
            }
            std::string answer = Answer(word, word == "DATA"   ? "354 go ahead\r\n"
                                              : word == "QUIT" ? "221 bye\r\n"
                                                               : "250 ok\r\n");
            Reply(conn, answer);
            // A scripted refusal such as "554 no" leaves the session reading commands, not a body.
            if (word == "DATA" && answer[0] == '3') inData = true;
            if (word == "QUIT") return;
        }
    }

    std::string Answer(const std::string& word, const std::string& fallback) const {
        auto it = script.replies.find(word);
        return it == script.replies.end() ? fallback : it->second;
    }
};
