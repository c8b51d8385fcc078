// The OASIS record loop: START, the dispatch of every record, END with its validation, compressed
// blocks inflated as a stream, and the end-of-file work on names and properties.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/byte_stream.h"
#include "core/file_utils.h"
#include "core/units.h"
#include "layout/oasis_reader.h"

namespace velt::layout {

namespace {

// parse_start checks the file's opening, makes the library properties pending and enters
// read_oasis_records, which runs until END has been validated or a record fails. A CBLOCK makes
// that loop run again inside itself with an OasCblockInput as its stream, so records in a block
// pass through the same switch and change the same reader state. Names may be defined after their
// use, so placeholders stand in for them until end_of_file resolves them. Failures come back as
// false with the text in the error handler, where the label tells that the place is already named.
constexpr uint64_t cblock_chunk = 16384;
// Decompressed bytes made ready ahead of the reader.
constexpr uint64_t inflate_ahead = 65536;

// The decompressed bytes of one CBLOCK. Inflation runs ahead of the reader into a bounded
// buffer; a failure met ahead is held back until the reader asks for the byte where it occurs,
// so the reader sees every byte and every message where a byte-by-byte inflation would give them.
class OasCblockInput : public InputStream {
  public:
    // A constructor cannot return failure, so the caller has to test initialised() before reading.
    // The source is held by reference and must outlive this object, which reads at most
    // `compressed` bytes from it.
    OasCblockInput(InputStream& source, uint64_t uncompressed, uint64_t compressed, const std::string& label,
                   uint64_t cblock_position, ErrorHandler& error)
        : source_(source), remaining_(compressed), declared_(uncompressed), label_(label),
          cblock_position_(cblock_position) {
        std::memset(&z_, 0, sizeof z_);
        // Negative window bits select raw DEFLATE: a 32 KiB window with no zlib header or trailing
        // checksum. Corruption therefore shows only through bad codes or the byte counts.
        if (inflateInit2(&z_, -15) == Z_OK) {
            initialised_ = true;
        } else {
            report(error, "unable to initialize raw DEFLATE stream");
        }
    }
    ~OasCblockInput() override {
        if (initialised_) inflateEnd(&z_);
    }
    bool initialised() const { return initialised_; }

    bool read_raw(uint8_t* buffer, uint64_t count, uint64_t& got, ErrorHandler& error) override {
        // read() may have taken inflated bytes through the window.
        if (window_next()) ready_offset_ = uint64_t(window_next() - ready_.get());
        const bool ok = take_inflated(buffer, count, got, error);
        set_window(ready_.get() + ready_offset_, ready_.get() + ready_size_);
        return ok;
    }

  private:
    // Copies from the ready buffer and refills it only when it is empty. A short count is normal:
    // with 30 bytes ready, a request for 100 gets 30. Returning true with got == 0 for a nonzero
    // count means the block has ended properly.
    bool take_inflated(uint8_t* buffer, uint64_t count, uint64_t& got, ErrorHandler& error) {
        got = 0;
        if (!initialised_) return false;
        while (got < count) {
            if (ready_offset_ == ready_size_) {
                // The good bytes before the fault are used up, so this request is the one that
                // meets it. The message is given once; later reads return false through failed_.
                if (held_) {
                    held_ = false;
                    failed_ = true;
                    error.error(held_message_);
                    return false;
                }
                if (failed_) return false;
                if (finished_) break;
                // Allocated once and not cleared: only the bytes inflated into it are handed out.
                if (!ready_) ready_.reset(new uint8_t[inflate_ahead]);
                ready_size_ = 0;
                ready_offset_ = 0;
                uint64_t produced = 0;
                // A separate handler keeps a fault found ahead out of the reader's own handler
                // until its byte is requested.
                ErrorHandler ahead;
                bool fails_on_last = false;
                const bool ok = inflate_some(ready_.get(), inflate_ahead, produced, fails_on_last, ahead);
                // A fault met in the call that inflated the last byte is the fault of the read
                // that takes that byte, so that byte is never handed out.
                if (!ok && fails_on_last && produced > 0) --produced;
                ready_size_ = produced;
                if (!ok) {
                    // With no good byte before the fault there is nothing left to deliver first,
                    // so it is reported at once instead of being held.
                    if (produced == 0 && got == 0) {
                        failed_ = true;
                        error.error(ahead.message);
                        return false;
                    }
                    held_ = true;
                    held_message_ = ahead.message;
                }
                // The stream can end without yielding another byte, for instance when the previous
                // call filled the buffer exactly. Going round again lets finished_ end the read.
                if (produced == 0) continue;
            }
            const uint64_t take = std::min<uint64_t>(count - got, ready_size_ - ready_offset_);
            std::memcpy(buffer + got, ready_.get() + ready_offset_, take);
            ready_offset_ += take;
            got += take;
            // Hand over what is ready; the next request inflates more.
            if (ready_offset_ == ready_size_) break;
        }
        return true;
    }

