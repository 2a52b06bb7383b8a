#include "check.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "check_tool.h"
#include "extension.h"
#include "install_layout.h"

namespace {

std::string Errno(int err) { return strerror(err); }

// The parent directory of a path ("." for a bare name) and its last part.
void SplitPath(const std::string& path, std::string& dir, std::string& name) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir.assign(1, '.');
        name = path;
    } else {
        dir = path.substr(0, slash == 0 ? 1 : slash);
        name = path.substr(slash + 1);
    }
}

// The path without links and dot segments where it exists; otherwise its
// directory's real path joined with its last part, or the path made
// absolute when that directory is missing too.
std::string RealPath(const std::string& path) {
    if (char* real = realpath(path.c_str(), nullptr)) {
        std::string out = real;
        free(real);
        return out;
    }
    std::string dir, name;
    SplitPath(path, dir, name);
    if (char* real = realpath(dir.c_str(), nullptr)) {
        std::string out = real;
        free(real);
        return out == "/" ? "/" + name : out + "/" + name;
    }
    if (!path.empty() && path[0] != '/') {
        if (char* cwd = getcwd(nullptr, 0)) {
            std::string out = std::string(cwd) + "/" + path;
            free(cwd);
            return out;
        }
    }
    return path;
}

// 0 when this process (its effective ids) may do what mode asks of path,
// else the errno of the refusal.
int AccessError(const std::string& path, int mode) {
    return faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? 0 : errno;
}

// What the host makes or opens in the prefix at its start, checked for
// this user: the lock file (opened for reading and writing, created when
// missing), the body directory tmp/ (files created and deleted in it) and
// the drives' directories (created when missing). One problem text for
// each that would stop the start or a large body; nothing is created.
std::vector<std::string> PrefixUseProblems(const std::string& prefix) {
    std::vector<std::string> out;
    struct stat st;
    // A missing entry is made in its parent: the parent must let us.
    auto creatable = [&](const std::string& path, const std::string& parent, const char* what) {
        if (int err = AccessError(parent, W_OK | X_OK))
            out.push_back("the " + std::string(what) + " " + path + " does not exist and cannot be made in " + parent +
                          " (" + Errno(err) + ")");
    };
    std::string lock = prefix + "/brimly-host.lock";
    if (lstat(lock.c_str(), &st) != 0) {
        creatable(lock, prefix, "lock file");
    } else if (!S_ISREG(st.st_mode)) {
        out.push_back("the lock file " + lock + " is not a regular file: the host cannot start");
    } else if (int err = AccessError(lock, R_OK | W_OK)) {
        const struct passwd* owner = getpwuid(st.st_uid);
        out.push_back("the lock file " + lock + " cannot be opened for writing (" + Errno(err) + "; it belongs to " +
                      (owner ? owner->pw_name : std::to_string(st.st_uid)) +
                      "): the host cannot start; remove it or give it to this user");
    }
    const char* dirs[][2] = {{"/tmp", "body directory"},
                             {"/extensions", "directory of the extensions' copies"},
                             {"/drive_c", "drive directory"},
                             {"/drive_c/windows", "Windows directory"},
                             {"/drive_c/temp", "default TargetDir"}};
    for (const auto& d : dirs) {
        std::string path = prefix + d[0];
        std::string dir, name;
        SplitPath(path, dir, name);
        if (stat(path.c_str(), &st) != 0) {
            if (stat(dir.c_str(), &st) == 0)  // else the parent's own line says it
                creatable(path, dir, d[1]);
        } else if (!S_ISDIR(st.st_mode)) {
            out.push_back("the " + std::string(d[1]) + " " + path + " is not a directory");
        } else if (d[0] == std::string("/tmp")) {
            if (int err = AccessError(path, W_OK | X_OK))
                out.push_back("the body directory " + path + " is not writable (" + Errno(err) +
                              "): every body larger than 64 KiB fails");
        } else if (d[0] == std::string("/extensions")) {
            if (int err = AccessError(path, W_OK | X_OK))
                out.push_back("the directory of the extensions' copies " + path + " is not writable (" + Errno(err) +
                              "): the host cannot start");
        }
    }
    return out;
}

}  // namespace

int RunConfigurationCheck(const HostOptions& opts) {
    std::vector<std::string> problems;
    auto problem = [&](const std::string& where, const std::string& text) {
        problems.push_back(where.empty() ? text : where + ": " + text);
        std::cerr << "brimly-host: " << problems.back() << std::endl;
    };

    size_t warnings = 0;
    auto warning = [&](const std::string& where, const std::string& text) {
        ++warnings;
        std::cerr << "brimly-host: " << (where.empty() ? "" : where + ": ") << "warning: " << text << std::endl;
    };

    std::cout << "prefix         ";
    if (char* real = realpath(opts.prefix.c_str(), nullptr)) {
        std::cout << real << std::endl;
        setenv("BRIMLY_PREFIX", real, 1);
        for (const std::string& p : PrefixUseProblems(real)) problem("", p);
        free(real);
    } else {
        std::cout << opts.prefix << std::endl;
        problem("", "the prefix " + opts.prefix + " does not exist (" + Errno(errno) + ")");
        setenv("BRIMLY_PREFIX", opts.prefix.c_str(), 1);
    }
    std::cout << "docroot        ";
    if (char* real = realpath(opts.docroot.c_str(), nullptr)) {
        std::cout << real << std::endl;
        free(real);
    } else {
        std::cout << opts.docroot << std::endl;
        problem("", "the docroot " + opts.docroot + " cannot be used (" + Errno(errno) + ")");
    }

    std::cout << "access log     " << (opts.accessLog == "-" ? "standard error" : RealPath(opts.accessLog))
              << std::endl;
    if (opts.accessLog != "-") {
        // Opening it would create it: the rights that opening needs are checked
        // instead, and what the open would meet besides them: a directory in
        // the log's place, or a file in its directory's (ENOTDIR).
        std::string dir, name;
        SplitPath(opts.accessLog, dir, name);
        struct stat st;
        int err;
        if (stat(opts.accessLog.c_str(), &st) == 0)
            err = S_ISDIR(st.st_mode) ? EISDIR : AccessError(opts.accessLog, W_OK);
        else if (errno != ENOENT) err = errno;
        else err = AccessError(dir, W_OK | X_OK);
        if (err) problem("", "the access log " + opts.accessLog + " cannot be written (" + Errno(err) + ")");
    }

    for (const Mount& m : opts.mounts) {
        std::cout << "mount          " << m.url << " = " << m.library << std::endl;
        LoadedExtension ext;
        std::string error;
        if (!LoadExtension(m, ext, error)) {
            problem(m.url, error);
            continue;
        }
        MountFindings c = RunCheckTool(CheckTool(), m.url);
        for (const auto& f : c.facts) {
            std::string label = f.first;
            label.resize(std::max<size_t>(label.size(), 13), ' ');
            std::cout << "  " << label << "  " << f.second << std::endl;
        }
        for (const std::string& p : c.problems) problem(m.url, p);
        for (const std::string& w : c.warnings) warning(m.url, w);
        StopExtension(ext);
    }

    const struct passwd* pw = getpwuid(geteuid());
    std::cout << "checked as user " << (pw ? pw->pw_name : "?") << " (uid " << geteuid() << ")" << std::endl;
    std::string counted =
        warnings == 0 ? "" : ", " + std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings");
    if (problems.empty()) {
        std::cout << "configuration ok" << counted << std::endl;
        return 0;
    }
    std::cout << problems.size() << (problems.size() == 1 ? " problem" : " problems") << counted << std::endl;
    return 1;
}
