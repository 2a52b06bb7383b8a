/*
 * Loads extension libraries and serves the callbacks through which a running extension reads its
 * request and writes its answer. Loading opens a library, resolves its entry points and asks for
 * its version; a mount that would share a handle is loaded from a copied file. For a request,
 * PrepareControlBlock points the control block at the request's own strings and at the Host
 * functions, then RunExtension enters the extension. The callbacks find the request again through
 * ConnID, and wroteRaw, redirected and clientGone carry state from one call to the next.
 */
#include "extension.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "urls.h"

namespace {

constexpr size_t kRawHeadKept = 64;  // enough of the first line for its status code

// Turns the handle an extension passes back into its request. A null handle or a wrong magic gives
// null, which the callbacks answer with EINVAL.
ExtensionRequest* RequestOf(HCONN conn) {
    ExtensionRequest* req = static_cast<ExtensionRequest*>(conn);
    if (!req || req->magic != ExtensionRequest::kMagic) return nullptr;
    return req;
}

// Upper-cases ASCII letters and turns '-' into '_', so Accept-Encoding becomes
// HTTP_ACCEPT_ENCODING.
std::string HeaderVariableName(std::string_view header) {
    std::string name = "HTTP_";
    for (char c : header) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (c == '-') c = '_';
        name += c;
    }
    return name;
}

// Tops up the kept start of the answer over several writes: with 60 bytes held and 10 arriving, 4
// are added. Callers run it before the sink's write, so wroteRaw is set even when that write
// fails.
void NoteWritten(ExtensionRequest& req, const char* data, size_t n) {
    if (req.rawHead.size() < kRawHeadKept) req.rawHead.append(data, std::min(n, kRawHeadKept - req.rawHead.size()));
    req.wroteRaw = true;
}

BOOL WINAPI HostGetServerVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size) {
    ExtensionRequest* req = RequestOf(conn);
    if (!req || !name || !size) {
        errno = EINVAL;
        return FALSE;
    }
    std::string value;
    if (!LookupServerVariable(*req, name, value)) {
        errno = ENOENT;
        return FALSE;
    }
    // The size plus its NUL must fit a DWORD: 0xFFFFFFFF bytes would make needed wrap to 0.
    if (value.size() >= 0xFFFFFFFFu) {
        errno = E2BIG;
        return FALSE;
    }
    DWORD needed = static_cast<DWORD>(value.size() + 1);
    // A null or short buffer serves as a size query: the extension learns the size with the NUL (3
    // for "80"), can allocate that much and ask again.
    if (!buffer || *size < needed) {
        *size = needed;
        errno = ENOBUFS;
        return FALSE;
    }
    memcpy(buffer, value.data(), value.size());
    static_cast<char*>(buffer)[value.size()] = '\0';
    *size = needed;
    return TRUE;
}

BOOL WINAPI HostWriteClient(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD reserved) {
    ExtensionRequest* req = RequestOf(conn);
    // The outcome is reported by the return value alone, so a call that asks for asynchronous
    // writing is refused rather than done synchronously.
    if (!req || !bytes || (*bytes > 0 && !buffer) || (reserved & HSE_IO_ASYNC)) {
        errno = EINVAL;
        return FALSE;
    }
    // An empty write leaves wroteRaw alone, so a redirect or a response header can still follow.
    if (*bytes == 0) return TRUE;
    if (req->clientGone) {
        *bytes = 0;
        errno = EPIPE;
        return FALSE;
    }
    const char* data = static_cast<const char*>(buffer);
    NoteWritten(*req, data, *bytes);
    int err = 0;
    if (!req->sink->Write(data, *bytes, err)) {
        req->clientGone = true;
        *bytes = 0;
        errno = err ? err : EPIPE;
        return FALSE;
    }
    return TRUE;
}

