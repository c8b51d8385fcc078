#pragma once
// The definitions of one SVG picture of a hierarchy: every (component, remaining depth) drawn
// once as a group with an id, placed elsewhere by use elements that point at that id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hierarchy/hierarchy_geometry.h"

namespace velt {

class Component;

class SvgDefinitions {
  public:
    // Depth -1 stands for no limit. Components are not owned: the hierarchy being drawn holds
    // them for the duration of the picture.
    struct Entry {
        Component* component = nullptr;
        int64_t depth = -1;
        std::string id;
    };

    // The id of the key, or null when it has not been entered (valid until the next entry).
    const std::string* find(const Component* component, int64_t depth) const {
        auto found = index_.find(CacheKey{component, depth});
        return found == index_.end() ? nullptr : &entries_[found->second].id;
    }

    // The id of the key, entered first under `id` when absent; an entered id never changes.
    std::string enter(Component* component, int64_t depth, std::string id) {
        auto [found, added] = index_.emplace(CacheKey{component, depth}, entries_.size());
        if (added) entries_.push_back(Entry{component, depth, std::move(id)});
        return entries_[found->second].id;
    }

    // The id of the key, entered first under "C" + the number of entries when absent.
    std::string enter(Component* component, int64_t depth) {
        if (const std::string* id = find(component, depth)) return *id;
        std::string id = "C";
        id += std::to_string(entries_.size());
        return enter(component, depth, std::move(id));
    }

    // Entries in the order they were entered. Entering more keeps the earlier positions (a loop
    // by position picks up keys entered while it runs) but may move the entries themselves, so
    // copy an entry before entering more.
    size_t size() const { return entries_.size(); }
    const Entry& operator[](size_t position) const { return entries_[position]; }

  private:
    std::vector<Entry> entries_;
    // (component, depth) to the position of its entry.
    std::unordered_map<CacheKey, size_t, CacheKeyHash> index_;
};

}  // namespace velt
