#include "mount_check.h"

#include "ini_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "isapi.h"
#include "notify/virus_scan.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "records.h"
#include "settings/counter.h"
#include "settings/settings.h"
#include "text.h"
#include "upload/file_part.h"

namespace {

// The server variable the INI file's path is built from, SCRIPT_NAME, served
// as the host serves it to a request at the mount URL (conn); every other
// name is unknown. Too small a buffer fails with the size it needs.
BOOL WINAPI ScriptNameVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size) {
    const char* url = static_cast<const char*>(conn);
    if (name == nullptr || size == nullptr || strcmp(name, "SCRIPT_NAME") != 0) return FALSE;
    DWORD needed = static_cast<DWORD>(strlen(url) + 1);
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return FALSE;
    }
    memcpy(buffer, url, needed);
    *size = needed;
    return TRUE;
}

void Problem(MountCheck& c, const std::string& text) { c.findings.push_back({Severity::Problem, text}); }

void Warning(MountCheck& c, const std::string& text) { c.findings.push_back({Severity::Warning, text}); }

// A mapped host path: the platform's capacity for one.
using HostPath = char[PATH_MAX];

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

// The host of an absolute http(s) URL, without user and port; "" for any
// other URL (relative, javascript:, another scheme).
std::string UrlHost(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return "";
    std::string name = url.substr(0, scheme);
    if (!TextEqualsNoCase(name.c_str(), "http") && !TextEqualsNoCase(name.c_str(), "https")) return "";
    size_t start = scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority[0] == '[') return authority.substr(0, authority.find(']') + 1);
    return authority.substr(0, authority.find(':'));
}

// 1 when a file part could be stored under this name in TargetDir or a
// subdirectory of it: the client names it (PrefixFiles "no") or it has the
// form Prefix, counter, "-", client name; and the client name's extension
// is not refused by RejectExt.
bool UploadCouldTake(const std::string& name) {
    if (TextEqualsNoCase(gSettings.PrefixFiles, "no")) return !IsExtensionRejected(name.c_str());
    std::string prefix = gSettings.Prefix;
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    size_t at = prefix.size();
    if (at < name.size() && name[at] == '-') ++at;
    size_t digits = at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
    if (at == digits || at >= name.size() || name[at] != '-') return false;
    return !IsExtensionRejected(name.c_str() + at + 1);
}

// Creates and deletes a probe file in dir, as storing a file part and
// deleting the spool file do. "" when both work, else what failed.
std::string ProbeCreateAndDelete(const std::string& dir) {
    std::string probe = dir + "/.brimly-check-" + std::to_string(getpid());
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot create files in it: " + Errno(errno);
    close(fd);
    if (unlink(probe.c_str()) != 0)
        return "cannot delete files in it (" + Errno(errno) + "); the probe " + probe + " is left";
    return "";
}

// Maps a Windows path of the INI file as the extension does; false when it
// cannot be mapped (a drive missing below the prefix, a path too long).
bool Map(const char* windowsPath, std::string& out) {
    HostPath host;
    if (!MapWindowsPath(windowsPath, host, sizeof host)) return false;
    out = host;
    return true;
}

// "/real/path" or "/real/path (as written: c:\temp)".
std::string Shown(const std::string& real, const char* written) {
    return real == written ? real : real + "  (as written: " + written + ")";
}

// The INI file that has been read: missing (the defaults) or there, and
// whether its counter can be written.
void CheckIniFile(const std::string& ini, MountCheck& c) {
    struct stat st;
    bool exists = stat(ini.c_str(), &st) == 0;
    if (!exists) Problem(c, "the INI file " + ini + " does not exist: every key takes its default");

    // The counter is written through links to the file they name, in place
    // or by a new file renamed over the old one: the file must be writable
    // and so must its directory.
    std::string file = RealPath(ini), dir, name;
    SplitPath(file, dir, name);
    std::string why;
    struct stat dirSt;
    bool haveFile = exists && stat(file.c_str(), &st) == 0;
    if (haveFile && ((st.st_mode & 0222) == 0 || AccessError(file, W_OK) != 0)) {
        why = "the file is read-only";
    } else if (int err = AccessError(dir, W_OK | X_OK)) {
        why = "its directory " + dir + " is not writable (" + Errno(err) + ")";
    } else if (haveFile && stat(dir.c_str(), &dirSt) == 0 && (dirSt.st_mode & S_ISVTX) != 0 && st.st_uid != geteuid() &&
               dirSt.st_uid != geteuid()) {
        why = "its directory " + dir + " is sticky and the file belongs to another user";
    }
    if (!why.empty()) {
        Problem(c,
                "the counter in " + file + " cannot be written, " + why + ": every stored file gets the same counter");
    }
}

