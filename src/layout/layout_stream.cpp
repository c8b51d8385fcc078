/*
 * Buffered byte streams for layout files and memory. Input is served from the peek buffer first
 * and then from read_raw, which for files copies out of a large block or reads straight into the
 * caller's buffer. The file's block is also exposed through a window, so block_start_ and the
 * window must be brought in step around each raw read. File output normally goes to a temporary
 * file that close() renames over the target; a stream destroyed without close() leaves the target
 * as it was, except when it had to write in place.
 */
#include "layout/layout_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/file_utils.h"

namespace velt::layout {

namespace {

// Size of the stack buffer in peek; a longer peek takes several rounds, so 10000 bytes arrive as
// 4096, 4096 and 1808.
constexpr uint64_t peek_chunk = 4096;
// Size of the blocks a file is read in; larger reads go straight to the caller's buffer.
constexpr size_t file_block = size_t(1) << 20;

std::string system_text(int number) { return std::strerror(number); }

}  // namespace

// ---- InputStream ----

bool InputStream::read_buffered(uint8_t* buffer, uint64_t count, uint64_t& got, ErrorHandler& error) {
    // With 10 bytes peeked earlier and 25 wanted, 10 are copied and read_raw is asked for 15; if
    // it finds 7, got is 17 and position_ has moved by 17.
    got = 0;
    uint64_t available = peek_buffer_.size() - read_offset_;
    uint64_t take = std::min(available, count);
    if (take > 0) {
        std::memcpy(buffer, peek_buffer_.data() + read_offset_, take);
        read_offset_ += take;
        position_ += take;
        got = take;
    }
    // Once the peeked bytes are used up the buffer is emptied, so that a later peek appends at its
    // start instead of growing it behind consumed bytes.
    if (read_offset_ == peek_buffer_.size() && read_offset_ > 0) {
        peek_buffer_.clear();
        read_offset_ = 0;
    }
    if (got == count) return true;
    uint64_t more = 0;
    if (!read_raw(buffer + got, count - got, more, error)) return false;
    got += more;
    position_ += more;
    return true;
}

// Bytes fetched here stay in peek_buffer_ for the next read, and neither position_ nor
// read_offset_ moves. Repeating a peek therefore gives the same bytes.
bool InputStream::peek(uint8_t* buffer, uint64_t count, uint64_t& got, ErrorHandler& error) {
    uint8_t scratch[peek_chunk];
    while (peek_buffer_.size() - read_offset_ < count) {
        uint64_t chunk = std::min(count - (peek_buffer_.size() - read_offset_), peek_chunk);
        std::memset(scratch, 0, sizeof scratch);
        uint64_t arrived = 0;
        if (!read_raw(scratch, chunk, arrived, error)) return false;
        // No bytes without a failure means the end of the input: the peek succeeds with a got
        // below count.
        if (arrived == 0) break;
        peek_buffer_.insert(peek_buffer_.end(), scratch, scratch + arrived);
    }
    got = std::min<uint64_t>(count, peek_buffer_.size() - read_offset_);
    if (got > 0) std::memcpy(buffer, peek_buffer_.data() + read_offset_, got);
    return true;
}

bool InputStream::read_exact_buffered(uint8_t* buffer, uint64_t count, ErrorHandler& error,
                                      std::string_view context) {
    // A truncated item is reported where it begins, not where the bytes ran out: 8 bytes wanted at
    // 100 with only 3 left gives an error at byte 100.
    uint64_t start = position_;
    uint64_t done = 0;
    while (done < count) {
        uint64_t got = 0;
        if (!read(buffer + done, count - done, got, error)) return false;
        if (got == 0) {
            error.report_at_byte(start, context, "truncated input");
            return false;
        }
        done += got;
    }
    return true;
}

// ---- FileInputStream ----

FileInputStream::FileInputStream(const std::string& path, ErrorHandler& error) : path_(path) {
    file_ = open_file(path, "rb");
    if (!file_) {
        error.report_at_byte(0, context(), system_text(errno));
        return;
    }
    struct stat status;
    // Only a regular file has a meaningful size; for a pipe or device size_ keeps its initial
    // value.
    if (fstat(fileno(file_), &status) == 0 && S_ISREG(status.st_mode)) size_ = uint64_t(status.st_size);
}

FileInputStream::~FileInputStream() {
    if (file_) std::fclose(file_);
    give_back_mapped_block(block_);
}

bool FileInputStream::read_raw(uint8_t* buffer, uint64_t count, uint64_t& got, ErrorHandler& error) {
    // read() may have taken bytes of the block through the window.
    if (window_next()) block_start_ = size_t(window_next() - block_.data());
    // The window is renewed after a failure too, since the call may have moved block_start_ or
    // refilled the block, and an old window would hand out bytes twice or stale ones.
    const bool ok = read_blocks(buffer, count, got, error);
    set_window(block_.data() + block_start_, block_.data() + block_end_);
    return ok;
}

bool FileInputStream::read_blocks(uint8_t* buffer, uint64_t count, uint64_t& got, ErrorHandler& error) {
    if (!file_) {
        error.report_at_byte(position(), context(), "file is not open");
        return false;
    }
    got = 0;
    // Each round either drains the block, reads a large rest directly, or refills the block. The
    // block always goes first, because its bytes precede those still in the file.
    while (got < count) {
        if (block_start_ < block_end_) {
            const size_t take = size_t(std::min<uint64_t>(count - got, block_end_ - block_start_));
            std::memcpy(buffer + got, block_.data() + block_start_, take);
            block_start_ += take;
            got += take;
            continue;
        }
        const uint64_t rest = count - got;
        // The block is empty here, so bypassing it keeps the order. A short fread means the end or
        // an error, which the ferror test after the loop tells apart.
        if (rest >= file_block) {
            const size_t direct = std::fread(buffer + got, 1, size_t(rest), file_);
            got += direct;
            if (direct == rest) return true;
            break;
        }
        // The buffer is taken at the first small read, so a stream used only for large reads never
        // needs one.
        if (block_.empty()) {
            // Its bytes are set by the reads below before any is handed out.
            if (block_.capacity() < file_block) block_ = take_mapped_block(file_block, file_block);
            block_.resize(file_block);
        }
        block_start_ = 0;
        block_end_ = std::fread(block_.data(), 1, block_.size(), file_);
        if (block_end_ == 0) break;
    }
    // A full request succeeds even if the file's error flag is set; a later short read reports it.
    // At the end of the file the result is true with got below count.
    if (got == count || !std::ferror(file_)) return true;
    error.report_at_byte(position(), context(), system_text(errno));
    return false;
}

// ---- OutputStream ----

bool OutputStream::write(const uint8_t* data, uint64_t count, ErrorHandler& error,
                         const std::string& context) {
    uint64_t before = total_;
    if (write_raw(data, count, error)) {
        total_ += count;
        return true;
    }
    // write_raw may have recorded a more exact message; the general one is only for a handler that
    // holds no error yet.
    if (error.level < ErrorHandler::Error) error.report_at_byte(before, context, "write failed");
    return false;
}

bool OutputStream::write(const uint8_t* data, uint64_t count, ErrorHandler& error, std::string_view name,
                         std::string_view suffix) {
    uint64_t before = total_;
    if (write_raw(data, count, error)) {
        total_ += count;
        return true;
    }
    // The context is joined from its two parts only on failure, so successful writes build no
    // string.
    if (error.level < ErrorHandler::Error) {
        std::string context(name);
        context.append(suffix);
        error.report_at_byte(before, context, "write failed");
    }
    return false;
}

// ---- FileOutputStream ----

FileOutputStream::FileOutputStream(const std::string& path, ErrorHandler& error) : path_(path) {
    // Only a regular file (or none yet) is replaced through a temporary file; a link is followed
    // so that the file it names is replaced and the link kept.
    std::string target = path;
    // An empty name names no file: opening it in place fails at once.
    bool in_place = path.empty();
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) {
            char* real = ::realpath(path.c_str(), nullptr);
            if (real) {
                target = real;
                std::free(real);
                in_place = ::stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode);
            } else {
                // The link cannot be resolved, for example because its target does not exist, so
                // there is no final name to rename to and the link itself is opened.
                in_place = true;
            }
        } else {
            in_place = !S_ISREG(info.st_mode);
        }
    } else {
        // A failed lstat leaves info unfilled, and the S_ISREG tests below read it; zero makes
        // them treat the path as a new file.
        info.st_mode = 0;
    }

    // Renaming over a file needs only the folder's permission; a file this user may not write is
    // refused as opening it for writing would be.
    if (!in_place && S_ISREG(info.st_mode) && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        error.report_at_byte(0, context(), system_text(errno));
        return;
    }
    std::string temporary;
    int fd = -1;
    if (!in_place) {
        fd = create_temporary_file(target, temporary);
        // A folder that takes no new files: the file itself may still be writable in place.
        if (fd < 0 && errno != EACCES && errno != EPERM) {
            error.report_at_byte(0, context(), system_text(errno));
            return;
        }
        // Only a refused permission gets here without a descriptor.
        in_place = fd < 0;
    }
    // Opening in place truncates the old content at once. temporary_path_ stays empty, which tells
    // close() not to rename and discard_temporary() not to delete.
    if (in_place) {
        file_ = open_file(path, "wb");
        if (!file_) error.report_at_byte(0, context(), system_text(errno));
        return;
    }
    // A replaced file keeps its permissions.
    if (S_ISREG(info.st_mode)) (void)::fchmod(fd, info.st_mode & 07777);
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
        // Saved first, since close and unlink may overwrite errno.
        int number = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        error.report_at_byte(0, context(), system_text(number));
        return;
    }
    // Set only once file_ owns the descriptor; from here on the destructor or a failed close()
    // removes the temporary file.
    temporary_path_ = std::move(temporary);
    final_path_ = std::move(target);
}

