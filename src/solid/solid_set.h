#pragma once
// Identity sets of 3D structures whose copies share storage, so that growing a union one solid
// at a time costs time in proportion to the solids added rather than to the union's size.
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>

namespace velt {

class Structure3D;

// A set of solids held by identity (each object at most once, whatever its value), iterated in
// the order of insertion.
//
// Copies are cheap: they share one append-only list of members, and each set reads only its own
// first size() entries. Inserting into a set whose length is the whole shared list appends there
// (the other sets keep their lengths, so they do not see the new member); inserting into any
// other set first copies its members into a list of its own. No change through one set is ever
// seen through another. Entries beyond the longest set that shares the list are released as soon
// as that set goes, so the list keeps alive only members some set holds.
//
// Iterators and references to members stay valid while other sets append to the shared list.
// Sets that share storage must not be used from several threads at once.
class SolidSet {
    struct Storage;

  public:
    using value_type = std::shared_ptr<Structure3D>;

    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = SolidSet::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;
        reference operator*() const;
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            ++index_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const const_iterator& other) const { return index_ == other.index_; }

      private:
        friend class SolidSet;
        const_iterator(const Storage* storage, size_t index) : storage_(storage), index_(index) {}
        const Storage* storage_ = nullptr;
        size_t index_ = 0;
    };
    using iterator = const_iterator;

    SolidSet() = default;
    SolidSet(std::initializer_list<value_type> members);
    SolidSet(const SolidSet& other);
    SolidSet(SolidSet&& other) noexcept;
    SolidSet& operator=(SolidSet other) noexcept;
    ~SolidSet();

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // 1 when `member` (by identity) is in the set, else 0.
    size_t count(const value_type& member) const;
    // Adds `member` unless the set holds it; the flag tells whether it was added.
    std::pair<const_iterator, bool> insert(value_type member);
    template <class Iterator>
    void insert(Iterator first, Iterator last) {
        for (; first != last; ++first) insert(*first);
    }
    void clear();
    // The same objects, in any order.
    bool same_members(const SolidSet& other) const;

    const_iterator begin() const { return {storage_.get(), 0}; }
    const_iterator end() const { return {storage_.get(), size_}; }

    void swap(SolidSet& other) noexcept {
        std::swap(storage_, other.storage_);
        std::swap(size_, other.size_);
    }

  private:
    // Position of `member` in the shared list, or size() when this set does not hold it.
    size_t find(const value_type& member) const;
    // Gives up this set's share of the list (releasing entries no set reads any more).
    void release();
    // Continues with a list of this set's own that holds its members.
    void detach();

    std::shared_ptr<Storage> storage_;
    size_t size_ = 0;
};

}  // namespace velt
