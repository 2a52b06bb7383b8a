// A private Postfix instance for the delivery tests: its own configuration,
// queue and maildir in a temporary directory, listening on a free loopback
// port, refusing bare LF line ends and unauthorised pipelining, delivering
// every mail for example.test to one maildir. Needs root (Postfix drops to
// its own user) and the Debian package postfix.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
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

    // Starts the instance; false with error set when it cannot run.
    bool Start() {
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
        port = FreePort();
        std::string uid = std::to_string(nobodyUid), gid = std::to_string(nobodyGid);
        WriteFileBytes(dir + "/main.cf",
                       "compatibility_level = 3.6\n"
                       "queue_directory = " + dir + "/queue\n"
                       "data_directory = " + dir + "/data\n"
                       "maillog_file_prefixes = " + dir + "\n"
                       "maillog_file = " + dir + "/postfix.log\n"
                       "inet_interfaces = 127.0.0.1\n"
                       "inet_protocols = ipv4\n"
                       "myhostname = brimly-test.localdomain\n"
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
                       "virtual_mailbox_base = " + dir + "/vmail\n"
                       "virtual_mailbox_maps = static:box/\n"
                       "virtual_uid_maps = static:" + uid + "\n"
                       "virtual_gid_maps = static:" + gid + "\n");
        WriteFileBytes(dir + "/master.cf",
                       "127.0.0.1:" + std::to_string(port) + " inet n - n - - smtpd\n"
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
                       "postlog unix-dgram n - n - 1 postlogd\n");
        if (std::system(("/usr/sbin/postfix -c " + dir + " check >" + dir + "/check.out 2>&1").c_str()) != 0) {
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
        for (int i = 0; i < 300; ++i) {
            if (Listening()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return Fail("postfix did not listen: " + ReadFileBytes(dir + "/start.out") + ReadFileBytes(dir + "/postfix.log"));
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

    bool Listening() const {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(s);
        return ok;
    }
};
