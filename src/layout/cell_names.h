#pragma once
// The names of the cells a layout file holds, made unique in the order the cells are read.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace velt {

// Names a cell by its own name while no earlier cell holds it, else by the name followed by
// "_DUPLICATE_" and the next count for that name whose result is free.
class UniqueCellNames {
  public:
    std::string take(const std::string& name) {
        uint64_t& count = counts_[name];
        if (count == 0 && held_.insert(name).second) return name;
        while (true) {
            std::string candidate = name + "_DUPLICATE_" + std::to_string(++count);
            if (held_.insert(candidate).second) return candidate;
        }
    }
    // Marks a name as taken by a cell the reader names itself.
    void hold(const std::string& name) { held_.insert(name); }
    bool holds(const std::string& name) const { return held_.count(name) != 0; }
    void clear() {
        counts_.clear();
        held_.clear();
    }

  private:
    std::unordered_map<std::string, uint64_t> counts_;
    std::unordered_set<std::string> held_;
};

}  // namespace velt
