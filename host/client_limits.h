// How much of the host one client holds: its open connections and the
// bodies it is sending, so that one address cannot fill the host's
// connections or an extension's queue (as limit_conn does for nginx).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class ClientCounts {
  public:
    // Counts one more connection (or body) of client; false, counting
    // nothing, when it already has limit of them. A limit of 0 is none.
    bool TakeConnection(const std::string& client, uint64_t limit);
    bool TakeBody(const std::string& client, uint64_t limit);
    // Gives back what a Take counted.
    void DropConnection(const std::string& client);
    void DropBody(const std::string& client);

  private:
    struct Held {
        uint64_t connections = 0;
        uint64_t bodies = 0;
    };
    bool Take(const std::string& client, uint64_t limit, uint64_t Held::*count);
    void Drop(const std::string& client, uint64_t Held::*count);

    std::mutex m_;
    std::unordered_map<std::string, Held> clients_;  // only clients that hold something
};
