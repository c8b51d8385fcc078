#pragma once
// Compact-layout spill files: temporary files of fixed-size records in the machine's byte order,
// and the external sort and two-way merge over them. Memory stays bounded whatever the number of
// records: one sorted run of at most 16 MiB and three 4096-record buffers per merge.
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/error_handler.h"

namespace velt::layout {

// One spill file, owned: the destructor closes it and removes a named file, so no path (a failure,
// an exception, a thread ending) leaves a file behind.
class SpillFile {
  public:
    SpillFile() = default;
    ~SpillFile() { close(); }
    SpillFile(SpillFile&& other) noexcept { *this = std::move(other); }
    SpillFile& operator=(SpillFile&& other) noexcept;
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    // A new empty file in `directory`, created exclusively with owner-only permissions under the
    // name directory + "/kelvara_" + counter + "_" + random + ".tmp" (at most 8 attempts); an
    // anonymous temporary file when `directory` is empty. Closed on failure, with errno set.
    static SpillFile create(const std::string& directory);

    explicit operator bool() const { return file_ != nullptr; }
    const std::string& path() const { return path_; }
    // Closes the file and removes it when it has a name.
    void close();
    // Flushes and goes back to the start.
    bool rewind();
    bool flush() { return file_ && std::fflush(file_) == 0; }
    bool failed() const { return !file_ || std::ferror(file_) != 0; }

    // One owner uses a spill file at a time, so the stream's lock is left out.
    template <class T>
    bool write(const T* records, size_t count) {
        return count == 0 || (file_ && ::fwrite_unlocked(records, sizeof(T), count, file_) == count);
    }
    template <class T>
    bool write_one(const T& record) {
        return write(&record, 1);
    }
    template <class T>
    size_t read(T* records, size_t count) {
        return file_ ? ::fread_unlocked(records, sizeof(T), count, file_) : 0;
    }
    template <class T>
    bool read_one(T& record) {
        return read(&record, 1) == 1;
    }

  private:
    FILE* file_ = nullptr;
    std::string path_;
};

// A signed value as an unsigned key word of the same order.
inline uint64_t signed_key_word(int64_t value) { return uint64_t(value) ^ (uint64_t(1) << 63); }

// Records reach the disk in this many records per buffered read or write.
constexpr size_t spill_buffer_records = 4096;
// The memory of one sorted run.
constexpr size_t spill_run_bytes = size_t(16) << 20;

// Sequential reads of a file's records, from its current position, through a buffer of
// spill_buffer_records: one library call per buffer instead of per record. The file is not to be
// read, written or rewound otherwise while the reader is in use.
template <class Record>
class RecordReader {
  public:
    explicit RecordReader(SpillFile& file) : file_(file) {}
    // Whether a record is next, refilling the buffer as needed; false at the end of the file or
    // after a read error (see SpillFile::failed).
    bool has_next() {
        if (next_ < size_) return true;
        if (buffer_.empty()) buffer_.resize(spill_buffer_records);
        size_ = file_.read(buffer_.data(), buffer_.size());
        next_ = 0;
        return size_ > 0;
    }
    // The record has_next found, and the step past it.
    const Record& peek() const { return buffer_[next_]; }
    void skip() { ++next_; }
    // The next record; false at the end of the file or after a read error.
    bool next(Record& record) {
        if (!has_next()) return false;
        record = buffer_[next_++];
        return true;
    }
    SpillFile& file() const { return file_; }