// ReadClient when the refill buffer does not hold all the bytes asked for:
// the checks, a refill from the body source, and a short read at its end.
// Kept out of line so that the fast path below needs no stack frame.
[[gnu::noinline]] BOOL ReadClientRefilling(HCONN conn, LPVOID buffer, LPDWORD size) {
    ExtensionRequest* req = RequestOf(conn);
    if (!req || !size || (*size > 0 && !buffer)) {
        errno = EINVAL;
        return FALSE;
    }
    if (*size == 0) return TRUE;
    // The source is read only when the buffer is used up, which keeps the bytes in order. A
    // request for 4 with 3 left gets those 3, and the next call refills.
    if (req->refillPos == req->refillLen) {
        req->refillPos = req->refillLen = 0;
        if (!req->bodyEnded && req->body) {
            if (req->refill.size() < kBodyRefillBytes) req->refill.resize(kBodyRefillBytes);
            int err = 0;
            long long n = req->body->Read(req->refill.data(), req->refill.size(), err);
            // Both positions are already 0, so after a failure the buffer counts as empty and a
            // later call tries the source again.
            if (n < 0) {
                *size = 0;
                errno = err ? err : EIO;
                return FALSE;
            }
            // The end is remembered: later calls do not read the source again and succeed with a
            // size of 0.
            if (n == 0) req->bodyEnded = true;
            req->refillLen = static_cast<size_t>(n);
        }
    }
    // One call gives at most what the buffer holds, so a large request can come back short before
    // the body ends.
    size_t n = std::min<size_t>(*size, req->refillLen - req->refillPos);
    if (n > 0) memcpy(buffer, req->refill.data() + req->refillPos, n);
    req->refillPos += n;
    *size = static_cast<DWORD>(n);
    return TRUE;
}

// The extension reads its body 4 bytes a call, so this is called once per
// 4 body bytes: such a call that the refill buffer can serve whole is one
// 4-byte move and nothing else (no stack frame, no call to memcpy). The
// magic is checked before any other field is read, as RequestOf does; any
// other call goes the long way.
BOOL WINAPI HostReadClient(HCONN conn, LPVOID buffer, LPDWORD size) {
    ExtensionRequest* req = static_cast<ExtensionRequest*>(conn);
    if (req && req->magic == ExtensionRequest::kMagic && size && *size == 4 && buffer) {
        size_t pos = req->refillPos;
        // refillPos never passes refillLen, so this unsigned difference cannot wrap. On success
        // *size already holds 4, the count to report.
        if (req->refillLen - pos >= 4) {
            memcpy(buffer, req->refill.data() + pos, 4);
            req->refillPos = pos + 4;
            return TRUE;
        }
    }
    return ReadClientRefilling(conn, buffer, size);
}

BOOL WINAPI HostServerSupportFunction(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size, LPDWORD dataType) {
    ExtensionRequest* req = RequestOf(conn);
    if (!req) {
        errno = EINVAL;
        return FALSE;
    }
    int err = 0;
    switch (request) {
    case HSE_REQ_SEND_URL_REDIRECT_RESP: {
        // A redirect is an answer of its own, so it is taken once and only while no raw bytes have
        // been written.
        if (!buffer || req->redirected || req->wroteRaw) {
            errno = EINVAL;
            return FALSE;
        }
        const char* url = static_cast<const char*>(buffer);
        // A given size is an upper bound: the URL ends at its NUL or after *size bytes, whichever
        // comes first. Without a size it must end in a NUL.
        size_t len = size ? strnlen(url, *size) : strlen(url);
        if (len == 0) {
            errno = EINVAL;
            return FALSE;
        }
        // Set before the attempt, so even a failed redirect bars a second one and a response
        // header.
        req->redirected = true;
        if (!req->sink->Redirect(EncodeLocation(std::string_view(url, len)), err)) {
            req->clientGone = true;
            errno = err ? err : EPIPE;
            return FALSE;
        }
        return TRUE;
    }
    case HSE_REQ_SEND_RESPONSE_HEADER: {
        if (req->redirected || req->wroteRaw || req->clientGone) {
            errno = EINVAL;
            return FALSE;
        }
        // The status ("200 OK" when none is given) and the extension's own
        // header lines, which end with the empty line.
        std::string head = "HTTP/1.1 ";
        head += buffer ? static_cast<const char*>(buffer) : "200 OK";
        head += "\r\n";
        // For this request the last argument points to header text, not to a DWORD, hence the
        // cast. Without it the empty line that ends the head is added here.
        if (dataType) head += reinterpret_cast<const char*>(dataType);
        else head += "\r\n";
        // The head is noted as WriteClient's bytes are, so that StatusOfRawHead can later find its
        // status.
        NoteWritten(*req, head.data(), head.size());
        if (!req->sink->Write(head.data(), head.size(), err)) {
            req->clientGone = true;
            errno = err ? err : EPIPE;
            return FALSE;
        }
        return TRUE;
    }
    case HSE_REQ_DONE_WITH_SESSION: return TRUE;
    case HSE_REQ_BRIMLY_BODY_FILE: {
        // The whole body's file, so that the extension can name it instead
        // of writing its bytes again.
        if (req->bodyFile < 0 || !req->view || req->viewBytes != req->ecb.cbTotalBytes || !buffer || !size ||
            *size < sizeof(intptr_t)) {
            errno = ENOTSUP;
            return FALSE;
        }
        *static_cast<intptr_t*>(buffer) = req->bodyFile;
        *size = sizeof(intptr_t);
        return TRUE;
    }
    case HSE_REQ_SEND_URL:  // a local redirect: not offered
    default: errno = ENOTSUP; return FALSE;
    }
}

