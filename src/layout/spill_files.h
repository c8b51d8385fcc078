#pragma once
// Compact-layout spill files: temporary files of fixed-size records in the machine's byte order,
// and the external sort and two-way merge over them. Memory stays bounded whatever the number of
// records: one sorted run of at most 16 MiB and three 4096-record buffers per merge.
#include <algorithm>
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

    template <class T>
    bool write(const T* records, size_t count) {
        return count == 0 || (file_ && std::fwrite(records, sizeof(T), count, file_) == count);
    }
    template <class T>
    bool write_one(const T& record) {
        return write(&record, 1);
    }
    template <class T>
    size_t read(T* records, size_t count) {
        return file_ ? std::fread(records, sizeof(T), count, file_) : 0;
    }
    template <class T>
    bool read_one(T& record) {
        return read(&record, 1) == 1;
    }

  private:
    FILE* file_ = nullptr;
    std::string path_;
};

// Records reach the disk in this many records per buffered read or write.
constexpr size_t spill_buffer_records = 4096;
// The memory of one sorted run.
constexpr size_t spill_run_bytes = size_t(16) << 20;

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
    struct Input {
        SpillFile& file;
        std::vector<Record> buffer;
        size_t size = 0, next = 0;
    };
    Input inputs[2] = {{first, std::vector<Record>(spill_buffer_records)},
                       {second, std::vector<Record>(spill_buffer_records)}};
    bool read_failed = false;
    // True when the input has a current record, refilling its buffer as needed.
    auto current = [&](Input& input) {
        if (input.next < input.size) return true;
        input.size = input.file.read(input.buffer.data(), spill_buffer_records);
        input.next = 0;
        if (input.size == 0 && input.file.failed()) read_failed = true;
        return input.size > 0;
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
        Input& a = inputs[0];
        Input& b = inputs[1];
        if (less(b.buffer[b.next], a.buffer[a.next]))
            emit(b.buffer[b.next++]);
        else
            emit(a.buffer[a.next++]);
    }
    for (Input& input : inputs)
        while (!read_failed && !write_failed && current(input)) emit(input.buffer[input.next++]);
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

// The external sort of `count` records of `input`: runs of `run_capacity` records sorted in
// memory, merged through 64 slots with binary carry. The sorted file, rewound, or an empty file
// after an error recorded as context + ": ...". The input stays open.
template <class Record, class Less>
SpillFile external_sort(SpillFile& input, uint64_t count, size_t run_capacity, const Less& less, ErrorHandler& error,
                        const std::string& context, const std::string& directory) {
    if (!input.rewind()) {
        error.error(context + ": unable to rewind input");
        return {};
    }
    constexpr size_t slot_count = 64;
    std::vector<SpillFile> slots(slot_count);
    uint64_t remaining = count;
    std::vector<Record> run;
    while (remaining > 0) {
        const size_t size = size_t(std::min<uint64_t>(remaining, run_capacity));
        run.resize(size);
        if (input.read(run.data(), size) != size) {
            error.error(context + ": unable to read sort input");
            return {};
        }
        remaining -= size;
        std::sort(run.begin(), run.end(), less);
        SpillFile carried = SpillFile::create(directory);
        if (!carried || !carried.write(run.data(), run.size()) || !carried.rewind()) {
            error.error(context + ": unable to create sorted run");
            return {};
        }
        size_t slot = 0;
        while (slot < slot_count && slots[slot]) {
            SpillFile merged = merge_runs<Record>(slots[slot], carried, less, error, context, directory);
            if (!merged) return {};
            slots[slot].close();
            carried = std::move(merged);
            ++slot;
        }
        if (slot == slot_count) {
            error.error(context + ": sort input exceeds supported record count");
            return {};
        }
        slots[slot] = std::move(carried);
    }
    std::vector<Record>().swap(run);
    SpillFile accumulator;
    for (SpillFile& slot : slots) {
        if (!slot) continue;
        if (!accumulator) {
            accumulator = std::move(slot);
            continue;
        }
        SpillFile merged = merge_runs<Record>(accumulator, slot, less, error, context, directory);
        if (!merged) return {};
        slot.close();
        accumulator = std::move(merged);
    }
    if (!accumulator) {
        accumulator = SpillFile::create(directory);
        if (!accumulator) {
            error.error(context + ": unable to create empty sort output");
            return {};
        }
    }
    return accumulator;
}

}  // namespace velt::layout
