/*
 * Creates the directory tree of a prefix, resolves the prefix to an absolute path and takes an
 * exclusive flock on a file inside it, so that a second host on the same prefix is refused. The
 * directories come first because realpath fails on a path that does not exist. The lock lasts as
 * long as the returned descriptor stays open, so the caller must keep it.
 */
#include "prefix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// mkdir -p for one path; true when it exists as a directory afterwards.
bool MakeDirectories(const std::string& path, std::string& error) {
    std::string partial;
    size_t pos = 0;
    // "/srv/p" yields "", "/srv" and "/srv/p"; the empty one is skipped.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        partial = path.substr(0, next);
        pos = next + 1;
        if (partial.empty() || partial == "." || partial == "..") continue;
        // EEXIST also covers a plain file of that name, which the stat below refuses.
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "cannot create " + partial + ": " + strerror(errno);
            return false;
        }
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = path + " is not a directory";
        return false;
    }
    return true;
}

}  // namespace

int PreparePrefix(const std::string& prefix, std::string& absolutePrefix, std::string& error) {
    for (const char* sub : {"/drive_c/windows", "/drive_c/temp"}) {
        if (!MakeDirectories(prefix + sub, error)) return -1;
    }
    char* real = realpath(prefix.c_str(), nullptr);
    if (!real) {
        error = "cannot resolve prefix " + prefix + ": " + strerror(errno);
        return -1;
    }
    absolutePrefix = real;
    free(real);

    std::string lockPath = absolutePrefix + "/brimly-host.lock";
    // No O_TRUNC: it would wipe the holder's pid before the lock is won.
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open " + lockPath + ": " + strerror(errno);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved because pread may overwrite errno.
        int lockErr = errno;
        char owner[32] = {0};
        ssize_t n = pread(fd, owner, sizeof owner - 1, 0);
        std::string who = n > 0 ? std::string(owner, static_cast<size_t>(n)) : std::string("?");
        while (!who.empty() && (who.back() == '\n' || who.back() == ' ')) who.pop_back();
        error = lockErr == EWOULDBLOCK
                    ? "prefix " + absolutePrefix + " is in use by another brimly-host (pid " + who + ")"
                    : "cannot lock " + lockPath + ": " + strerror(lockErr);
        close(fd);
        return -1;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    // Emptied first, since "99" written over "12345" would leave old digits behind.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The pid is only information for the refusal message; the lock holds without it.
    }
    return fd;
}