// The entry points of a library dlopen gave, and its GetExtensionVersion.
bool StartExtension(const Mount& mount, LoadedExtension& ext, std::string& error) {
    auto getVersion = reinterpret_cast<PFN_GETEXTENSIONVERSION>(dlsym(ext.handle, "GetExtensionVersion"));
    ext.proc = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(dlsym(ext.handle, "HttpExtensionProc"));
    // Both entry points are checked before either is called, so a library that lacks one is
    // refused before its GetExtensionVersion runs.
    if (!getVersion || !ext.proc) {
        error = mount.library + " does not export GetExtensionVersion and HttpExtensionProc";
        return false;
    }
    HSE_VERSION_INFO info;
    memset(&info, 0, sizeof info);
    if (!getVersion(&info)) {
        error = mount.library + ": GetExtensionVersion refused to start";
        return false;
    }
    // The extension fills this array and may leave out the NUL; forcing the last byte keeps the
    // string assignment below inside it.
    info.lpszExtensionDesc[sizeof info.lpszExtensionDesc - 1] = '\0';
    ext.version = info.dwExtensionVersion;
    ext.description = info.lpszExtensionDesc;
    return true;
}

void* OpenLibrary(const std::string& path, std::string& error) {
    // Clears any older error text, so that the message read after a failure belongs to this
    // dlopen.
    dlerror();
    // RTLD_NOW makes an unresolved function fail here rather than in the middle of a request.
    // RTLD_LOCAL keeps this library's symbols from resolving those of libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        error = "cannot load " + path + ": " + (why ? why : "unknown error");
    }
    return handle;
}

bool Loaded(const std::vector<LoadedExtension>& loaded, const void* handle) {
    return std::any_of(loaded.begin(), loaded.end(), [&](const LoadedExtension& e) { return e.handle == handle; });
}

// The file the dynamic loader mapped for handle, as it found it.
std::string MappedFile(void* handle) {
    // The configured name may have been found by a library search and need not be a path, so the
    // path comes from the loader's link map.
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
    return map->l_name;
}

