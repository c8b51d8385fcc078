#pragma once
// The GDSII reader: one library of a GDSII stream, strict about framing and geometry, lenient
// about presentation, properties and tape remnants. Cells, shapes, labels and placements go to
// an event sink; harmless defects are counted and reach the sink as warnings at the end of the
// library; anything else stops the read with an error naming the record and its byte.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "layout/exact_arithmetic.h"
#include "layout/layout_events.h"
#include "layout/layout_stream.h"

namespace velt {
class Properties;
}

namespace velt::layout {

// The payload bytes of a record: in the stream's own buffer where it holds them whole (valid until
// the next read of the stream), otherwise in a buffer of the record.
class GdsiiPayload {
  public:
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const uint8_t* begin() const { return data_; }
    const uint8_t* end() const { return data_ + size_; }
    uint8_t operator[](size_t i) const { return data_[i]; }

    void point_at(const uint8_t* data, size_t size) {
        data_ = data;
        size_ = size;
    }
    // The record's own buffer, sized for `size` bytes, which the payload then refers to.
    uint8_t* own(size_t size) {
        storage_.resize(size);
        data_ = storage_.data();
        size_ = size;
        return storage_.data();
    }

  private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    std::vector<uint8_t> storage_;
};

// One record as read: header fields, the byte position of its first header byte and the payload.
struct GdsiiRecord {
    uint16_t length = 0;
    uint8_t type = 0;
    uint8_t data_type = 0;
    uint64_t position = 0;
    GdsiiPayload payload;
};

// Reads the 4-byte header and the payload, checking the length against the data type.
bool read_gdsii_record(InputStream& stream, GdsiiRecord& record, ErrorHandler& error);

// The record's name in the stream format's numbering, or "0x" and the type in hexadecimal.
std::string gdsii_record_name(uint8_t type);

// "label: NAME record at byte N in context: message" (" in context" only with a context).
std::string gdsii_record_error_text(const std::string& label, uint8_t type, uint64_t position,
                                    const std::string& context, const std::string& message);
void report_gdsii_record_error(ErrorHandler& error, const std::string& label, const GdsiiRecord& record,
                               const std::string& context, const std::string& message);

// The exact value of an 8-byte excess-64 real given as a big-endian word.
bool decode_gdsii_real(uint64_t word, ExactRational& out, ErrorHandler& error);

// The nearest double of an exact rational (quotient taken with a 113-bit significand).
double rational_to_double(const ExactRational& value);

// The payload as text, without one trailing NUL.
std::string gdsii_payload_text(const GdsiiRecord& record);

class CompactVeltBuilder;

// Reads the first library of the stream into the sink. `label` (the file path) starts every
// message; `library_properties` receives an empty bag once the units are accepted. Given the
// sink as `cell_builder` too, a builder that does not compact, the cells of a large file are read
// on several threads, each through a builder of its own, and merged in file order: the result,
// warnings and errors are those of a reading on one thread.
bool read_gdsii(InputStream& stream, const std::string& label, std::shared_ptr<Properties>& library_properties,
                detail::EventSink& sink, ErrorHandler& error, CompactVeltBuilder* cell_builder = nullptr);

// The cells of a file of this many bytes or more (or, where the size is not known, the cells that
// start this far into it) are read on threads: on smaller files starting threads would cost more
// than it gains. Tests lower it.
extern uint64_t gdsii_cells_on_threads_from;
// Consecutive cells are read on a thread together until they hold this many bytes, so that a
// small cell costs no handoff between threads of its own. Tests lower it.
extern uint64_t gdsii_cell_job_bytes;
// The copied records of a job are kept in blocks of about this many bytes, each freed once read, so
// that a large cell holds little of its copy at once. Tests lower it.
extern uint64_t gdsii_job_block_bytes;

}  // namespace velt::layout
