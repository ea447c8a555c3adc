#include "transfer/send_queue.h"

#include <algorithm>

std::optional<SendQueue::Entry> SendQueue::take_next()
{
    if (entries.empty())
        return std::nullopt;
    Entry next = entries.front();
    entries.pop_front();
    return next;
}

bool SendQueue::remove(int transfer_id)
{
    const auto found = std::find_if(entries.begin(), entries.end(), [transfer_id](const Entry &e) {
        return e.transfer_id == transfer_id;
    });
    if (found == entries.end())
        return false;
    entries.erase(found);
    return true;
}

bool SendQueue::contains(int transfer_id) const
{
    return std::any_of(entries.begin(), entries.end(),
                       [transfer_id](const Entry &e) { return e.transfer_id == transfer_id; });
}

std::vector<int> SendQueue::take_all()
{
    std::vector<int> ids;
    for (const Entry &entry : entries)
        ids.push_back(entry.transfer_id);
    entries.clear();
    return ids;
}