// Copies the file `from` into a new file `to`: created exclusively (never
// through a link, never over another file), readable and executable by
// this user only, and whole, or false with a message.
bool CopyLibrary(const std::string& from, const std::string& to, std::string& error) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = "cannot read " + from + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    int out = -1;
    if (fstat(in, &st) != 0 ||
        (out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0500)) < 0) {
        error = "cannot create " + to + ": " + strerror(errno);
        close(in);
        return false;
    }
    off_t copied = 0;
    bool byKernel = true;
    std::vector<char> buffer;
    int err = 0;
    while (copied < st.st_size) {
        ssize_t n = -1;
        if (byKernel) {
            n = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(st.st_size - copied), 0);
            // The kernel may not copy between these two files, for example across file systems
            // (EXDEV). The null offsets above advance both descriptors' own positions, so read and
            // write carry on from there without a seek.
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                byKernel = false;
                continue;
            }
        } else {
            buffer.resize(64 * 1024);
            n = read(in, buffer.data(), buffer.size());
            if (n > 0 && write(out, buffer.data(), static_cast<size_t>(n)) != n) n = -1;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;  // 0: the file got shorter while it was copied
            break;
        }
        copied += n;
    }
    // close can report a delayed write error, so its result counts, but an earlier error stays the
    // one reported.
    if (close(out) != 0 && !err) err = errno;
    close(in);
    if (err) {
        error = "cannot copy " + from + " to " + to + ": " + strerror(err);
        // Removing the partial copy also frees the name for the O_EXCL open of a later attempt.
        unlink(to.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool LoadExtension(const Mount& mount, LoadedExtension& ext, std::string& error) {
    ext.url = mount.url;
    ext.library = mount.library;
    ext.handle = OpenLibrary(mount.library, error);
    return ext.handle && StartExtension(mount, ext, error);
}

bool LoadExtensionInstance(const Mount& mount, size_t index, const std::vector<LoadedExtension>& loaded,
                           const std::string& copyDir, LoadedExtension& ext, std::string& error) {
    ext.url = mount.url;
    ext.library = mount.library;
    void* handle = OpenLibrary(mount.library, error);
    if (!handle) return false;
    if (Loaded(loaded, handle)) {
        std::string file = MappedFile(handle);
        // Gives back only the reference this dlopen took; the instance
        // that owns the handle keeps its own.
        dlclose(handle);
        if (file.empty()) {
            error = "cannot find the file of " + mount.library + " to load it once more";
            return false;
        }
        // Index 2 and /opt/libx.so give 2-libx.so in copyDir; the index keeps mounts of the same
        // library apart. For a path without a slash, npos + 1 wraps to 0 and the whole name is
        // used.
        ext.copy = copyDir + "/" + std::to_string(index) + "-" + file.substr(file.rfind('/') + 1);
        if (!CopyLibrary(file, ext.copy, error)) {
            // The copy may have failed because that name already existed. Clearing it keeps
            // RemoveExtensionCopy from unlinking a file this instance did not create.
            ext.copy.clear();
            return false;
        }
        handle = OpenLibrary(ext.copy, error);
        // A known handle here would mean two mounts sharing one set of globals, so the load fails
        // instead.
        if (handle && Loaded(loaded, handle)) {
            dlclose(handle);
            handle = nullptr;
            error = "loading the copy " + ext.copy + " gave the instance of " + mount.library + " again";
        }
        if (!handle) {
            RemoveExtensionCopy(ext);
            return false;
        }
    }
    ext.handle = handle;
    if (!StartExtension(mount, ext, error)) {
        RemoveExtensionCopy(ext);
        return false;
    }
    return true;
}

void StopExtension(LoadedExtension& ext) {
    if (!ext.handle) return;
    using PfnTerminate = BOOL(WINAPI*)(DWORD);
    // TerminateExtension is optional, so its absence is no reason to refuse a library at load and
    // it is looked up only here.
    auto terminate = reinterpret_cast<PfnTerminate>(dlsym(ext.handle, "TerminateExtension"));
    if (terminate) terminate(HSE_TERM_MUST_UNLOAD);
    RemoveExtensionCopy(ext);
}

void RemoveExtensionCopy(LoadedExtension& ext) {
    // An instance loaded from the mount's own file has an empty copy, so that file is not
    // unlinked. Clearing the name makes a second call harmless.
    if (!ext.copy.empty()) unlink(ext.copy.c_str());
    ext.copy.clear();
}

bool LookupServerVariable(const ExtensionRequest& req, std::string_view name, std::string& value) {
    static const struct {
        const char* name;
        // A pointer to member names a field without naming a request, so this one static table
        // serves all requests.
        std::string ExtensionRequest::*field;
    } plain[] = {
        {"SCRIPT_NAME", &ExtensionRequest::scriptName},
        {"PATH_INFO", &ExtensionRequest::pathInfo},
        {"PATH_TRANSLATED", &ExtensionRequest::pathTranslated},
        {"QUERY_STRING", &ExtensionRequest::query},
        {"REQUEST_METHOD", &ExtensionRequest::method},
        {"CONTENT_TYPE", &ExtensionRequest::contentType},
        {"CONTENT_LENGTH", &ExtensionRequest::contentLength},
        {"SERVER_SOFTWARE", &ExtensionRequest::serverSoftware},
        {"SERVER_PROTOCOL", &ExtensionRequest::protocol},
        {"SERVER_NAME", &ExtensionRequest::serverName},
        {"SERVER_PORT", &ExtensionRequest::serverPort},
        {"REMOTE_ADDR", &ExtensionRequest::remoteAddr},
        // No reverse lookups: the host name is the address, as servers give it by default.
        {"REMOTE_HOST", &ExtensionRequest::remoteAddr},
    };
    for (const auto& v : plain) {
        if (EqualsIgnoreCase(name, v.name)) {
            value = req.*(v.field);
            return true;
        }
    }
    if (EqualsIgnoreCase(name, "ALL_HTTP")) {
        value.clear();
        // Repeated headers stay separate lines in the order received; a Host header of "a" gives
        // HTTP_HOST:a.
        for (const auto& h : req.headers) {
            value += HeaderVariableName(h.first);
            value += ':';
            value += h.second;
            value += '\n';
        }
        return true;
    }
    if (name.size() > 5 && EqualsIgnoreCase(name.substr(0, 5), "HTTP_")) {
        bool found = false;
        value.clear();
        for (const auto& h : req.headers) {
            // Headers are compared in their variable form because the mapping cannot be reversed:
            // X-A and X_A both become HTTP_X_A. Matches are joined in order, and found, not the
            // text, records a match, so an empty header still differs from an absent one.
            if (EqualsIgnoreCase(HeaderVariableName(h.first), name)) {
                if (found) value += ", ";
                value += h.second;
                found = true;
            }
        }
        return found;
    }
    return false;
}

void PrepareControlBlock(ExtensionRequest& req) {
    EXTENSION_CONTROL_BLOCK& ecb = req.ecb;
    memset(&ecb, 0, sizeof ecb);
    ecb.cbSize = sizeof ecb;
    ecb.dwVersion = HSE_VERSION;
    // The callbacks get this address back, and the pointers below borrow the request's strings, so
    // req must stay in place until the extension is done.
    ecb.ConnID = &req;
    ecb.dwHttpStatusCode = 200;
    ecb.lpszMethod = req.method.data();
    ecb.lpszQueryString = req.query.data();
    ecb.lpszPathInfo = req.pathInfo.data();
    ecb.lpszPathTranslated = req.pathTranslated.data();
    // For a chunked body this is 0xFFFFFFFF, as its length is not known in advance.
    ecb.cbTotalBytes = req.totalBytes;
    if (req.view) {
        // The extension only reads lpbData; the type has no const.
        ecb.cbAvailable = req.viewBytes;
        ecb.lpbData = reinterpret_cast<LPBYTE>(const_cast<char*>(req.view));
    } else {
        ecb.cbAvailable = static_cast<DWORD>(req.ahead.size());
        // Never a null pointer, also for an empty read-ahead.
        if (req.ahead.capacity() == 0) req.ahead.reserve(1);
        ecb.lpbData = reinterpret_cast<LPBYTE>(req.ahead.data());
    }
    ecb.lpszContentType = req.contentType.data();
    ecb.GetServerVariable = HostGetServerVariable;
    ecb.WriteClient = HostWriteClient;
    ecb.ReadClient = HostReadClient;
    ecb.ServerSupportFunction = HostServerSupportFunction;
}

DWORD RunExtension(const LoadedExtension& ext, ExtensionRequest& req) {
    // Exceptions stop here, so RunJob still goes on to release the body and the answer channel.
    try {
        return ext.proc(&req.ecb);
    } catch (...) {
        return HSE_STATUS_ERROR;
    }
}

int StatusOfRawHead(std::string_view head) {
    // "HTTP/x.y NNN ..."
    if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return 0;
    size_t sp = head.find(' ');
    // npos is tested first, since npos + 4 would wrap to 3 and pass the length check. With the
    // space at 8, the digits are at 9 to 11.
    if (sp == std::string_view::npos || sp + 4 > head.size()) return 0;
    int code = 0;
    for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (head[i] < '0' || head[i] > '9') return 0;
        code = code * 10 + (head[i] - '0');
    }
    return code;
}