// The directory of the target files; targetReal is set when it exists.
void CheckTargetDir(std::string& targetReal, MountCheck& c) {
    std::string mapped;
    if (!Map(gSettings.TargetDir, mapped)) {
        c.facts.emplace_back("TargetDir", gSettings.TargetDir);
        Problem(c, std::string("TargetDir ") + gSettings.TargetDir +
                       " names no directory: its drive does not exist below the prefix, or it is too long");
        return;
    }
    std::string real = RealPath(mapped);
    c.facts.emplace_back("TargetDir", Shown(real, gSettings.TargetDir));
    struct stat st;
    if (stat(real.c_str(), &st) != 0) {
        Problem(c, "TargetDir " + real + " does not exist: every upload fails");
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        Problem(c, "TargetDir " + real + " is not a directory: every upload fails");
        return;
    }
    targetReal = real;
    std::string failed = ProbeCreateAndDelete(real);
    if (!failed.empty()) Problem(c, "TargetDir " + real + ": this user " + failed);
}

void CheckSpool(MountCheck& c) {
    std::string mapped;
    if (gSettings.SpoolPath[0] == '\0') {
        c.facts.emplace_back("spool file", "(none)");
        Problem(c, std::string("the spool file's path, TargetDir and /" SPOOL_FILE_NAME
                               ", is longer than 127 characters: every upload fails"));
        return;
    }
    c.facts.emplace_back("spool file", Map(gSettings.SpoolPath, mapped) ? RealPath(mapped) : gSettings.SpoolPath);
}

// The activity log; logReal is set to its real path when it has one.
void CheckLogFile(std::string& logReal, MountCheck& c) {
    std::string mapped;
    if (gSettings.LogFile[0] == '\0') {
        c.facts.emplace_back("LogFile", "(none)");
        Problem(c, "LogFile is empty: no event is logged");
        return;
    }
    if (!Map(gSettings.LogFile, mapped)) {
        c.facts.emplace_back("LogFile", gSettings.LogFile);
        Problem(c, std::string("LogFile ") + gSettings.LogFile +
                       " names no file: its drive does not exist below the prefix, or it is too long");
        return;
    }
    logReal = RealPath(mapped);
    c.facts.emplace_back("LogFile", Shown(logReal, gSettings.LogFile));
    std::string dir, name;
    SplitPath(logReal, dir, name);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        Problem(c, "the log's directory " + dir + " does not exist: no event is logged");
        return;
    }
    if (int err = AccessError(dir, W_OK | X_OK)) {
        Problem(c, "the log's directory " + dir + " is not writable (" + Errno(err) +
                       "): a new log cannot be started there");
    }
    if (stat(logReal.c_str(), &st) == 0) {
        if (int err = AccessError(logReal, W_OK))
            Problem(c, "the log " + logReal + " cannot be written (" + Errno(err) + "): no event is logged");
    }
}

void CheckScanner(MountCheck& c) {
    char scanTemplate[512];  // 511: [Security] VirusScan
    GetPrivateProfileStringA("Security", "VirusScan", "none", scanTemplate, sizeof scanTemplate,
                             gSettings.InitFilePath);
    if (TextEqualsNoCase(scanTemplate, "none")) {
        c.facts.emplace_back("VirusScan", scanTemplate);
        return;
    }
    // The command as it is started for a file stored in TargetDir.
    char sample[sizeof gSettings.TargetDir + 16];
    TextFormat(sample, sizeof sample, "%s\\%s", gSettings.TargetDir, "upload.txt");
    char command[SCAN_COMMAND_SIZE];
    if (!BuildScanCommand(scanTemplate, sample, command, sizeof command)) {
        c.facts.emplace_back("VirusScan", scanTemplate);
        Problem(c, "the VirusScan command is too long once a stored file's path is put in: it never runs");
        return;
    }
    HostPath program;
    if (!FindCommandProgram(command, sample, program, sizeof program)) {
        c.facts.emplace_back("VirusScan", scanTemplate);
        Problem(c, std::string("the virus scanner of VirusScan=") + scanTemplate +
                       " is not found or not executable: no stored file is scanned");
        return;
    }
    c.facts.emplace_back("VirusScan", std::string(scanTemplate) + "  (runs " + program + ")");
}

