#pragma once
// Byte streams of the layout readers and writers. They count the bytes that pass through them and
// report every failure into the caller's error handler as "context at byte N: message"; no
// operation throws.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_handler.h"
#include "layout/mapped_blocks.h"

namespace velt::layout {

class InputStream {
  public:
    virtual ~InputStream() = default;

    // Pulls up to count fresh bytes from the source; got 0 means end of data. Returns false only
    // after reporting an error. Neither looks at the peek buffer nor moves the position.
    virtual bool read_raw(uint8_t* buffer, uint64_t count, uint64_t& got, ErrorHandler& error) = 0;

    // Serves buffered bytes first, then asks the source once for the rest; got below count is
    // not an error. A read that the source's window holds whole is a copy, without a call.
    bool read(uint8_t* buffer, uint64_t count, uint64_t& got, ErrorHandler& error) {
        if (take_from_window(buffer, count)) {
            got = count;
            return true;
        }
        return read_buffered(buffer, count, got, error);
    }
    // Makes up to count bytes available without consuming them; got says how many there are.
    bool peek(uint8_t* buffer, uint64_t count, uint64_t& got, ErrorHandler& error);
    // Reads exactly count bytes, or reports "truncated input" at the position of the call.
    bool read_exact(uint8_t* buffer, uint64_t count, ErrorHandler& error, std::string_view context) {
        return take_from_window(buffer, count) || read_exact_buffered(buffer, count, error, context);
    }

    // The next count bytes where the source holds them, consumed, when its window has them all
    // and nothing is peeked; they stay in place until the next call on the stream. Null (nothing
    // consumed) otherwise: the caller reads them into a buffer of its own.
    const uint8_t* take_in_place(uint64_t count) { return window_holds(count) ? consume_window(count) : nullptr; }
    // The bytes the source's window holds from the next byte on, left unconsumed (take_in_place
    // consumes them); none while peeked bytes come first.
    const uint8_t* window(uint64_t& available) const {
        available = read_offset_ == peek_buffer_.size() ? uint64_t(window_end_ - window_next_) : 0;
        return window_next_;
    }

    // Bytes handed to readers so far: the file offset of the next byte a reader receives.
    uint64_t position() const { return position_; }
    // The bytes the source holds in all, where it knows them (a regular file); 0 otherwise.
    virtual uint64_t known_size() const { return 0; }

  protected:
    InputStream() = default;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // The fresh bytes a source holds in memory, which read() hands out itself: the next
    // read_raw finds the first byte not taken at window_next(), and leaves the window over the
    // bytes it still holds.
    void set_window(const uint8_t* next, const uint8_t* end) {
        window_next_ = next;
        window_end_ = end;
    }
    const uint8_t* window_next() const { return window_next_; }
    // Sets the position of the first byte, for a source that holds bytes from the middle of a file.
    void start_at(uint64_t position) { position_ = position; }

  private:
    // Whether the window holds the next count bytes whole, with nothing peeked before them.
    bool window_holds(uint64_t count) const {
        uint64_t available;
        window(available);
        return count <= available;
    }
    // Consumes count bytes of the window (which holds them); where they start.
    const uint8_t* consume_window(uint64_t count) {
        const uint8_t* data = window_next_;
        window_next_ += count;
        position_ += count;
        return data;
    }
    // Copies count bytes from the window when nothing is peeked and the window holds them all.
    bool take_from_window(uint8_t* buffer, uint64_t count) {
        if (!window_holds(count)) return false;
        const uint8_t* data = consume_window(count);
        if (count > 0) std::memcpy(buffer, data, size_t(count));
        return true;
    }
    bool read_buffered(uint8_t* buffer, uint64_t count, uint64_t& got, ErrorHandler& error);
    bool read_exact_buffered(uint8_t* buffer, uint64_t count, ErrorHandler& error, std::string_view context);

    const uint8_t* window_next_ = nullptr;
    const uint8_t* window_end_ = nullptr;
    std::vector<uint8_t> peek_buffer_;
    uint64_t read_offset_ = 0;
    uint64_t position_ = 0;
};

class FileInputStream : public InputStream {
  public:
    // Opens the file for reading; a failure is reported and leaves is_open() false.
    FileInputStream(const std::string& path, ErrorHandler& error);
    ~FileInputStream() override;

    bool is_open() const { return file_ != nullptr; }
    bool read_raw(uint8_t* buffer, uint64_t count, uint64_t& got, ErrorHandler& error) override;
    uint64_t known_size() const override { return size_; }

  private:
    std::string context() const { return "layout file " + path_; }
    bool read_blocks(uint8_t* buffer, uint64_t count, uint64_t& got, ErrorHandler& error);

    FILE* file_ = nullptr;
    std::string path_;
    uint64_t size_ = 0;  // of a regular file, when opened
    // Bytes read from the file ahead of the reader in large blocks, so that the many small reads
    // of a record parser cost a copy each rather than a call into the C library. The block is one
    // kept across loads where one is free, so that its pages are resident already.
    MappedBlock block_;
    size_t block_start_ = 0;
    size_t block_end_ = 0;
};

class OutputStream {
  public:
    virtual ~OutputStream() = default;

    virtual bool write_raw(const uint8_t* data, uint64_t count, ErrorHandler& error) = 0;
    virtual bool close(ErrorHandler& error) = 0;

    // Writes through write_raw; a failure without a report of its own becomes "write failed" at
    // the byte count before the write, under the caller's context.
    bool write(const uint8_t* data, uint64_t count, ErrorHandler& error, const std::string& context);
    // The same with the context in two parts, joined only for the report of a failure (encoders
    // write a few bytes at a time, each under its own context).
    bool write(const uint8_t* data, uint64_t count, ErrorHandler& error, std::string_view name,
               std::string_view suffix);

    // Bytes written so far: the offset of the next byte.
    uint64_t total() const { return total_; }

  protected:
    OutputStream() = default;
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

  private:
    uint64_t total_ = 0;
};

// Writes a layout file. A regular file (or a new one) is written under a temporary name created
// exclusively in the target's folder and renamed over the target by a successful close, so a
// failed write leaves an existing file untouched and no partial file behind. Anything else
// (a device, a pipe) is written in place.
class FileOutputStream : public OutputStream {
  public:
    FileOutputStream(const std::string& path, ErrorHandler& error);
    ~FileOutputStream() override;

    bool is_open() const { return file_ != nullptr; }
    bool write_raw(const uint8_t* data, uint64_t count, ErrorHandler& error) override;
    // Flushes and closes the file, then moves it into place; any failure is reported.
    bool close(ErrorHandler& error) override;

  private:
    std::string context() const { return "layout file " + path_; }
    void discard_temporary();

    FILE* file_ = nullptr;
    std::string path_;
    // The temporary name, empty when the file is written in place or already moved or removed.
    std::string temporary_path_;
    // Where the temporary file goes on success (the target, or the file a link points to).
    std::string final_path_;
};

class MemoryOutputStream : public OutputStream {
  public:
    std::vector<uint8_t> bytes;

    bool write_raw(const uint8_t* data, uint64_t count, ErrorHandler& error) override;
    bool close(ErrorHandler& error) override;
};

}  // namespace velt::layout
