#pragma once
// Shared pieces of the geometry queries over a hierarchy: layer filters, skip sets and the
// containers of gathered items, the memo maps of one bounds or hull query, and the extent of a
// planar port.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/hash.h"
#include "core/layer.h"
#include "geometry/vector.h"

namespace velt {

class Port;
class Structure;
class Label;

// A layer filter; queries given none count every layer.
using LayerSet = std::unordered_set<Layer, LayerHash>;
// Names of components whose own contents a walk leaves out (their references are still followed).
using NameSet = std::unordered_set<std::string>;
using StructureMap = std::map<Layer, std::vector<std::shared_ptr<Structure>>>;
using LabelMap = std::map<Layer, std::vector<std::shared_ptr<Label>>>;

// An object of the hierarchy and a repetition index (-1 for a component or a whole array).
struct CacheKey {
    const void* address = nullptr;
    int64_t index = -1;
    bool operator==(const CacheKey& other) const { return address == other.address && index == other.index; }
};

struct CacheKeyHash {
    size_t operator()(const CacheKey& key) const {
        uint64_t seed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key.address));
        hash_combine(seed, static_cast<uint64_t>(key.index));
        return static_cast<size_t>(seed);
    }
};

// Boxes measured during one outermost query; none where nothing was there to measure.
using BoundsCache = std::unordered_map<CacheKey, std::optional<IntBox>, CacheKeyHash>;
// Hull points gathered during one outermost query.
using HullCache = std::unordered_map<CacheKey, std::vector<IntVec2>, CacheKeyHash>;

// What a kept box was measured under: the caller's count of possible changes and the grid (turned
// rectangles snap their outlines to it when measured, so a box measured on another grid differs).
struct KeptBoundsStamp {
    uint64_t changes = 0;
    int64_t grid = 0;
    bool operator==(const KeptBoundsStamp&) const = default;
};

// Boxes of earlier whole-component bounds queries, one slot for each combination of ports and
// labels counted, each stamped with what it was measured under: a slot answers only while the
// stamp is unchanged. Copies start empty, so a copied component never answers with a box stamped
// for another, and an assigned component drops the boxes it kept.
class KeptBounds {
  public:
    KeptBounds() = default;
    KeptBounds(const KeptBounds&) {}
    KeptBounds& operator=(const KeptBounds&) {
        slots_ = {};
        return *this;
    }

    // The kept box (none where nothing was measured) for `stamp`, or false when none is kept.
    bool find(bool include_ports, bool include_labels, const KeptBoundsStamp& stamp,
              std::optional<IntBox>& box) const {
        const Slot& slot = slots_[index(include_ports, include_labels)];
        if (!slot.kept || !(slot.stamp == stamp)) return false;
        box = slot.box;
        return true;
    }
    void keep(bool include_ports, bool include_labels, const KeptBoundsStamp& stamp,
              const std::optional<IntBox>& box) {
        slots_[index(include_ports, include_labels)] = Slot{stamp, box, true};
    }

  private:
    struct Slot {
        KeptBoundsStamp stamp;
        std::optional<IntBox> box;
        bool kept = false;
    };
    static size_t index(bool include_ports, bool include_labels) {
        return (include_ports ? 2 : 0) + (include_labels ? 1 : 0);
    }
    std::array<Slot, 4> slots_;
};

// The two ends of a planar port's cross-section: centre -/+ half the specification's width
// across the input direction, each offset rounded half away from zero.
std::array<IntVec2, 2> port_ends(const Port& port);

}  // namespace velt
