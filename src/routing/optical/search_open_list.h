#pragma once
// The open list of the grid search.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velt {

// A reached state waiting to be expanded: its key, its cost with the estimate to the target (f)
// and its cost so far (g).
struct QueueEntry {
    uint64_t key;
    double f;
    double g;
};

// A binary heap with the smallest f on top; nothing else breaks ties. Entries are sifted exactly
// as the standard library's push_heap and pop_heap sift them (which of two entries of equal f
// comes off first is theirs, and the search's routes depend on it), written out on the array:
// each level of a sift is a few plain loads and stores.
class OpenList {
  public:
    bool empty() const { return entries.empty(); }
    size_t size() const { return entries.size(); }
    const QueueEntry& top() const { return entries.front(); }

    void push(const QueueEntry& entry) {
        entries.push_back(entry);
        sift_up(ptrdiff_t(entries.size()) - 1, entry);
    }

    // Takes the top off; the list must not be empty.
    QueueEntry pop() {
        QueueEntry* h = entries.data();
        const QueueEntry first = h[0];
        const ptrdiff_t len = ptrdiff_t(entries.size()) - 1;
        if (len > 0) {
            // The last entry fills the hole the top leaves: the hole goes down along the smaller
            // children to the bottom, and the entry then up to its place.
            const QueueEntry value = h[len];
            ptrdiff_t hole = 0, child = 0;
            while (child < (len - 1) / 2) {
                child = 2 * (child + 1);
                if (h[child].f > h[child - 1].f) --child;
                h[hole] = h[child];
                hole = child;
            }
            if ((len & 1) == 0 && child == (len - 2) / 2) {
                child = 2 * (child + 1);
                h[hole] = h[child - 1];
                hole = child - 1;
            }
            sift_up(hole, value);
        }
        entries.pop_back();
        return first;
    }

  private:
    std::vector<QueueEntry> entries;

    void sift_up(ptrdiff_t hole, const QueueEntry& value) {
        QueueEntry* h = entries.data();
        for (ptrdiff_t parent = (hole - 1) / 2; hole > 0 && h[parent].f > value.f; parent = (hole - 1) / 2) {
            h[hole] = h[parent];
            hole = parent;
        }
        h[hole] = value;
    }
};

}  // namespace velt
