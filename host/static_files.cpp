/*
 * Turns a decoded request path into an open descriptor in two stages: the text is first rebuilt
 * segment by segment below the docroot, then the file system resolves its links and the result is
 * compared with the docroot again. A directory takes a second round of the same checks for its
 * index.html. The facts handed back come from the opened descriptor, while the media type comes
 * from the resolved name, so a link is typed by its target. Except for fd, which is set to -1
 * first, the outputs change only on success.
 */
#include "static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "urls.h"

namespace {

bool IsInside(const std::string& root, const std::string& path) {
    if (path == root) return true;
    // The root "/" already ends in the slash that the general test looks for after the prefix.
    if (root == "/") return !path.empty() && path[0] == '/';
    // The byte after the prefix has to be a slash: with root "/srv/www", "/srv/www/a" is inside
    // but "/srv/www2/a" is not.
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// realpath into a std::string; false when the path does not exist.
bool RealPath(const std::string& path, std::string& out) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return false;
    // realpath allocates the result when given a null buffer, so it is copied and then freed here.
    out = resolved;
    free(resolved);
    return true;
}

}  // namespace

const char* ContentTypeFor(std::string_view name) {
    static const struct {
        const char* ext;
        const char* type;
    } types[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".shtml", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
    };
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    // A dot in a folder's name is no extension: "/v1.2/readme" has its last dot before its last
    // slash and gets the default type.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        std::string_view ext = name.substr(dot);
        for (const auto& t : types)
            if (EqualsIgnoreCase(ext, t.ext)) return t.type;
    }
    return "application/octet-stream";
}

StaticStatus OpenStaticFile(const std::string& docrootReal, std::string_view decodedPath, int& fd,
                            unsigned long long& size, std::string& contentType) {
    fd = -1;
    if (decodedPath.empty() || decodedPath[0] != '/') return StaticStatus::NotFound;

    // Rebuild the path from its segments: empty and "." segments drop out,
    // ".." is refused outright rather than resolved.
    std::string candidate = docrootReal;
    // Starts past the leading slash; "/a//b/" gives the segments "a", "", "b" and "", of which two
    // are kept.
    size_t start = 1;
    while (start <= decodedPath.size()) {
        size_t end = decodedPath.find('/', start);
        if (end == std::string_view::npos) end = decodedPath.size();
        std::string_view seg = decodedPath.substr(start, end - start);
        if (seg == "..") return StaticStatus::NotFound;
        if (!seg.empty() && seg != ".") {
            candidate += '/';
            candidate.append(seg);
        }
        start = end + 1;
    }

    std::string real;
    if (!RealPath(candidate, real) || !IsInside(docrootReal, real)) return StaticStatus::NotFound;
    struct stat st;
    if (stat(real.c_str(), &st) != 0) return StaticStatus::NotFound;
    if (S_ISDIR(st.st_mode)) {
        std::string index;
        // index.html may itself be a link, so it is resolved and compared with the docroot anew.
        if (!RealPath(real + "/index.html", index) || !IsInside(docrootReal, index)) return StaticStatus::NotFound;
        real = index;
        if (stat(real.c_str(), &st) != 0) return StaticStatus::NotFound;
    }
    if (!S_ISREG(st.st_mode)) return StaticStatus::NotFound;

    // The resolved path has no links left; O_NOFOLLOW and the identity check
    // refuse a file that was swapped for a link in between.
    int f = open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (f < 0) {
        // Running out of descriptors says nothing about the file, so it is kept apart from
        // NotFound.
        if (errno == EMFILE || errno == ENFILE) return StaticStatus::Busy;
        return errno == EACCES ? StaticStatus::Forbidden : StaticStatus::NotFound;
    }
    struct stat opened;
    if (fstat(f, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
        close(f);
        return StaticStatus::NotFound;
    }
    fd = f;
    size = static_cast<unsigned long long>(opened.st_size);
    contentType = ContentTypeFor(real);
    return StaticStatus::Ok;
}