  private:
    SpillFile& file_;
    std::vector<Record> buffer_;
    size_t size_ = 0, next_ = 0;
};

// The two-way merge of two sorted runs (read from their current positions) into a new spill file,
// rewound; ties go to the first input. The inputs stay open. An empty file after an error, which
// is recorded as context + ": unable to ...".
template <class Record, class Less>
SpillFile merge_runs(SpillFile& first, SpillFile& second, const Less& less, ErrorHandler& error,
                     const std::string& context, const std::string& directory) {
    SpillFile output = SpillFile::create(directory);
    if (!output) {
        error.error(context + ": unable to create merge output");
        return {};
    }
    RecordReader<Record> inputs[2] = {RecordReader<Record>(first), RecordReader<Record>(second)};
    bool read_failed = false;
    // True when the input has a current record.
    auto current = [&](RecordReader<Record>& input) {
        if (input.has_next()) return true;
        if (input.file().failed()) read_failed = true;
        return false;
    };
    std::vector<Record> out;
    out.reserve(spill_buffer_records);
    bool write_failed = false;
    auto emit = [&](const Record& record) {
        out.push_back(record);
        if (out.size() == spill_buffer_records) {
            write_failed = write_failed || !output.write(out.data(), out.size());
            out.clear();
        }
    };
    while (!read_failed && !write_failed && current(inputs[0]) && current(inputs[1])) {
        RecordReader<Record>& taken = less(inputs[1].peek(), inputs[0].peek()) ? inputs[1] : inputs[0];
        emit(taken.peek());
        taken.skip();
    }
    for (RecordReader<Record>& input : inputs) {
        while (!read_failed && !write_failed && current(input)) {
            emit(input.peek());
            input.skip();
        }
    }
    if (!read_failed && !write_failed && !out.empty()) write_failed = !output.write(out.data(), out.size());
    if (read_failed) {
        error.error(context + ": unable to read sorted run");
        return {};
    }
    if (write_failed) {
        error.error(context + ": unable to write merge output");
        return {};
    }
    if (!output.rewind()) {
        error.error(context + ": unable to rewind merge output");
        return {};
    }
    return output;
}

// Orders whose comparison is that of a few unsigned 64-bit words, most significant first:
// `less.key_word(record, w)` for w < Less::key_words. Sorted runs of such records take a radix
// sort in place instead of comparisons.
template <class Less, class Record>
concept RadixOrder = requires(const Less& less, const Record& record) {
    { Less::key_words } -> std::convertible_to<int>;
    { less.key_word(record, 0) } -> std::convertible_to<uint64_t>;
};

// Sorts [begin, end) by the key words of `less`: most significant byte first, in place, over the
// bytes that differ somewhere in the range; short ranges by comparison. Equal keys end up in no
// particular order, as with std::sort.
template <class Record, class Less>
    requires RadixOrder<Less, Record>
void radix_sort_records(Record* begin, Record* end, const Less& less) {
    constexpr int words = Less::key_words;
    if (end - begin < 2) return;
    // The bytes to sort by: those where some key differs from the first one.
    uint64_t differing[words] = {};
    for (const Record* r = begin + 1; r < end; ++r)
        for (int w = 0; w < words; ++w) differing[w] |= less.key_word(*r, w) ^ less.key_word(*begin, w);
    struct Digit {
        int word;
        int shift;
    };
    Digit digits[words * 8];
    int digit_count = 0;
    for (int w = 0; w < words; ++w)
        for (int shift = 56; shift >= 0; shift -= 8)
            if ((differing[w] >> shift) & 0xff) digits[digit_count++] = {w, shift};
    const auto key_less = [&less](const Record& a, const Record& b) {
        for (int w = 0; w < words; ++w) {
            const uint64_t x = less.key_word(a, w), y = less.key_word(b, w);
            if (x != y) return x < y;
        }
        return false;
    };
    constexpr ptrdiff_t comparison_size = 64;
    const auto sort_level = [&](const auto& self, Record* first, Record* last, int level) -> void {
        const ptrdiff_t n = last - first;
        if (n < 2 || level == digit_count) return;
        if (n <= comparison_size) {
            std::sort(first, last, key_less);
            return;
        }
        const Digit digit = digits[level];
        const auto byte_of = [&](const Record& r) {
            return size_t((less.key_word(r, digit.word) >> digit.shift) & 0xff);
        };
        size_t counts[256] = {};
        for (const Record* r = first; r < last; ++r) ++counts[byte_of(*r)];
        if (counts[byte_of(*first)] == size_t(n)) {
            self(self, first, last, level + 1);
            return;
        }
        ptrdiff_t next[256], stop[256];
        ptrdiff_t offset = 0;
        for (size_t b = 0; b < 256; ++b) {
            next[b] = offset;
            offset += ptrdiff_t(counts[b]);
            stop[b] = offset;
        }
        for (size_t b = 0; b < 256; ++b) {
            while (next[b] < stop[b]) {
                Record moving = first[next[b]];
                size_t target = byte_of(moving);
                while (target != b) {
                    std::swap(moving, first[next[target]++]);
                    target = byte_of(moving);
                }
                first[next[b]++] = moving;
            }
        }
        ptrdiff_t start = 0;
        for (size_t b = 0; b < 256; ++b) {
            if (counts[b] > 1) self(self, first + start, first + start + ptrdiff_t(counts[b]), level + 1);
            start += ptrdiff_t(counts[b]);
        }
    };
    sort_level(sort_level, begin, end, 0);
}

// The runs of the external sort of `count` records of `input`: runs of `run_capacity` records
// sorted in memory and merged through 64 slots with binary carry. With `merge_all`, the slots are
// then merged into the one file of `runs`; without it, the runs stay as the slots left them, the
// last run of several out of the carry, for a reader to merge as it goes (MergingReader): at most
// 65 files, one more than the bits of the run count. All rewound; false after an error recorded
// as context + ": ...". The input stays open.
template <class Record, class Less>
bool external_sort_runs(SpillFile& input, uint64_t count, size_t run_capacity, const Less& less, ErrorHandler& error,
                        const std::string& context, const std::string& directory, bool merge_all,
                        std::vector<SpillFile>& runs) {
    runs.clear();
    if (!input.rewind()) {
        error.error(context + ": unable to rewind input");
        return false;
    }
    constexpr size_t slot_count = 64;
    std::vector<SpillFile> slots(slot_count);
    SpillFile last;
    uint64_t remaining = count;
    std::vector<Record> run;
    while (remaining > 0) {
        const size_t size = size_t(std::min<uint64_t>(remaining, run_capacity));
        run.resize(size);
        if (input.read(run.data(), size) != size) {
            error.error(context + ": unable to read sort input");
            return false;
        }
        remaining -= size;
        if constexpr (RadixOrder<Less, Record>)
            radix_sort_records(run.data(), run.data() + run.size(), less);
        else
            std::sort(run.begin(), run.end(), less);
        SpillFile carried = SpillFile::create(directory);
        if (!carried || !carried.write(run.data(), run.size()) || !carried.rewind()) {
            error.error(context + ": unable to create sorted run");
            return false;
        }
        if (!merge_all && remaining == 0 && size < count) {
            last = std::move(carried);
            break;
        }
        size_t slot = 0;
        while (slot < slot_count && slots[slot]) {
            SpillFile merged = merge_runs<Record>(slots[slot], carried, less, error, context, directory);
            if (!merged) return false;
            slots[slot].close();
            carried = std::move(merged);
            ++slot;
        }
        if (slot == slot_count) {
            error.error(context + ": sort input exceeds supported record count");
            return false;
        }
        slots[slot] = std::move(carried);
    }
    std::vector<Record>().swap(run);
    SpillFile accumulator;
    for (SpillFile& slot : slots) {
        if (!slot) continue;
        if (!merge_all) {
            runs.push_back(std::move(slot));
            continue;
        }
        if (!accumulator) {
            accumulator = std::move(slot);
            continue;
        }
        SpillFile merged = merge_runs<Record>(accumulator, slot, less, error, context, directory);
        if (!merged) return false;
        slot.close();
        accumulator = std::move(merged);
    }
    if (last) runs.push_back(std::move(last));
    if (merge_all || runs.empty()) {
        if (!accumulator) {
            accumulator = SpillFile::create(directory);
            if (!accumulator) {
                error.error(context + ": unable to create empty sort output");
                return false;
            }
        }
        runs.push_back(std::move(accumulator));
    }
    return true;
}

// The external sort of `count` records of `input` (see external_sort_runs) into one file, rewound,
// or an empty file after an error recorded as context + ": ...". The input stays open.
template <class Record, class Less>
SpillFile external_sort(SpillFile& input, uint64_t count, size_t run_capacity, const Less& less, ErrorHandler& error,
                        const std::string& context, const std::string& directory) {
    std::vector<SpillFile> runs;
    if (!external_sort_runs<Record>(input, count, run_capacity, less, error, context, directory, true, runs))
        return {};
    return std::move(runs.front());
}

// The records of sorted runs in order, merged as they are read (ties to the earlier run), so the
// last merges of a sort need not go through files. A read failure ends the records and is
// recorded as context + ": unable to read sorted run".
template <class Record, class Less>
class MergingReader {
  public:
    MergingReader(std::vector<SpillFile>& runs, const Less& less, ErrorHandler& error, std::string context)
        : less_(less), error_(error), context_(std::move(context)) {
        inputs_.reserve(runs.size());
        for (SpillFile& run : runs) inputs_.emplace_back(run);
    }

    bool next(Record& record) {
        RecordReader<Record>* from = nullptr;
        for (RecordReader<Record>& input : inputs_) {
            if (!current(input)) continue;
            if (!from || less_(input.peek(), from->peek())) from = &input;
        }
        if (failed_ || !from) return false;
        return from->next(record);
    }

  private:
    // True when the input has a current record; a read failure is recorded once.
    bool current(RecordReader<Record>& input) {
        if (!input.file()) return false;
        if (input.has_next()) return true;
        if (input.file().failed() && !failed_) {
            failed_ = true;
            error_.error(context_ + ": unable to read sorted run");
        }
        return false;
    }

    std::vector<RecordReader<Record>> inputs_;
    Less less_;
    ErrorHandler& error_;
    std::string context_;
    bool failed_ = false;
};

}  // namespace velt::layout
