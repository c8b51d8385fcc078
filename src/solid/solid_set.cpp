#include "solid/solid_set.h"

#include <bit>
#include <unordered_map>
#include <vector>

namespace velt {

// The shared list: members in chunks of doubling size, so appending never moves an entry (other
// sets may be iterating over it), with each member's position for identity look-ups and, per
// length, how many sets read that many entries.
struct SolidSet::Storage {
    static constexpr size_t first_chunk = 4;

    std::vector<std::unique_ptr<value_type[]>> chunks;
    size_t length = 0;
    std::unordered_map<const Structure3D*, size_t> positions;
    std::vector<size_t> holders;  // holders[n - 1]: sets of length n
    bool trimming = false;

    value_type& at(size_t index) const {
        const size_t shifted = index + first_chunk;
        const size_t chunk = size_t(std::bit_width(shifted)) - size_t(std::bit_width(first_chunk));
        return chunks[chunk][shifted - (first_chunk << chunk)];
    }

    // Adds a member the list does not hold yet; on failure nothing changes.
    void append(value_type member) {
        if (length == first_chunk * ((size_t(1) << chunks.size()) - 1))
            chunks.push_back(std::make_unique<value_type[]>(first_chunk << chunks.size()));
        holders.push_back(0);
        try {
            positions.emplace(member.get(), length);
        } catch (...) {
            holders.pop_back();
            throw;
        }
        at(length) = std::move(member);
        ++length;
    }

    // Releases the entries past the longest set still reading the list. Dropping a member may
    // end solids whose own sets share this list: their releases only lower the counts, and this
    // loop goes on from the shorter end they leave, so a long chain of such solids is freed
    // without nesting.
    void trim() {
        if (trimming) return;
        trimming = true;
        while (length > 0 && holders[length - 1] == 0) {
            value_type member = std::move(at(length - 1));
            positions.erase(member.get());
            holders.pop_back();
            --length;
            member.reset();
        }
        trimming = false;
    }
};

SolidSet::const_iterator::reference SolidSet::const_iterator::operator*() const { return storage_->at(index_); }

SolidSet::SolidSet(std::initializer_list<value_type> members) {
    for (const auto& member : members) insert(member);
}

SolidSet::SolidSet(const SolidSet& other) : storage_(other.storage_), size_(other.size_) {
    if (storage_) ++storage_->holders[size_ - 1];
}

SolidSet::SolidSet(SolidSet&& other) noexcept
    : storage_(std::move(other.storage_)), size_(std::exchange(other.size_, 0)) {}

SolidSet& SolidSet::operator=(SolidSet other) noexcept {
    swap(other);
    return *this;
}

SolidSet::~SolidSet() { release(); }

size_t SolidSet::find(const value_type& member) const {
    if (!storage_) return size_;
    auto found = storage_->positions.find(member.get());
    return found != storage_->positions.end() && found->second < size_ ? found->second : size_;
}

size_t SolidSet::count(const value_type& member) const { return find(member) < size_ ? 1 : 0; }

std::pair<SolidSet::const_iterator, bool> SolidSet::insert(value_type member) {
    const size_t position = find(member);
    if (position < size_) return {const_iterator(storage_.get(), position), false};
    // Entries past this set's length belong to other sets: append only at the list's end.
    if (!storage_ || storage_->length != size_) detach();
    storage_->append(std::move(member));
    if (size_ > 0) --storage_->holders[size_ - 1];
    ++storage_->holders[size_];
    ++size_;
    return {const_iterator(storage_.get(), size_ - 1), true};
}

void SolidSet::clear() { release(); }

bool SolidSet::same_members(const SolidSet& other) const {
    if (size_ != other.size_) return false;
    if (storage_ == other.storage_) return true;
    for (const auto& member : other)
        if (find(member) == size_) return false;
    return true;
}

void SolidSet::release() {
    if (!storage_) return;
    std::shared_ptr<Storage> storage = std::move(storage_);
    const size_t length = std::exchange(size_, 0);
    --storage->holders[length - 1];
    // The last holder frees the whole list with the storage itself.
    if (storage.use_count() > 1) storage->trim();
}

void SolidSet::detach() {
    auto fresh = std::make_shared<Storage>();
    const size_t length = size_;
    for (size_t i = 0; i < length; ++i) fresh->append(storage_->at(i));
    release();
    storage_ = std::move(fresh);
    size_ = length;
    if (length > 0) ++storage_->holders[length - 1];
}

}  // namespace velt