void CheckUrls(MountCheck& c) {
    static const std::string placeholder = UrlHost(DEFAULT_OK_URL);
    const struct {
        const char* label;
        const char* url;
    } urls[] = {{"Ok URL", gSettings.Ok}, {"Error URL", gSettings.Error}, {"Violation URL", gSettings.Violation}};
    for (const auto& u : urls) {
        c.facts.emplace_back(u.label, u.url);
        if (TextEqualsNoCase(UrlHost(u.url).c_str(), placeholder.c_str())) {
            Problem(c, std::string("the ") + u.label + " " + u.url + " names the placeholder host " + placeholder +
                           ": browsers are sent to a site that is not yours after an upload");
        }
    }
}

// A file of the extension inside TargetDir (or below it, where the target
// subdirectory of a request reaches) under a name an upload could take: it
// lies among the uploaded files, and every upload of its name is refused.
void CheckOutsideTargetDir(const char* what, const std::string& real, const std::string& targetReal, MountCheck& c) {
    if (real.empty() || targetReal.empty()) return;
    std::string dir, name;
    SplitPath(real, dir, name);
    std::string resolvedDir = RealPath(dir);
    bool inside = resolvedDir == targetReal || (resolvedDir.compare(0, targetReal.size(), targetReal) == 0 &&
                                                resolvedDir.size() > targetReal.size() &&
                                                (resolvedDir[targetReal.size()] == '/' || targetReal == "/"));
    if (inside && UploadCouldTake(name)) {
        Warning(c, std::string(what) + " " + real + " lies in TargetDir " + targetReal +
                       " under a name an upload could take: it sits among the uploaded files and uploads of "
                       "that name are refused (940); move it out, or refuse its extension in RejectExt");
    }
}

// The counter of a name Prefix, counter, "-", client name (as a file part
// is named with PrefixFiles on); false for any other name.
bool PrefixedCounter(const std::string& name, const std::string& prefix, long long& counter) {
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    size_t at = prefix.size();
    bool negative = at < name.size() && name[at] == '-';
    if (negative) ++at;
    size_t digits = at;
    long long value = 0;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9' && at - digits < 10)
        value = value * 10 + (name[at++] - '0');
    if (at == digits || at >= name.size() || name[at] != '-') return false;
    counter = negative ? -value : value;
    return true;
}

// The most names of TargetDir the check reads for the shared-prefix test:
// enough for any directory one looks after by hand, bounded so that a
// start-up never walks a million-file directory on a network file system.
constexpr size_t kPrefixScanNames = 100000;

// With PrefixFiles on, each INI file's counter numbers its own files once
// each. A file in TargetDir named with this Prefix and a counter that this
// INI file has not given out yet, or two files of one counter value, were
// named by another counter: another host (or another mount) with the same
// Prefix stores into this directory, or this counter started again. Their
// names then meet (940). Reads the directory only; adds nothing to it.
void CheckSharedPrefix(const std::string& targetReal, MountCheck& c) {
    if (targetReal.empty() || TextEqualsNoCase(gSettings.PrefixFiles, "no")) return;
    char stored[COUNTER_TEXT_SIZE];
    GetPrivateProfileStringA("Internal", "Counter", "0", stored, sizeof stored, gSettings.InitFilePath);
    long long counter = strtoll(stored, nullptr, 10);
    DIR* d = opendir(targetReal.c_str());
    if (d == nullptr) return;
    std::string prefix = gSettings.Prefix;
    // The directory's order is the file system's: the evidence named is
    // the lowest counter of each kind (and the lesser name), so that the
    // same directory always gives the same line.
    std::unordered_map<long long, std::string> seen;
    std::string ahead, twiceA, twiceB;
    long long aheadN = 0, twiceN = 0;
    size_t read = 0;
    while (dirent* e = readdir(d)) {
        if (++read > kPrefixScanNames) break;
        std::string name = e->d_name;
        long long n = 0;
        if (!PrefixedCounter(name, prefix, n)) continue;
        if (counter >= 0 && n > counter && (ahead.empty() || n < aheadN || (n == aheadN && name < ahead))) {
            ahead = name;
            aheadN = n;
        }
        auto [it, fresh] = seen.emplace(n, name);
        if (!fresh && (twiceA.empty() || n < twiceN)) {
            twiceA = std::min(it->second, name);
            twiceB = std::max(it->second, name);
            twiceN = n;
        }
    }
    closedir(d);
    if (ahead.empty() && twiceA.empty()) return;
    std::string evidence = !ahead.empty()
                               ? ahead + " carries a counter this INI file has not given out yet (it is at " +
                                     std::to_string(counter) + ")"
                               : twiceA + " and " + twiceB + " carry the same counter";
    Problem(c, "TargetDir " + targetReal + " holds files named with this Prefix (" + prefix +
                   ") by another counter: " + evidence +
                   ". Another host or mount with the same Prefix stores into this directory (or this counter "
                   "started again), and uploads of the same name are refused (940): give each one its own Prefix");
}

