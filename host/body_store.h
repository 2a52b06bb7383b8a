// A request body kept whole before the extension sees it: in memory while it
// is small, past that in an unlinked temporary file below <prefix>/tmp, so
// that nothing of it is left on disk whatever becomes of the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "extension.h"

// Bodies up to this size stay in memory; a larger one goes to a file.
constexpr size_t kMemoryBodyBytes = 64 * 1024;

// Creates dir (mode 0700) where missing and removes every entry in it: what
// a host killed before it could unlink its files left there. Returns false
// with a one-line message.
bool PrepareBodyDir(const std::string& dir, std::string& error);

class BodyStore : public BodySource {
  public:
    // dir: where a large body's file goes; expected: the Content-Length, or
    // UINT64_MAX when the body is chunked.
    BodyStore(std::string dir, uint64_t expected);
    ~BodyStore() override;
    BodyStore(const BodyStore&) = delete;
    BodyStore& operator=(const BodyStore&) = delete;

    // Appends n bytes. False with err (an errno value, ENOSPC for a full
    // disk) when they cannot be kept; the store is then empty and its file
    // gone.
    bool Append(const char* data, size_t n, int& err);
    uint64_t size() const { return size_; }
    bool inFile() const { return fd_ >= 0; }
    // The file's descriptor, or -1 for a body in memory. The store keeps it.
    int fd() const { return fd_; }

    // The whole body as one read-only view, once it is complete: the memory
    // itself, or a shared read-only mapping of the file (page cache, no
    // anonymous memory). Never null, also for an empty body. False with err
    // when the file cannot be mapped.
    bool View(const char*& data, int& err);

    // BodySource: the body from its start, read by read without a view.
    long long Read(char* dst, size_t capacity, int& err) override;

  private:
    bool Spill(int& err);
    void Discard();

    std::string dir_;
    std::vector<char> memory_;
    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t readPos_ = 0;
    void* map_ = nullptr;
};
