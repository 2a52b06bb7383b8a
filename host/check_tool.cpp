#include "check_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace {

// The most of the tool's output that is read: far more than the records of
// any mount, bounded so that a tool gone wrong cannot fill the host.
constexpr size_t kMostRecordBytes = 1 << 20;

// The most of an unreadable line that a problem quotes.
constexpr size_t kQuotedLine = 200;

// A field of a record with its escapes (\\, \t, \r, \n) undone.
std::string Unescape(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        char ch = field[i];
        if (ch == '\\' && i + 1 < field.size()) {
            char next = field[++i];
            ch = next == 't' ? '\t' : next == 'r' ? '\r' : next == 'n' ? '\n' : next;
        }
        out += ch;
    }
    return out;
}

std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(Unescape(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// Reads one record line into found; false when it is no record.
bool ReadRecord(const std::string& line, MountFindings& found) {
    std::vector<std::string> f = SplitFields(line);
    if (f[0] == "mount" && f.size() == 2) return true;
    if (f[0] == "fact" && f.size() == 3) {
        found.facts.emplace_back(f[1], f[2]);
        return true;
    }
    if (f[0] == "problem" && f.size() == 2) {
        found.problems.push_back(f[1]);
        return true;
    }
    if (f[0] == "warning" && f.size() == 2) {
        found.warnings.push_back(f[1]);
        return true;
    }
    return false;
}

// Starts the tool with its standard output on a pipe and its standard
// input on /dev/null; its standard error is the host's. Gives the pid, or
// -1 with err set; out is the pipe's reading end.
pid_t Start(const std::string& tool, const std::string& mountUrl, int& out, int& err) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        err = errno;
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string records = "--records";
    char* argv[] = {const_cast<char*>(tool.c_str()), records.data(), const_cast<char*>(mountUrl.c_str()), nullptr};
    pid_t pid = -1;
    err = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (err != 0) {
        close(fds[0]);
        return -1;
    }
    out = fds[0];
    return pid;
}

}  // namespace

MountFindings RunCheckTool(const std::string& tool, const std::string& mountUrl) {
    MountFindings found;
    const std::string named = "the configuration check " + tool;
    int out = -1, err = 0;
    pid_t pid = Start(tool, mountUrl, out, err);
    if (pid < 0) {
        found.problems.push_back(named + " cannot be run (" + strerror(err) + ")");
        return found;
    }
    // Read to the end, so that the tool never waits on a full pipe; what is
    // past the bound is read and dropped.
    std::string text;
    bool cut = false;
    char buf[16384];
    for (;;) {
        ssize_t n = read(out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t take = std::min(static_cast<size_t>(n), kMostRecordBytes - text.size());
        text.append(buf, take);
        cut = cut || take < static_cast<size_t>(n);
    }
    close(out);
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    int waitErr = waited < 0 ? errno : 0;

    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && !ReadRecord(line, found)) {
            found.problems.push_back(named + " wrote a line that is no record: " + line.substr(0, kQuotedLine));
        }
        start = end + 1;
    }
    if (cut) found.problems.push_back(named + " wrote more than " + std::to_string(kMostRecordBytes) + " bytes");
    if (waitErr != 0) {
        found.problems.push_back(named + " ended unseen (" + strerror(waitErr) + ")");
    } else if (WIFSIGNALED(status)) {
        found.problems.push_back(named + " was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                 strsignal(WTERMSIG(status)) + ")");
    } else if (WEXITSTATUS(status) > 1) {
        found.problems.push_back(named + " failed with status " + std::to_string(WEXITSTATUS(status)));
    } else if (WEXITSTATUS(status) == 1 && found.problems.empty()) {
        found.problems.push_back(named + " failed with status 1 and named no problem");
    }
    return found;
}