FileOutputStream::~FileOutputStream() {
    if (file_) std::fclose(file_);
    discard_temporary();
}

void FileOutputStream::discard_temporary() {
    if (temporary_path_.empty()) return;
    ::unlink(temporary_path_.c_str());
    temporary_path_.clear();
}

bool FileOutputStream::write_raw(const uint8_t* data, uint64_t count, ErrorHandler& error) {
    if (!file_) {
        error.report_at_byte(total(), context(), "file is not open");
        return false;
    }
    // fwrite buffers, so a full disk may show up only in a later write or in close(); the reported
    // byte is where the failing call began.
    if (count == 0 || std::fwrite(data, 1, count, file_) == count) return true;
    error.report_at_byte(total(), context(), system_text(errno));
    return false;
}

bool FileOutputStream::close(ErrorHandler& error) {
    if (!file_) {
        error.report_at_byte(total(), context(), "file is not open");
        return false;
    }
    int number = 0;
    // The first failure is the one kept: fclose sets number only if the flush succeeded.
    if (std::fflush(file_) != 0) number = errno;
    // fclose reports errors that appear only when the data reaches the device.
    if (std::fclose(file_) != 0 && number == 0) number = errno;
    // The handle is gone even when fclose fails, so it is cleared either way; a second close()
    // then reports that the file is not open.
    file_ = nullptr;
    // The rename waits until all data is written without error. If the flush fails on a full disk,
    // the old file stays in place and the temporary one is deleted below.
    if (number == 0 && !temporary_path_.empty()) {
        if (::rename(temporary_path_.c_str(), final_path_.c_str()) == 0)
            temporary_path_.clear();
        else
            number = errno;
    }
    if (number != 0) {
        discard_temporary();
        error.report_at_byte(total(), context(), system_text(number));
        return false;
    }
    return true;
}

// ---- MemoryOutputStream ----

bool MemoryOutputStream::write_raw(const uint8_t* data, uint64_t count, ErrorHandler&) {
    // The guard keeps a null data pointer with a zero count out of the pointer arithmetic.
    if (count > 0) bytes.insert(bytes.end(), data, data + count);
    return true;
}

bool MemoryOutputStream::close(ErrorHandler&) { return true; }

}  // namespace velt::layout
