#pragma once
#include <complex>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"

namespace velt {

// The allocator of sample storage: std::allocator, except that an element made without a value
// (growing with resize(n)) is left as allocated, for a writer that fills every new element before
// it is read; growing with a value (resize(n, value), assign) writes it as usual. The element type
// is trivially copyable with a trivial destructor, so its objects exist in the storage as soon as
// it is allocated.
template <class T>
struct SampleAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = SampleAllocator<U>;
    };
    SampleAllocator() = default;
    template <class U>
    SampleAllocator(const SampleAllocator<U>&) noexcept {}
    template <class U>
    void construct(U*) noexcept {}
    // A copy as its bytes: element by element through the generic form below, the compiler moves
    // each value through the stack.
    template <class U>
    void construct(U* place, const U& value) noexcept {
        std::memcpy(static_cast<void*>(place), &value, sizeof(U));
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

using SampleBuffer = std::vector<std::complex<double>, SampleAllocator<std::complex<double>>>;

// Complex signals on named keys sampled at a fixed time step: one row per key, one column per
// sample, stored column by column (the values of all keys at one sample are adjacent). Keys are
// unique and kept in ascending byte order. Only `time_index`, the properties and the id change
// after construction.
class TimeSeries : public BaseType {
  public:
    using Complex = std::complex<double>;
    using Mapping = std::unordered_map<std::string, std::vector<Complex>>;

    // Keys sorted; columns = the longest sequence, at least 1; shorter sequences padded with zeros.
    TimeSeries(const Mapping& values, double time_step, int64_t time_index);
    // An all-zero series of `samples` columns without keys (time step and index 0).
    explicit TimeSeries(uint64_t samples);
    // A series of the given shape, all zero (readers fill it).
    TimeSeries(std::vector<std::string> keys, uint64_t columns, double time_step, int64_t time_index);
    // A series of the given keys over `data` (keys.size() * columns values, sample by sample).
    TimeSeries(std::vector<std::string> keys, uint64_t columns, SampleBuffer data, double time_step,
               int64_t time_index);
    TimeSeries(const TimeSeries& other) = default;

    const std::vector<std::string>& keys() const { return keys_; }
    uint64_t key_count() const { return keys_.size(); }
    uint64_t length() const { return columns_; }
    double time_step() const { return time_step_; }
    int64_t time_index() const { return time_index_; }
    void set_time_index(int64_t index) { time_index_ = index; }

    Complex value(uint64_t key, uint64_t sample) const { return values_[sample * keys_.size() + key]; }
    Complex& value(uint64_t key, uint64_t sample) { return values_[sample * keys_.size() + key]; }
    // All values, sample by sample (keys adjacent): key_count() * length() entries.
    const SampleBuffer& data() const { return values_; }
    SampleBuffer& data() { return values_; }

    // Row of the key, or -1 when no key matches.
    int64_t row_of(std::string_view key) const;

    // time_index + length, exact whatever the values (the sum can leave the int64 range).
    __int128 end_index() const { return static_cast<__int128>(time_index_) + static_cast<__int128>(columns_); }

    std::string to_string(bool repr) const override;

    // Equal by time_index, shape, time step (within 1e-16), keys and values (squared modulus of
    // each difference at most 1e-32); the same object is always equal.
    static bool equal(const TimeSeries& a, const TimeSeries& b);

    KELVARA_RECORD_ENTRY_POINTS(TimeSeries);

  private:
    SampleBuffer values_;
    std::vector<std::string> keys_;
    uint64_t columns_ = 0;
    double time_step_ = 0.0;
    int64_t time_index_ = 0;
};

// The second series appended after the first: keys united, each key zero where its operand has
// none. Unequal time steps: an error and no result; a time_index that does not continue the first
// series: a warning and the result.
std::shared_ptr<TimeSeries> time_series_concatenation(const TimeSeries& first, const TimeSeries& second,
                                                      ErrorHandler& error);

// Signed decimal text of a wide integer (indices that may leave the int64 range).
std::string wide_index_text(__int128 value);

// Appends a complex value as the reprs of time-domain values show it: 0j, 2j, -0.5j, 1+2j, 1-2j, 1-nanj.
void append_complex_text(std::string& out, std::complex<double> value);

// rows * columns complex values, or std::bad_alloc (exhausted memory) when that many cannot be
// held: the count is never allowed to wrap.
size_t complex_table_size(uint64_t rows, uint64_t columns);

}  // namespace velt