// The most of the INI file the name check reads: what the extension reads.
constexpr size_t kMostIniBytes = 4 << 20;

// Every section and key written in the INI file is one the extension reads.
void CheckIniNames(const std::string& ini, MountCheck& c) {
    int fd = open(ini.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // a missing or unreadable file has its own finding
    std::string text;
    char buf[65536];
    ssize_t got;
    while (text.size() < kMostIniBytes && (got = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(got));
    close(fd);
    for (const std::string& f : UnknownIniNames(text)) Problem(c, "the INI file " + ini + ", " + f);
}

// RejectExt is searched for the extension with its dot (".exe"), so an
// entry written without one (exe,bat,cmd) refuses nothing. Each name the
// list holds, separated by dots, commas, semicolons or blanks, must be
// found in it as ".name"; when one is not, the list is shown as it should
// be written: the names each with its dot, nothing between them.
void CheckRejectExt(MountCheck& c) {
    const char* list = gSettings.RejectExt;
    if (TextEqualsNoCase(list, "none") || list[0] == '\0') return;
    std::string written = list, proper, missed;
    std::string lower;
    for (char ch : written) lower += static_cast<char>(TextFoldAscii(ch));
    size_t at = 0;
    while (at < written.size()) {
        size_t start = written.find_first_not_of(".,; \t*", at);
        if (start == std::string::npos) break;
        size_t end = written.find_first_of(".,; \t*", start);
        std::string name = written.substr(start, end == std::string::npos ? std::string::npos : end - start);
        at = end == std::string::npos ? written.size() : end;
        proper += "." + name;
        std::string dotted = ".";
        for (char ch : name) dotted += static_cast<char>(TextFoldAscii(ch));
        if (lower.find(dotted) == std::string::npos) missed += (missed.empty() ? "" : ", ") + name;
    }
    if (missed.empty()) return;
    Problem(c, "RejectExt=" + written + " refuses no file of " + missed +
                   ": the list holds each extension with its dot and nothing between them; write RejectExt=" + proper);
}

}  // namespace

MountCheck CheckMount(const std::string& mountUrl) {
    MountCheck c;
    // The INI file's path comes from SCRIPT_NAME exactly as in a request.
    EXTENSION_CONTROL_BLOCK ecb;
    memset(&ecb, 0, sizeof ecb);
    ecb.cbSize = sizeof ecb;
    ecb.ConnID = const_cast<char*>(mountUrl.c_str());
    ecb.GetServerVariable = ScriptNameVariable;
    memset(&gSettings, 0, sizeof gSettings);
    if (!BuildInitFilePath(&ecb)) {
        Problem(c, "no INI file path can be built for SCRIPT_NAME " + mountUrl +
                       ": every request is answered with error page 601");
        return c;
    }
    std::string ini;
    std::string iniReal;
    bool mapped = Map(gSettings.InitFilePath, ini);
    if (mapped) iniReal = RealPath(ini);
    c.facts.emplace_back("INI file", mapped ? iniReal : std::string(gSettings.InitFilePath));
    if (!LoadSettings()) {
        int fd = open(iniReal.c_str(), O_RDONLY | O_CLOEXEC);
        std::string why = fd < 0 ? Errno(errno) : "it is not a whole readable file, or larger than the extension reads";
        if (fd >= 0) close(fd);
        Problem(c, "the INI file " + iniReal + " cannot be read (" + why +
                       "): every request is answered with error page 603");
        return c;
    }
    if (!mapped) {
        Problem(c, std::string("the INI file ") + gSettings.InitFilePath +
                       " has no place below the prefix (drive_c is missing): every key takes its default");
    } else {
        CheckIniFile(iniReal, c);
        CheckIniNames(iniReal, c);
    }
    std::string targetReal, logReal;
    CheckTargetDir(targetReal, c);
    CheckSharedPrefix(targetReal, c);
    CheckLogFile(logReal, c);
    CheckSpool(c);
    CheckUrls(c);
    CheckRejectExt(c);
    CheckScanner(c);
    CheckOutsideTargetDir("the log", logReal, targetReal, c);
    CheckOutsideTargetDir("the INI file", iniReal, targetReal, c);
    return c;
}
