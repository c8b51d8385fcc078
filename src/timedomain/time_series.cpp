/*
 * Lays out complex samples in one flat table and builds, joins, compares and prints such tables.
 * The value for row r and column c sits at index c * rows + r, so the constructors settle the keys
 * and column count before sizing the buffer, and the other code relies on that order. Joining
 * takes the sorted union of both key lists, then either appends whole buffers or copies row by row
 * through key lookup. Mismatched steps and excessive lengths are reported through the error
 * handler, while a table too large to hold throws.
 */
#include "timedomain/time_series.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "base/text_format.h"

namespace velt {

// A real part of zero, negative zero included, is dropped and the imaginary part brings its own
// sign. Otherwise the sign is written separately and the magnitude follows: a NaN fails the >= 0
// test and gets '-', and an imaginary part of -0.0 shows as +0.
void append_complex_text(std::string& out, std::complex<double> value) {
    if (value.real() == 0) {
        out += format_g(value.imag());
    } else {
        out += format_g(value.real());
        out += (value.imag() >= 0) ? '+' : '-';
        out += format_g(std::fabs(value.imag()));
    }
    out += 'j';
}

size_t complex_table_size(uint64_t rows, uint64_t columns) {
    uint64_t count = 0;
    // Without the overflow test, 2^32 rows by 2^32 columns would wrap to a count of 0 and pass as
    // an empty table.
    if (__builtin_mul_overflow(rows, columns, &count) || count > std::vector<std::complex<double>>().max_size())
        throw std::bad_alloc();
    return static_cast<size_t>(count);
}

TimeSeries::TimeSeries(const Mapping& values, double time_step, int64_t time_index)
    : BaseType(TimeSeriesTag), time_step_(time_step), time_index_(time_index) {
    uint64_t longest = 0;
    keys_.reserve(values.size());
    for (const auto& [key, sequence] : values) {
        keys_.push_back(key);
        longest = std::max<uint64_t>(longest, sequence.size());
    }
    std::sort(keys_.begin(), keys_.end());
    columns_ = std::max<uint64_t>(longest, 1);
    const size_t rows = keys_.size();
    // Shorter sequences are never padded explicitly: their missing samples keep the zeros written
    // here. With b = [1, 2] and a = [3], the rows are a, b and the table ends as 3, 1, 0, 2.
    values_.assign(complex_table_size(rows, columns_), Complex(0.0, 0.0));
    // Pointers into the caller's mapping, in sorted key order, spare a hash lookup for each block
    // and key. They stay valid because the mapping is not changed here.
    std::vector<const std::vector<Complex>*> sequences;
    sequences.reserve(rows);
    for (const std::string& key : keys_) sequences.push_back(&values.at(key));
    // Sample blocks across all keys, so that reads and writes stay in cache.
    constexpr size_t block = 256;
    for (size_t start = 0; start < longest; start += block) {
        const size_t end = std::min<size_t>(start + block, longest);
        for (size_t r = 0; r < rows; ++r) {
            const std::vector<Complex>& sequence = *sequences[r];
            // For a sequence that ended before this block, stop is below start and the inner loop
            // does not run.
            const size_t stop = std::min(end, sequence.size());
            for (size_t c = start; c < stop; ++c) values_[c * rows + r] = sequence[c];
        }
    }
}

TimeSeries::TimeSeries(uint64_t samples) : BaseType(TimeSeriesTag), columns_(samples) {}

TimeSeries::TimeSeries(std::vector<std::string> keys, uint64_t columns, double time_step, int64_t time_index)
    : BaseType(TimeSeriesTag),
      keys_(std::move(keys)),
      columns_(columns),
      time_step_(time_step),
      time_index_(time_index) {
    // Sized from the member keys_, since the parameter of nearly the same name has already been
    // moved from.
    values_.assign(complex_table_size(keys_.size(), columns_), Complex(0.0, 0.0));
}

TimeSeries::TimeSeries(std::vector<std::string> keys, uint64_t columns, SampleBuffer data, double time_step,
                       int64_t time_index)
    : BaseType(TimeSeriesTag),
      values_(std::move(data)),
      keys_(std::move(keys)),
      columns_(columns),
      time_step_(time_step),
      time_index_(time_index) {
    // A buffer of the right size is left untouched; a shorter one is filled up and a longer one
    // cut. The explicit zero matters, because this allocator leaves elements from a plain
    // resize(n) unwritten.
    values_.resize(complex_table_size(keys_.size(), columns_), Complex(0.0, 0.0));
}

// A linear scan, so it works for keys in any order. Sizes are compared first, which keeps memcmp
// within both strings.
int64_t TimeSeries::row_of(std::string_view key) const {
    for (size_t r = 0; r < keys_.size(); ++r)
        if (keys_[r].size() == key.size() && std::memcmp(keys_[r].data(), key.data(), key.size()) == 0)
            return static_cast<int64_t>(r);
    return -1;
}

std::string TimeSeries::to_string(bool repr) const {
    if (!repr)
        return "Time series with " + std::to_string(keys_.size()) + " values of length " + std::to_string(columns_);
    std::string out = "TimeSeries(values={";
    const size_t rows = keys_.size();
    for (size_t r = 0; r < rows; ++r) {
        if (r) out += ", ";
        out += '"';
        out += keys_[r];
        out += "\": [";
        for (uint64_t c = 0; c < columns_; ++c) {
            if (c) out += ", ";
            append_complex_text(out, values_[c * rows + r]);
        }
        out += ']';
    }
    out += "}, time_step=" + format_g(time_step_) + ", time_index=" + std::to_string(time_index_) + ")";
    return out;
}

bool TimeSeries::equal(const TimeSeries& a, const TimeSeries& b) {
    if (&a == &b) return true;
    if (a.time_index_ != b.time_index_) return false;
    if (a.keys_.size() != b.keys_.size() || a.columns_ != b.columns_) return false;
    // Written as a negated <= so that a NaN difference counts as unequal; the value test below
    // does the same. A series holding NaN therefore equals only itself, through the identity test
    // at the top.
    if (!(std::fabs(a.time_step_ - b.time_step_) <= 1e-16)) return false;
    for (size_t r = 0; r < a.keys_.size(); ++r)
        if (a.keys_[r].size() != b.keys_[r].size() ||
            std::memcmp(a.keys_[r].data(), b.keys_[r].data(), a.keys_[r].size()) != 0)
            return false;
    constexpr double tolerance = 1e-16 * 1e-16;
    for (size_t i = 0; i < a.values_.size(); ++i) {
        const double dr = a.values_[i].real() - b.values_[i].real();
        const double di = a.values_[i].imag() - b.values_[i].imag();
        if (!(dr * dr + di * di <= tolerance)) return false;
    }
    return true;
}

std::shared_ptr<TimeSeries> time_series_concatenation(const TimeSeries& first, const TimeSeries& second,
                                                      ErrorHandler& error) {
    if (!(first.time_step() == second.time_step())) {
        error.error("Operation can only be performed between TimeSeries with equal 'time_step'.");
        return nullptr;
    }
    // A length is a signed 64-bit count (records and Python hold it so).
    uint64_t joined_length = 0;
    if (__builtin_add_overflow(first.length(), second.length(), &joined_length) ||
        joined_length > uint64_t(std::numeric_limits<int64_t>::max())) {
        error.error("The joined TimeSeries would be longer than 9223372036854775807 samples.");
        return nullptr;
    }
    // Compared in 128 bits, as the end index can exceed int64. A first series at index 10 with 5
    // samples expects the second at 15; anything else only warns, and the samples are still joined
    // without a gap.
    if (first.end_index() != static_cast<__int128>(second.time_index()))
        error.warning("'time_index' of second operand (" + std::to_string(second.time_index()) +
                      ") does not match the end index of the first (" + wide_index_text(first.end_index()) + ").");
    std::vector<std::string> keys = first.keys();
    keys.insert(keys.end(), second.keys().begin(), second.keys().end());
    // Sorting must come first, since std::unique removes only adjacent duplicates.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const uint64_t first_length = first.length();
    // Operands with every key of the result are appended as whole blocks.
    if (first.keys() == keys && second.keys() == keys) {
        // Appending buffers is valid because samples are stored column by column and both operands
        // have identical row order, so the second's columns follow directly after the first's.
        SampleBuffer data;
        data.reserve(first.data().size() + second.data().size());
        data.insert(data.end(), first.data().begin(), first.data().end());
        data.insert(data.end(), second.data().begin(), second.data().end());
        return std::make_shared<TimeSeries>(std::move(keys), joined_length, std::move(data),
                                            first.time_step(), first.time_index());
    }
    // Starts all zero, so a key that row_of does not find in one operand (-1) keeps zeros over
    // that operand's span.
    auto result = std::make_shared<TimeSeries>(std::move(keys), joined_length, first.time_step(),
                                               first.time_index());
    const size_t rows = result->key_count();
    for (size_t r = 0; r < rows; ++r) {
        const std::string& key = result->keys()[r];
        const int64_t a = first.row_of(key);
        if (a >= 0)
            for (uint64_t c = 0; c < first_length; ++c) result->value(r, c) = first.value(uint64_t(a), c);
        const int64_t b = second.row_of(key);
        if (b >= 0)
            for (uint64_t c = 0; c < second.length(); ++c)
                result->value(r, first_length + c) = second.value(uint64_t(b), c);
    }
    return result;
}

std::string wide_index_text(__int128 value) {
    const bool negative = value < 0;
    // Negated as unsigned, because the most negative 128-bit value has no positive signed
    // counterpart.
    unsigned __int128 magnitude = static_cast<unsigned __int128>(value);
    if (negative) magnitude = -magnitude;
    std::string digits;
    // Runs at least once so that zero gives "0". Digits come out lowest first: -12 builds "21-",
    // which is then reversed.
    do {
        digits.push_back(static_cast<char>('0' + int(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude);
    if (negative) digits.push_back('-');
    std::reverse(digits.begin(), digits.end());
    return digits;
}

}  // namespace velt