    // The label in this text matters: read_oasis_records looks for it to see that a stream error
    // already names its place and must not be wrapped again.
    void report(ErrorHandler& error, const char* message) {
        error.error(label_ + ": CBLOCK record 34 at byte " + std::to_string(cblock_position_) + ": " + message);
    }

    // Inflates up to n bytes; on failure `produced` counts the good bytes before the fault, and
    // `fails_on_last` tells that the fault came with the last of them (it was found in the same
    // inflate call).
    bool inflate_some(uint8_t* buffer, uint64_t n, uint64_t& produced, bool& fails_on_last, ErrorHandler& error) {
        produced = 0;
        fails_on_last = false;
        for (;;) {
            // Input is refilled only when zlib has used up the last piece, because next_in points
            // into compressed_ and a new piece overwrites it.
            if (z_.avail_in == 0 && remaining_ > 0) {
                const uint64_t piece = std::min(remaining_, cblock_chunk);
                if (!source_.read_exact(compressed_, piece, error, "OASIS CBLOCK compressed payload")) return false;
                remaining_ -= piece;
                z_.next_in = compressed_;
                z_.avail_in = uInt(piece);
            }
            z_.next_out = buffer + produced;
            z_.avail_out = uInt(std::min<uint64_t>(n - produced, 0xFFFFFFFFu));
            const uInt before = z_.avail_out;
            const int code = inflate(&z_, Z_NO_FLUSH);
            const uint64_t made = before - z_.avail_out;
            produced += made;
            inflated_ += made;
            // Tested after every call, so a block that expands too far stops within one buffer.
            // With 100 bytes declared and 120 inflated in the first call, produced drops from 120
            // to 100: the declared bytes are still delivered and the fault waits for the next
            // read.
            if (inflated_ > declared_) {
                produced -= inflated_ - declared_;
                report(error, "decompressed byte count exceeds the declared count");
                return false;
            }
            if (code == Z_STREAM_END) {
                fails_on_last = made > 0;
                // The end of the DEFLATE data must coincide with the end of the compressed count.
                // This also leaves the source just behind the block, where the outer loop reads
                // its next record.
                if (remaining_ > 0 || z_.avail_in > 0) {
                    report(error, "raw DEFLATE stream has extra compressed payload");
                    return false;
                }
                if (inflated_ != declared_) {
                    report(error, "decompressed byte count does not match the declared count");
                    return false;
                }
                finished_ = true;
                return true;
            }
            // zlib returns Z_BUF_ERROR when it can make no progress. With all input spent that
            // means truncation, not corruption, so it passes this test and is dealt with below.
            const bool stalled = code == Z_BUF_ERROR && z_.avail_in == 0 && remaining_ == 0;
            if (code != Z_OK && !stalled) {
                // Inflation goes on decoding after the last byte it writes, so a bad code or block
                // header found in that call is met by the read that takes that byte; a match
                // reaching back too far is only found once there is room for its bytes.
                fails_on_last = made > 0 && !(z_.msg && std::strcmp(z_.msg, "invalid distance too far back") == 0);
                report(error, "invalid raw DEFLATE stream");
                return false;
            }
            if (made == 0 && z_.avail_in == 0 && remaining_ == 0) {
                // Bytes made earlier in this call are handed over first; the next call then makes
                // none and reports the truncation.
                if (produced > 0) return true;
                report(error, "truncated raw DEFLATE stream");
                return false;
            }
            // A full buffer says nothing about the end of the stream: finished_ stays false, and
            // the next call finds out whether more bytes, the end marker or a fault follows.
            if (produced == n) return true;
        }
    }

