#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include <QString>

// The files that wait for their turn to be sent, in the order in which they were chosen.
// Each has its transfer id (and its row) from the moment it is queued. Only one send is
// registered at a time; the owner starts the next once the last has ended. GUI thread only.
class SendQueue {
public:
    struct Entry {
        int transfer_id;
        QString path;
    };

    void push(int transfer_id, const QString &path) { entries.push_back({transfer_id, path}); }
    // The next file to send, taken out.
    std::optional<Entry> take_next();
    // Takes a queued file out; false when it is not queued (it runs or has ended).
    bool remove(int transfer_id);
    bool contains(int transfer_id) const;
    // Every queued file taken out (the connection has ended), in order.
    std::vector<int> take_all();
    bool empty() const { return entries.empty(); }
    std::size_t size() const { return entries.size(); }

private:
    std::deque<Entry> entries;
};
