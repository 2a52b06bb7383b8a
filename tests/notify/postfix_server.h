// A private Postfix instance for the delivery tests: its own configuration,
// queue and maildir in a temporary directory, listening on a free loopback
// port, refusing bare LF line ends and unauthorised pipelining, delivering
// every mail for example.test to one maildir. Needs root (Postfix drops to
// its own user) and the Debian package postfix.
//
// The port is free when it is chosen, but another process (a test running
// beside this one) may bind it before Postfix does; Postfix's master then
// stops, while a connect to the port still succeeds. So the instance counts
// as started only once its own greeting (its directory's name in the
// banner) comes from the port, and a port that turned out taken is given up
// for another.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/test_prefix.h"

struct PostfixServer {
    std::string dir;
    int port = 0;
    pid_t master = -1;
    std::string error;

    // Starts the instance; false with error set when it cannot run. A test
    // passes firstPort to have the first try made on that port.
    bool Start(int firstPort = 0) {
        if (geteuid() != 0) return Fail("the mail server test needs root");
        if (access("/usr/sbin/postfix", X_OK) != 0) return Fail("postfix is not installed (scripts/deps.sh)");
        struct passwd* entry = getpwnam("postfix");
        if (entry == nullptr) return Fail("no postfix user");
        uid_t postfixUid = entry->pw_uid;
        gid_t postfixGid = entry->pw_gid;
        entry = getpwnam("nobody");
        if (entry == nullptr) return Fail("no nobody user");
        uid_t nobodyUid = entry->pw_uid;
        gid_t nobodyGid = entry->pw_gid;
        char templ[] = "/tmp/brimly-postfix-XXXXXX";
        if (mkdtemp(templ) == nullptr) return Fail("mkdtemp");
        dir = templ;
        chmod(dir.c_str(), 0755);  // Postfix's own user must reach its queue
        for (const char* sub : {"queue", "data", "vmail"}) mkdir((dir + "/" + sub).c_str(), 0755);
        if (chown((dir + "/data").c_str(), postfixUid, postfixGid) != 0 ||
            chown((dir + "/vmail").c_str(), nobodyUid, nobodyGid) != 0) {
            return Fail("chown");
        }
        std::string uid = std::to_string(nobodyUid), gid = std::to_string(nobodyGid);
        WriteFileBytes(dir + "/main.cf",
                       "compatibility_level = 3.6\n"
                       "queue_directory = " +
                           dir +
                           "/queue\n"
                           "data_directory = " +
                           dir +
                           "/data\n"
                           "maillog_file_prefixes = " +
                           dir +
                           "\n"
                           "maillog_file = " +
                           dir +
                           "/postfix.log\n"
                           "inet_interfaces = 127.0.0.1\n"
                           "inet_protocols = ipv4\n"
                           "myhostname = brimly-test.localdomain\n"
                           "smtpd_banner = $myhostname ESMTP " +
                           Banner() +
                           "\n"
                           "mydomain = localdomain\n"
                           "mydestination =\n"
                           "mynetworks = 127.0.0.0/8\n"
                           "relay_domains =\n"
                           "alias_maps =\n"
                           "alias_database =\n"
                           "smtputf8_enable = no\n"
                           "smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination\n"
                           "smtpd_forbid_bare_newline = reject\n"
                           "smtpd_forbid_bare_newline_exclusions =\n"
                           "smtpd_forbid_unauth_pipelining = yes\n"
                           "virtual_mailbox_domains = example.test\n"
                           "virtual_mailbox_base = " +
                           dir +
                           "/vmail\n"
                           "virtual_mailbox_maps = static:box/\n"
                           "virtual_uid_maps = static:" +
                           uid +
                           "\n"
                           "virtual_gid_maps = static:" +
                           gid + "\n");
        std::string services =
            "pickup unix n - n 60 1 pickup\n"
            "cleanup unix n - n - 0 cleanup\n"
            "qmgr unix n - n 300 1 qmgr\n"
            "rewrite unix - - n - - trivial-rewrite\n"
            "bounce unix - - n - 0 bounce\n"
            "defer unix - - n - 0 bounce\n"
            "trace unix - - n - 0 bounce\n"
            "verify unix - - n - 1 verify\n"
            "flush unix n - n 1000? 0 flush\n"
            "proxymap unix - - n - - proxymap\n"
            "smtp unix - - n - - smtp\n"
            "showq unix n - n - - showq\n"
            "error unix - - n - - error\n"
            "retry unix - - n - - error\n"
            "discard unix - - n - - discard\n"
            "local unix - n n - - local\n"
            "virtual unix - n n - - virtual\n"
            "anvil unix - - n - 1 anvil\n"
            "scache unix - - n - 1 scache\n"
            "postlog unix-dgram n - n - 1 postlogd\n";
        std::string tries;
        for (int attempt = 0; attempt < kPortTries; ++attempt) {
            port = attempt == 0 && firstPort != 0 ? firstPort : FreePort();
            WriteFileBytes(dir + "/master.cf",
                           "127.0.0.1:" + std::to_string(port) + " inet n - n - - smtpd\n" + services);
            if (attempt == 0 &&
                std::system(("/usr/sbin/postfix -c " + dir + " check >" + dir + "/check.out 2>&1").c_str()) != 0) {
                return Fail("postfix check failed: " + ReadFileBytes(dir + "/postfix.log"));
            }
            master = fork();
            if (master == 0) {
                int out = open((dir + "/start.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(out, 1);
                dup2(out, 2);
                execl("/usr/sbin/postfix", "postfix", "-c", dir.c_str(), "start-fg", static_cast<char*>(nullptr));
                _exit(127);
            }
            if (AwaitGreeting()) return true;
            tries += "port " + std::to_string(port) + ": " + ReadFileBytes(dir + "/start.out") + "\n";
            // A master still running never greeted in time: nothing to try
            // on another port.
            if (master > 0) {
                return Fail("postfix did not greet on its port: " + tries + ReadFileBytes(dir + "/postfix.log"));
            }
        }
        return Fail("postfix could not listen on any port tried: " + tries + ReadFileBytes(dir + "/postfix.log"));
    }

    // Stops the instance this object started and removes its directory.
    void Stop() {
        if (master > 0) {
            std::system(("/usr/sbin/postfix -c " + dir + " stop >/dev/null 2>&1").c_str());
            int status;
            int i = 0;
            while (waitpid(master, &status, WNOHANG) == 0 && i++ < 200) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (i > 200) {
                kill(master, SIGKILL);
                waitpid(master, &status, 0);
            }
            master = -1;
        }
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }

    // The next delivered message (removed from the maildir), or "" after a
    // generous wait.
    std::string TakeMessage() {
        std::string box = dir + "/vmail/box/new";
        for (int i = 0; i < 300; ++i) {
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(box, ec)) {
                std::string text = ReadFileBytes(entry.path());
                std::filesystem::remove(entry.path(), ec);
                return text;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "";
    }

    std::string Log() const { return ReadFileBytes(dir + "/postfix.log"); }

  private:
    bool Fail(const std::string& why) {
        error = why;
        return false;
    }

    static int FreePort() {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
        close(s);
        return ntohs(addr.sin_port);
    }

    // Tries made on fresh ports when the one chosen was taken before
    // Postfix bound it.
    static constexpr int kPortTries = 5;

    // The token in this instance's SMTP banner: its directory's name.
    std::string Banner() const { return std::filesystem::path(dir).filename().string(); }

    // Waits (a minute at most) until this instance's greeting comes from
    // the port: true. False once the master has ended (master is then -1:
    // a port taken by another process ends it), or after the wait.
    bool AwaitGreeting() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            int status;
            if (waitpid(master, &status, WNOHANG) == master) {
                master = -1;
                return false;
            }
            if (Greets()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // True when the server on the port sends this instance's greeting
    // within a few seconds.
    bool Greets() const {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        std::string line;
        if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            char buf[512];
            pollfd p{s, POLLIN, 0};
            while (line.find('\n') == std::string::npos && line.size() < sizeof buf && poll(&p, 1, 5000) == 1) {
                ssize_t n = read(s, buf, sizeof buf);
                if (n <= 0) break;
                line.append(buf, static_cast<size_t>(n));
            }
        }
        close(s);
        return line.rfind("220 ", 0) == 0 && line.find(" ESMTP " + Banner() + "\r\n") != std::string::npos;
    }
};