    InputStream& source_;
    z_stream z_;
    bool initialised_ = false;
    // z_.next_in points into this array, so the object must stay where it is and must not be
    // copied while inflating.
    uint8_t compressed_[cblock_chunk];
    uint64_t remaining_;
    uint64_t declared_;
    // Total over all calls, unlike `produced`, which restarts at each refill; only this total can
    // be compared with declared_.
    uint64_t inflated_ = 0;
    std::string label_;
    uint64_t cblock_position_;
    bool finished_ = false;
    bool failed_ = false;
    std::unique_ptr<uint8_t[]> ready_;
    uint64_t ready_size_ = 0;
    uint64_t ready_offset_ = 0;
    bool held_ = false;
    std::string held_message_;
};

}  // namespace

// Replaces the whole modal state, so no value remembered from earlier records survives; only
// xy_defined is chosen by the caller.
void OasReader::reset_modal(bool xy_defined) {
    modal_ = OasModalState{};
    modal_.xy_defined = xy_defined;
}

bool OasReader::parse_xy_mode(const OasRecordContext& context) {
    if (!in_cell_) {
        report_record_error(error_, label_, context, "XY mode record appears outside a cell");
        return false;
    }
    // The pending record is completed before the mode changes, so it is still finished under the
    // modal state it was read with.
    if (!flush_pending()) return false;
    modal_.xy_defined = true;
    modal_.xy_absolute = context.record == 15;
    return true;
}

bool OasReader::parse_end(InputStream& stream, const OasRecordContext& context) {
    // Kept because end_of_file reports its own failures at the END record, long after this stream
    // has been read.
    end_context_ = context;
    if (!flush_pending()) return false;
    in_cell_ = false;
    // Exactly one of START and END carries the table offsets; parse_start has read them already
    // when this flag is false.
    if (tables_in_end_ && !read_table_offsets(stream)) return fail_record(context);
    std::string padding;
    if (!read_length_prefixed(stream, padding, oas_bounds::end_padding, error_, "OASIS END padding string"))
        return fail_record(context);
    uint64_t scheme = 0;
    if (!read_unsigned(stream, scheme, error_, "OASIS validation scheme")) return fail_record(context);
    if (scheme > 2) {
        report_record_error(error_, label_, context, "validation scheme exceeds 2");
        return false;
    }
    uint32_t expected = 0, signature = 0;
    if (scheme != 0) {
        // Taken before the signature is read, since a checksum running along with the input would
        // otherwise include the signature itself. Scheme 1 selects CRC32, scheme 2 the 32-bit
        // checksum.
        expected = scheme == 1 ? input_.crc32_value() : input_.checksum32_value();
        uint8_t bytes[4];
        if (!stream.read_exact(bytes, 4, error_, "OASIS validation signature")) return fail_record(context);
        signature = load_le32(bytes);
    }
    // The count runs from the record id through the signature, so the padding string has to fill
    // whatever the other fields leave of the 256 bytes.
    if (stream.position() - context.position != 256) {
        report_record_error(error_, label_, context, "END record is not exactly 256 bytes");
        return false;
    }
    if (scheme != 0 && signature != expected) {
        report_record_error(error_, label_, context, "validation signature mismatch");
        return false;
    }
    // END is the last record, so the position behind it is the file length. An offset of 0 stands
    // for an absent table and is not checked.
    const uint64_t length = stream.position();
    for (const auto& pair : table_offsets_) {
        if (pair[1] != 0 && pair[1] >= length) {
            report_record_error(error_, label_, context, "table offset lies outside the file");
            return false;
        }
    }
    // A successful read of zero bytes is the proof that the file ends here; one extra byte is
    // enough to refuse it.
    uint8_t extra = 0;
    uint64_t got = 0;
    if (!stream.read(&extra, 1, got, error_)) return false;
    if (got != 0) {
        report_record_error(error_, label_, context, "trailing bytes follow END");
        return false;
    }
    end_seen_ = true;
    return true;
}

// Neither this method nor read_cblock_header flushes the pending record, so one opened before the
// block is still pending when the block's first record is read.
bool OasReader::parse_cblock(InputStream& stream, const OasRecordContext& context) {
    uint64_t uncompressed = 0, compressed = 0;
    if (!read_cblock_header(stream, context, uncompressed, compressed)) return false;
    return read_cblock_records(*this, stream, uncompressed, compressed, context.position);
}

// Reads and checks the three counts before any payload is touched. On success the stream stands at
// the first compressed byte and both sizes have been charged to cblock_total_.
bool OasReader::read_cblock_header(InputStream& stream, const OasRecordContext& context, uint64_t& uncompressed,
                                   uint64_t& compressed) {
    uint64_t type = 0;
    if (!read_unsigned(stream, type, error_, "OASIS CBLOCK compression type") ||
        !read_unsigned(stream, uncompressed, error_, "OASIS CBLOCK uncompressed byte count") ||
        !read_unsigned(stream, compressed, error_, "OASIS CBLOCK compressed byte count"))
        return fail_record(context);
    if (type != 0) {
        report_record_error(error_, label_, context, "unsupported CBLOCK compression type");
        return false;
    }
    if (uncompressed == 0) {
        report_record_error(error_, label_, context, "CBLOCK contains no decompressed records");
        return false;
    }
    constexpr uint64_t bound = oas_bounds::cblock_bytes;
    // The order of these tests keeps the unsigned subtractions from wrapping: each size is
    // compared with the bound before it is subtracted. If the bound were 1000, a total of 700 with
    // sizes 200 and 150 would pass 700 > 800 but be refused by 900 > 850.
    if (uncompressed > bound || compressed > bound || cblock_total_ > bound - uncompressed ||
        cblock_total_ + uncompressed > bound - compressed) {
        report_record_error(error_, label_, context, "CBLOCK exceeds the configured byte/work bound");
        return false;
    }
    // The total is never lowered, so many small blocks are limited together just as one large
    // block is.
    cblock_total_ += uncompressed + compressed;
    return true;
}

bool read_cblock_records(OasReader& reader, InputStream& source, uint64_t uncompressed, uint64_t compressed,
                         uint64_t cblock_position) {
    OasCblockInput input(source, uncompressed, compressed, reader.label(), cblock_position, reader.handler());
    if (!input.initialised()) return false;
    return read_oasis_records(reader, input, true, cblock_position);
}

// Reads one record per turn. At top level, running out of bytes is an error because END is
// required; inside a CBLOCK it is the normal way out. The first failing record stops the loop, and
// its message is already in the handler.
bool read_oasis_records(OasReader& reader, InputStream& stream, bool in_cblock, uint64_t cblock_position) {
    ErrorHandler& error = reader.error_;
    const std::string& label = reader.label_;
    if (reader.end_seen_) return true;
    // Reading cells ahead is considered only at top level, for a stream of sufficient known size,
    // and not by a reader that is itself speculative, which keeps the scheme from nesting.
    const bool ahead = !in_cblock && reader.reads_cells_ahead() && !reader.speculative_ &&
                       stream.known_size() >= oasis_cells_on_threads_from;
    for (;;) {
        // The first byte of the record id is taken at once rather than peeked: the same bytes
        // pass in the same order, without a look-ahead buffer per record.
        uint8_t byte = 0;
        uint64_t got = 0;
        const uint64_t p = stream.position();
        // Inside a block, p counts decompressed bytes, so the file position in messages is that of
        // the CBLOCK record, with p kept beside it.
        const uint64_t outer = in_cblock ? cblock_position : p;
        if (!stream.read(&byte, 1, got, error)) {
            if (error.message.find(label) != std::string::npos) return false;
            // The record id is not known yet, so the context carries 35, a number no case of the
            // switch handles.
            return reader.fail_record(OasRecordContext{35, outer, in_cblock, p, cblock_position});
        }
        if (got == 0) {
            if (in_cblock) return true;
            report_record_error(error, label, OasRecordContext{2, p, false, 0, 0}, "missing END record");
            return false;
        }
        // The low seven bits are the id unless the high bit announces more bytes: 0x22 alone is id
        // 34, a CBLOCK.
        uint64_t id = byte & 0x7F;
        if ((byte & 0x80) && !read_integer_continuation(stream, byte, p, id, error, "OASIS record ID"))
            return reader.fail_record(OasRecordContext{35, outer, in_cblock, p, cblock_position});
        const OasRecordContext context{id, outer, in_cblock, p, in_cblock ? cblock_position : 0};
        auto refuse = [&](const std::string& message) {
            report_record_error(error, label, context, message);
            return false;
        };
        bool ok = true;
        switch (id) {
            // A padding record is its id byte and nothing else, so the loop simply goes on.
            case 0: break;
            // parse_start has consumed the real START, so any id 1 met here is misplaced.
            case 1: return in_cblock ? refuse("START is forbidden inside CBLOCK") : refuse("START is not the first record");
            case 2:
                if (in_cblock) return refuse("END is forbidden inside CBLOCK");
                ok = reader.parse_end(stream, context);
                break;
            case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 12: case 30: case 31:
                // Name records are not parsed by a speculative reader; it gives up through
                // refuse_speculation, as it does for the property records below.
                if (reader.speculative_) return reader.refuse_speculation();
                ok = reader.parse_name(stream, context);
                break;
            case 13:
            case 14:
                if (in_cblock) return refuse("CELL is forbidden inside CBLOCK");
                // When read_cells_ahead succeeds but leaves `handled` false, the same CELL is
                // parsed in the ordinary way below.
                if (ahead) {
                    bool handled = false;
                    if (!read_cells_ahead(reader, stream, context, handled)) return false;
                    if (handled) break;
                }
                ok = reader.parse_cell(stream, context);
                break;
            case 15: case 16: ok = reader.parse_xy_mode(context); break;
            case 17: case 18: ok = reader.parse_placement(stream, context); break;
            case 19: ok = reader.parse_text(stream, context); break;
            case 20: ok = reader.parse_rectangle(stream, context); break;
            case 21: ok = reader.parse_polygon(stream, context); break;
            case 22: ok = reader.parse_path(stream, context); break;
            case 23: case 24: case 25: ok = reader.parse_trapezoid(stream, context); break;
            case 26: ok = reader.parse_ctrapezoid(stream, context); break;
            case 27: ok = reader.parse_circle(stream, context); break;
            case 28: case 29:
                if (reader.speculative_) return reader.refuse_speculation();
                ok = reader.oasis_property(stream, context);
                break;
            case 32: return refuse("XELEMENT is unsupported");
            case 33: return refuse("XGEOMETRY is unsupported");
            case 34:
                if (in_cblock) return refuse("nested CBLOCK is forbidden");
                ok = reader.parse_cblock(stream, context);
                break;
            default: return refuse("record ID exceeds 34");
        }
        if (!ok) return false;
        if (reader.end_seen_) return true;
    }
}

// Reads the opening fields in file order, then the records, then does the end-of-file work. The
// scale, the modal state and the pending library properties must all be set before the loop
// starts, since the first record may already use them.
bool OasReader::parse_start() {
    const OasRecordContext start_context{1, 13, false, 0, 0};
    // The label is captured by value, so the function stays usable apart from this reader. A local
    // handler serves only to format the message and leaves error_ untouched.
    sink_.place_text = [label = label_](const detail::ElementPlace& place, const std::string& message) {
        ErrorHandler named;
        report_record_error(named, label, place, message);
        return named.message;
    };
    // The lambda gathers every early return in one place, so that the label can be added below to
    // failures that left without it.
    bool ok = [&] {
        uint8_t magic[oasis_signature_size];
        if (!input_.read_exact(magic, oasis_signature_size, error_, "OASIS magic")) return fail_record(start_context);
        if (std::memcmp(magic, oasis_signature, oasis_signature_size) != 0) {
            report_record_error(error_, label_, start_context, "invalid OASIS magic");
            return false;
        }
        uint64_t id = 0;
        if (!read_unsigned(input_, id, error_, "OASIS START record ID")) return false;
        if (id != 1) {
            report_record_error(error_, label_, OasRecordContext{id, 13, false, 0, 0},
                                "expected START as the first record");
            return false;
        }
        std::string version;
        if (!read_string(input_, 'a', version, "OASIS version string")) return fail_record(start_context);
        if (version != "1.0") {
            report_record_error(error_, label_, start_context, "unsupported OASIS version");
            return false;
        }
        ExactRational unit;
        if (!read_real(input_, unit, error_)) return fail_record(start_context);
        // The numerator becomes the divisor of the scale, so zero must be refused before
        // make_rational.
        if (unit.numerator <= 0) {
            report_record_error(error_, label_, start_context, "OASIS unit must be positive");
            return false;
        }
        // The file states grid steps per user unit, so the scale is the inverse: a unit of 2000/1
        // gives database_units_per_user_unit / 2000. Rational arithmetic keeps this exact.
        if (!make_rational(ExactInteger(database_units_per_user_unit) * unit.denominator, unit.numerator, scale_, error_,
                           "OASIS source-to-Velt scale"))
            return fail_record(start_context);
        if (unit_scale_collapses(scale_, 64)) {
            report_record_error(error_, label_, start_context, "OASIS unit is so large that every coordinate rounds to zero");
            return false;
        }
        uint64_t flag = 0;
        if (!read_unsigned(input_, flag, error_, "OASIS offset flag")) return fail_record(start_context);
        if (flag >= 2) {
            report_record_error(error_, label_, start_context, "offset flag must be 0 or 1");
            return false;
        }
        tables_in_end_ = flag == 1;
        if (!tables_in_end_ && !read_table_offsets(input_)) return fail_record(start_context);
        if (!sink_.set_units(scale_)) return fail_record(start_context);
        reset_modal(false);
        // Properties that follow START belong to the library, so START is treated as a pending
        // record. The next flush runs the action, at the latest the one in parse_end.
        pending_ = true;
        pending_context_ = start_context;
        pending_properties_.reset();
        pending_action_ = [this](std::shared_ptr<Properties> properties) {
            library_properties_ = std::move(properties);
            return true;
        };
        return read_oasis_records(*this, input_, false, 0);
    }();
    if (!ok) {
        if (error_.level == ErrorHandler::Error && error_.message.find(label_) == std::string::npos)
            error_.message = label_ + ": " + error_.message;
        return false;
    }
    return end_of_file();
}

// The order of the steps matters: references are checked first, then property names and values are
// resolved, then cell names, and only then can CELLNAME properties be matched to their cells.
bool OasReader::end_of_file() {
    for (const OasNameTable* table : {&cellnames_, &textstrings_, &propnames_, &propstrings_})
        if (!table->check_references(error_)) return fail_record(end_context_);
    // How a string is used was known when it was referenced, but its text perhaps not, so its
    // characters are checked here for each use.
    for (const PropstringUse& use : propstring_uses_) {
        auto found = propstrings_.names.find(use.reference);
        if (found == propstrings_.names.end()) {
            error_.error("PROPSTRING reference " + std::to_string(use.reference) + " has no name-table entry");
            return fail_record(end_context_);
        }
        const std::string& text = found->second;
        if (use.type == 15 && text.empty()) {
            error_.error("PROPSTRING used as an n-string is empty");
            return fail_record(end_context_);
        }
        if (use.type == 14) continue;
        // Type 13 permits spaces and type 15 does not: "A B" passes for 13 but fails for 15,
        // because 0x20 is below 0x21. Type 14 may hold any bytes and has been skipped above.
        const uint8_t low = use.type == 13 ? 0x20 : 0x21;
        for (char c : text) {
            if (uint8_t(c) < low || uint8_t(c) > 0x7E) {
                error_.error("PROPSTRING contains invalid characters for its reference type");
                return fail_record(end_context_);
            }
        }
    }
    for (Registered& registered : registered_) {
        // The Properties object is refilled in place, so every holder of the pointer sees the
        // resolved names. Repeated names add to the same list, which the duplicate test on
        // CELLNAME records relies on.
        registered.properties->entries.clear();
        for (const auto& [name, value] : registered.entries) {
            PropertyValue resolved = value;
            if (auto* text = std::get_if<std::string>(&resolved)) {
                *text = resolve(*text);
            } else if (auto* array = std::get_if<std::vector<PropertyScalar>>(&resolved)) {
                for (PropertyScalar& scalar : *array)
                    if (auto* item = std::get_if<std::string>(&scalar)) *item = resolve(*item);
            }
            registered.properties->entries[resolve(name)].push_back(std::move(resolved));
        }
    }
    // Built from resolved names, so a cell given by reference number and a CELLNAME record given
    // by text can meet. Each name keeps a list of indices because nothing here requires it to be
    // unique.
    std::unordered_map<std::string, std::vector<size_t>> cells_by_name;
    for (size_t i = 0; i < cells_.size(); ++i) {
        cells_[i].name = resolve(cells_[i].name);
        cells_by_name[cells_[i].name].push_back(i);
    }
    for (CellnameEntry& record : cellname_records_) {
        record.name = resolve(record.name);
        if (record.properties) {
            for (const char* key : {"S_CELL_OFFSET", "S_BOUNDING_BOX"}) {
                auto found = record.properties->entries.find(key);
                if (found != record.properties->entries.end() && found->second.size() >= 2) {
                    error_.error("CELLNAME has duplicate S_CELL_OFFSET or S_BOUNDING_BOX properties");
                    return fail_record(end_context_);
                }
            }
        }
        auto cells = cells_by_name.find(record.name);
        // A CELLNAME record without a cell of that name is accepted, and its properties go no
        // further.
        if (!record.properties || cells == cells_by_name.end()) continue;
        for (size_t index : cells->second) {
            CellEntry& cell = cells_[index];
            // Properties are merged in file order. A record with sequence 9 is added after those
            // of a cell with sequence 4; a record with sequence 2 goes into a fresh set first and
            // the cell's own follow.
            if (record.sequence > cell.sequence) {
                merge_properties(cell.properties, record.properties);
            } else {
                std::shared_ptr<Properties> merged;
                merge_properties(merged, record.properties);
                merge_properties(merged, cell.properties);
                cell.properties = std::move(merged);
            }
        }
    }
    // The sink gets the properties only now, when every CELLNAME record has been merged.
    for (const CellEntry& cell : cells_) sink_.cell_properties(cell.cell, std::shared_ptr<Properties>(cell.properties));
    sink_.resolve_cell_names(placeholder_map_);
    if (ignored_properties_ != 0) sink_.add_warning("unsupported name-table property metadata was ignored");
    // Cycles are looked for after the placeholders have been resolved, when references by number
    // and by name can lead to the same cell.
    if (sink_.has_dependency_cycle()) {
        report_record_error(error_, label_, end_context_, "reference cycle detected");
        return false;
    }
    return true;
}

}  // namespace velt::layout
