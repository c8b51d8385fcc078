#pragma once
// One bulk table of a viewport scene as its readers see it: the vector of an in-memory scene, or
// the entries of one chunked table of the sidecar mapping, decoded on read. Every element accessor
// of the scene reads through one of these, so the failure rules live here once: an index out of
// range marks the scene failed; a mapped entry is read only after its chunk has been checked
// (once per scene: `validate_chunk` answers later reads of a valid chunk without checking again),
// and an invalid chunk returns without marking again (its check has set the flag).
#include <cstdint>
#include <vector>

#include "viewport/scene/viewport_scene.h"

namespace velt {

template <class T>
class ElementTable {
  public:
    // Decodes one mapped entry; false for bytes that hold no valid element.
    using Decode = bool (*)(const uint8_t* bytes, T& out);

    // The in-memory table.
    ElementTable(const ViewportScene& scene, const std::vector<T>& items) : scene_(scene), items_(&items) {}
    // A mapped table of `count` entries of `entry_size` bytes from `base`, chunked as entries of
    // table `table` of section `section`.
    ElementTable(const ViewportScene& scene, const uint8_t* base, uint64_t count, uint32_t section, uint32_t table,
                 uint64_t entry_size, Decode decode)
        : scene_(scene), base_(base), count_(count), section_(section), table_(table), entry_size_(entry_size),
          decode_(decode) {}

    bool mapped() const { return items_ == nullptr; }
    uint64_t size() const { return mapped() ? count_ : items_->size(); }

    // The bytes of mapped entry `index`, its chunk checked; null on failure.
    const uint8_t* entry_bytes(uint64_t index) const {
        if (index >= count_) {
            scene_.mark_failed();
            return nullptr;
        }
        if (!scene_.validate_chunk(section_, table_, index)) return nullptr;
        return base_ + index * entry_size_;
    }

    // Element `index` into `out`; false (the scene failed) when there is none.
    bool read(uint64_t index, T& out) const {
        if (!mapped()) {
            if (index >= items_->size()) {
                scene_.mark_failed();
                return false;
            }
            out = (*items_)[index];
            return true;
        }
        const uint8_t* bytes = entry_bytes(index);
        if (bytes == nullptr) return false;
        if (!decode_(bytes, out)) {
            scene_.mark_failed();
            return false;
        }
        return true;
    }

    // Element `index`, or `failure`.
    T at(uint64_t index, const T& failure) const {
        T value;
        return read(index, value) ? value : failure;
    }

  private:
    const ViewportScene& scene_;
    const std::vector<T>* items_ = nullptr;
    const uint8_t* base_ = nullptr;
    uint64_t count_ = 0;
    uint32_t section_ = 0;
    uint32_t table_ = 0;
    uint64_t entry_size_ = 0;
    Decode decode_ = nullptr;
};

}  // namespace velt
