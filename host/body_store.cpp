/*
 * Collects a body through Append, first in a vector and, once it would pass kMemoryBodyBytes, in a
 * nameless file that Spill opens and fills with what the vector held. From then on fd_ decides
 * where Append, View and Read look: below zero means memory, otherwise the file. View gives the
 * bytes as one block, Read piecewise from readPos_. A failed Append ends in Discard, which the
 * destructor also runs.
 */
#include "body_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// A new file in dir that has no name: O_TMPFILE where the file system has
// it, else a created file unlinked at once (a crash in between leaves a
// name that the next start removes). Returns the descriptor or -1 with
// errno set.
int OpenUnlinkedFile(const std::string& dir) {
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These three errors can mean that O_TMPFILE itself is not supported here, which is worth a
    // second way; another one, such as ENOSPC, goes straight to the caller.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string name = dir + "/body-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    // mkostemp wrote the real name over the X's, so this removes the file just made; the open
    // descriptor keeps its data until it is closed.
    unlink(name.c_str());
    return fd;
}

bool WriteAll(int fd, const char* data, size_t n, int& err) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A write that returns 0 sets no errno, so a fixed value stands in for a stale one.
            err = w < 0 ? errno : ENOSPC;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

const char kEmpty[1] = {0};

}  // namespace

bool PrepareBodyDir(const std::string& dir, std::string& error) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + dir + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = dir + " is not a directory";
        return false;
    }
    DIR* d = opendir(dir.c_str());
    if (!d) {
        error = "cannot read " + dir + ": " + strerror(errno);
        return false;
    }
    // Only the host writes here, and only plain files: anything else is
    // removed as it stands, never followed.
    bool ok = true;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        // The second try removes an empty directory; one with entries fails both and ends the
        // sweep.
        if (unlinkat(dirfd(d), e->d_name, 0) != 0 && unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR) != 0) {
            error = "cannot remove " + dir + "/" + e->d_name + ": " + strerror(errno);
            ok = false;
            break;
        }
    }
    closedir(d);
    return ok;
}

BodyStore::BodyStore(std::string dir, uint64_t expected) : dir_(std::move(dir)) {
    if (expected <= kMemoryBodyBytes) memory_.reserve(static_cast<size_t>(expected));
}

BodyStore::~BodyStore() { Discard(); }

void BodyStore::Discard() {
    // Unmapping needs the length in size_, so size_ is zeroed only afterwards.
    if (map_) munmap(map_, static_cast<size_t>(size_));
    map_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    std::vector<char>().swap(memory_);
    size_ = 0;
}

bool BodyStore::Spill(int& err) {
    fd_ = OpenUnlinkedFile(dir_);
    if (fd_ < 0) {
        // Saved before Discard, whose calls may change errno.
        err = errno;
        Discard();
        return false;
    }
    if (!WriteAll(fd_, memory_.data(), memory_.size(), err)) {
        Discard();
        return false;
    }
    std::vector<char>().swap(memory_);
    return true;
}

bool BodyStore::Append(const char* data, size_t n, int& err) {
    if (n == 0) return true;
    // With 65,000 bytes held, 1,000 more make 66,000, over 65,536: the 65,000 go to the file first
    // and the new ones follow below. A total of exactly 65,536 stays in memory.
    if (fd_ < 0 && size_ + n > kMemoryBodyBytes && !Spill(err)) return false;
    if (fd_ >= 0) {
        if (!WriteAll(fd_, data, n, err)) {
            Discard();
            return false;
        }
    } else {
        memory_.insert(memory_.end(), data, data + n);
    }
    size_ += n;
    return true;
}

bool BodyStore::View(const char*& data, int& err) {
    if (fd_ < 0) {
        data = memory_.empty() ? kEmpty : memory_.data();
        return true;
    }
    if (size_ == 0) {
        data = kEmpty;
        return true;
    }
    if (!map_) {
        void* m = mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_SHARED, fd_, 0);
        if (m == MAP_FAILED) {
            err = errno;
            return false;
        }
        // The extension reads it from start to end, once.
        madvise(m, static_cast<size_t>(size_), MADV_SEQUENTIAL);
        map_ = m;
    }
    data = static_cast<const char*>(map_);
    return true;
}

long long BodyStore::Read(char* dst, size_t capacity, int& err) {
    if (readPos_ >= size_ || capacity == 0) return 0;
    size_t n = static_cast<size_t>(std::min<uint64_t>(capacity, size_ - readPos_));
    if (fd_ < 0) {
        memcpy(dst, memory_.data() + readPos_, n);
    } else {
        ssize_t r;
        do {
            // pread leaves the file offset alone, so it stays at the end, where Append writes
            // next.
            r = pread(fd_, dst, n, static_cast<off_t>(readPos_));
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            err = errno;
            return -1;
        }
        n = static_cast<size_t>(r);
    }
    readPos_ += n;
    return static_cast<long long>(n);
}
