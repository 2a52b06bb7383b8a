/*
 * Counts connections and bodies per client under one mutex; the public calls pick the counter by
 * member pointer, and Take and Drop do the work for both.
 */
#include "client_limits.h"

bool ClientCounts::Take(const std::string& client, uint64_t limit, uint64_t Held::*count) {
    std::lock_guard<std::mutex> lock(m_);
    Held& held = clients_[client];
    // Checked before counting: with a limit of 2, a third Take finds 2 held and is refused.
    if (limit > 0 && held.*count >= limit) {
        if (held.connections == 0 && held.bodies == 0) clients_.erase(client);
        return false;
    }
    ++(held.*count);
    return true;
}

void ClientCounts::Drop(const std::string& client, uint64_t Held::*count) {
    std::lock_guard<std::mutex> lock(m_);
    auto it = clients_.find(client);
    if (it == clients_.end()) return;
    if (it->second.*count > 0) --(it->second.*count);
    // Both counters must be zero: a client whose last body ends keeps its entry while a connection
    // is open.
    if (it->second.connections == 0 && it->second.bodies == 0) clients_.erase(it);
}

bool ClientCounts::TakeConnection(const std::string& client, uint64_t limit) {
    return Take(client, limit, &Held::connections);
}

bool ClientCounts::TakeBody(const std::string& client, uint64_t limit) { return Take(client, limit, &Held::bodies); }

void ClientCounts::DropConnection(const std::string& client) { Drop(client, &Held::connections); }

void ClientCounts::DropBody(const std::string& client) { Drop(client, &Held::bodies); }
