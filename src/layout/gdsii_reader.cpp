#include "layout/gdsii_reader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "base/byte_stream.h"
#include "base/properties.h"
#include "base/text_format.h"
#include "core/config.h"
#include "core/parallel.h"
#include "core/units.h"
#include "layout/gdsii_format.h"
#include "layout/import_builder.h"
#include "layout/mapped_blocks.h"

namespace velt::layout {

namespace {

// The reader names the record and data types unqualified throughout.
using namespace gdsii;

bool is_geometry_neutral(uint8_t type) {
    switch (type) {
        case SPACING: case UINTEGER: case USTRING: case REFLIBS: case FONTS: case GENERATIONS: case ATTRTABLE:
        case STYPTABLE: case STRTYPE: case ELFLAGS: case ELKEY: case LINKTYPE: case LINKKEYS: case PLEX:
        case TAPENUM: case TAPECODE: case STRCLASS: case RESERVED: case FORMAT: case MASK: case ENDMASKS:
        case LIBDIRSIZE: case SRFNAME: case LIBSECUR:
            return true;
        default:
            return false;
    }
}

__float128 to_quad(const ExactInteger& value) {
    ExactInteger magnitude = value < 0 ? ExactInteger(-value) : value;
    if (magnitude == 0) return 0;
    // The top 113 bits, then the power of two of the bits left off (zero bits for the reals
    // of the stream format, so the conversion is exact there).
    unsigned bits = unsigned(boost::multiprecision::msb(magnitude)) + 1;
    unsigned shift = bits > 113 ? bits - 113 : 0;
    ExactInteger top = magnitude >> shift;
    const uint64_t low = static_cast<uint64_t>(top & ExactInteger(UINT64_MAX));
    const uint64_t high = static_cast<uint64_t>(top >> 64);
    const __float128 two64 = 18446744073709551616.0;
    __float128 result = __float128(high) * two64 + __float128(low);
    for (; shift >= 64; shift -= 64) result *= two64;
    result *= __float128(uint64_t(1) << shift);
    return value < 0 ? -result : result;
}

// Element kinds while an element is read.
enum ElementKind : uint32_t {
    NoElement = 0,
    BoundaryElement = 1,
    PathElement = 2,
    SrefElement = 3,
    ArefElement = 4,
    TextElement = 5,
    NodeElement = 6,
    TextnodeElement = 7,
    BoxElement = 8,
};

ElementKind element_kind(uint8_t type) {
    switch (type) {
        case BOUNDARY: return BoundaryElement;
        case PATH: return PathElement;
        case SREF: return SrefElement;
        case AREF: return ArefElement;
        case TEXT: return TextElement;
        case NODE: return NodeElement;
        case TEXTNODE: return TextnodeElement;
        case BOX: return BoxElement;
        default: return NoElement;
    }
}

// The type record that belongs to each element kind.
uint8_t own_type_record(ElementKind kind) {
    switch (kind) {
        case BoxElement: return BOXTYPE;
        case TextElement: return TEXTTYPE;
        case NodeElement:
        case TextnodeElement: return NODETYPE;
        default: return DATATYPE;
    }
}

constexpr uint64_t max_element_points = uint64_t(1) << 24;

// The plain values of an element's state, at the values each element starts from.
struct ElementFields {
    ElementKind kind = NoElement;
    uint8_t start_type = 0;
    uint64_t start_position = 0;
    uint32_t layer = 0;
    bool has_layer = false;
    uint32_t datatype = 0;
    bool has_datatype = false;
    uint64_t width = 0;
    bool has_width = false;
    bool width_scales = true;
    uint32_t path_type = 0;
    bool has_path_type = false;
    int64_t begin_extension = 0;
    int64_t end_extension = 0;
    bool has_begin_extension = false;
    bool has_end_extension = false;
    bool has_xy = false;
    bool xy_closed = false;
    bool has_name = false;
    uint32_t columns = 0;
    uint32_t rows = 0;
    bool has_colrow = false;
    bool has_text = false;
    uint32_t anchor = 0;
    bool has_presentation = false;
    bool x_reflection = false;
    bool has_strans = false;
    double magnification = 1.0;
    bool has_mag = false;
    double rotation = 0.0;
    bool has_angle = false;
    uint64_t pending_attribute = 0;
    bool attribute_pending = false;
};

struct ElementState : ElementFields {
    std::vector<IntVec2> points;
    std::string name;
    std::string text;
    std::vector<std::pair<uint64_t, std::string>> property_pairs;

    // Back to the initial values: every plain value from a fresh ElementFields (so that a value
    // added there cannot be left out), the lists and strings emptied, keeping their memory (every
    // element ends in a reset, and building a whole fresh state each time was a measurable share
    // of reading). The values are copied from one fresh instance kept for the purpose: a
    // temporary built on the stack for each reset is read back before its stores have settled,
    // which stalled the copy.
    void reset() {
        static const ElementFields initial;
        static_cast<ElementFields&>(*this) = initial;
        points.clear();
        name.clear();
        text.clear();
        property_pairs.clear();
    }
};

// A harmless defect counted over the library: the record of its first occurrence and how often.
struct CountedWarning {
    uint8_t type = 0;
    uint64_t position = 0;
    std::string context;
    uint64_t count = 0;
};

// The blocks of copied records are mapped blocks: from the heap, the blocks that the reading
// thread allocates and the workers free would stay resident as free memory among the reading
// thread's other allocations (as much as the bytes in flight), up to the end of the load, when
// the shapes read are at their most.
using RecordBlock = MappedBlock;

// The blocks that the workers have read, kept for the reading thread to fill again: their pages
// are resident already, so that copying records into them costs no page faults. Once the reading
// thread has copied its last cell the pool is closed, and its blocks, with those read later, go
// to the blocks kept across loads or back to the system.
class RecordBlockPool {
  public:
    // An empty block with room for at least `size` bytes.
    RecordBlock take(size_t size) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!spare_.empty() && spare_.back().capacity() >= size) {
                RecordBlock block = std::move(spare_.back());
                spare_.pop_back();
                return block;
            }
        }
        return take_mapped_block(size, size_t(gdsii_job_block_bytes));
    }
    // Takes a block that has been read, leaving `block` empty.
    void give_back(RecordBlock& block) noexcept {
        RecordBlock taken;
        taken.swap(block);
        taken.clear();
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (taken.capacity() == 0) return;
            if (open_) {
                try {
                    spare_.push_back(std::move(taken));
                    return;
                } catch (const std::bad_alloc&) {
                    // Handed on instead.
                }
            }
        }
        give_back_mapped_block(taken);
    }
    void close() {
        std::vector<RecordBlock> spare;
        {
            std::lock_guard<std::mutex> guard(lock_);
            open_ = false;
            spare.swap(spare_);
        }
        for (RecordBlock& block : spare) give_back_mapped_block(block);
    }

  private:
    std::mutex lock_;
    std::vector<RecordBlock> spare_;
    bool open_ = true;
};

// The records of consecutive cells, each from the one after its STRNAME to its ENDSTR, copied out
// of the file to be read on another thread through a builder of their own; what that reading
// left, for the merge. Small cells share a job, so that each costs no thread handoff of its own.
// The bytes are kept in blocks of whole records, each freed once the reading has passed it, so
// that a large cell holds no more of its copy than the part still to be read.
struct CellJob {
    struct Piece {
        uint64_t start = 0;  // the file position of the cell's first record copied
        uint64_t size = 0;   // the bytes of its records, continuing from the previous piece's
    };
    std::vector<uint64_t> cells;  // the file's builder's index of each piece's cell
    std::vector<Piece> pieces;
    std::vector<RecordBlock> blocks;
    RecordBlockPool* pool = nullptr;  // where blocks come from and go back to
    uint64_t bytes = 0;  // in all blocks
    ErrorHandler error;
    std::unique_ptr<CompactVeltBuilder> builder;  // piece i fills the builder's cell i
    std::map<uint8_t, uint64_t> ignored;
    std::map<std::string, CountedWarning> counted;

    // Appends whole records, given in one or two parts, to the last block, or to a new block when
    // it has no room for them.
    void append(const uint8_t* data, size_t size, const uint8_t* more = nullptr, size_t more_size = 0) {
        const size_t total = size + more_size;
        if (room() < total) open_block(total);
        RecordBlock& block = blocks.back();
        block.insert(block.end(), data, data + size);
        if (more_size > 0) block.insert(block.end(), more, more + more_size);
        bytes += total;
    }
    // The bytes the last block can still take without growing.
    size_t room() const { return blocks.empty() ? 0 : blocks.back().capacity() - blocks.back().size(); }
    // Starts a block with room for at least `size` bytes.
    void open_block(size_t size) { blocks.push_back(pool->take(size)); }
    // Gives every block back to the pool.
    void release_blocks() {
        for (RecordBlock& block : blocks) pool->give_back(block);
        std::vector<RecordBlock>().swap(blocks);
    }
};

// Adds counts of ignored records and counted warnings of a later part of the file to those of an
// earlier one: a warning keeps the record of its first occurrence.
void add_counts(std::map<uint8_t, uint64_t>& ignored, std::map<std::string, CountedWarning>& counted,
                const std::map<uint8_t, uint64_t>& later_ignored, std::map<std::string, CountedWarning>& later) {
    for (const auto& [type, count] : later_ignored) ignored[type] += count;
    for (auto& [message, warning] : later) {
        auto [entry, added] = counted.try_emplace(message, std::move(warning));
        if (!added) entry->second.count += warning.count;
    }
}

class CellThreads;

// The reader of one library.
class GdsiiReader {
  public:
    // With `cell_builder` (a builder that does not compact), the cells that start
    // gdsii_cells_on_threads_from bytes or more into the stream are read on other threads.
    GdsiiReader(InputStream& stream, const std::string& label, std::shared_ptr<Properties>& library_properties,
                detail::EventSink& sink, ErrorHandler& error, CompactVeltBuilder* cell_builder = nullptr);
    ~GdsiiReader();

    bool run();
    // Reads the elements of the sink's cell `cell` (as after its STRNAME) up to its ENDSTR or the
    // byte `end`.
    bool run_cell(uint64_t cell, uint64_t end);
    // Adds the counts of ignored records and counted warnings to those of the job.
    void add_counts_to(CellJob& job) { add_counts(job.ignored, job.counted, ignored_, counted_); }

  private:

    bool fail(const std::string& context, const std::string& message) {
        report_gdsii_record_error(error_, label_, record_, context, message);
        return false;
    }
    bool fail_on_start(const std::string& context, const std::string& message) {
        error_text_on_start(context, message);
        return false;
    }
    void error_text_on_start(const std::string& context, const std::string& message) {
        if (error_.level < ErrorHandler::Error) {
            error_.level = ErrorHandler::Error;
            error_.message =
                gdsii_record_error_text(label_, element_.start_type, element_.start_position, context, message);
        }
    }
    void count_warning(const std::string& context, const std::string& message) {
        count_warning_at(record_.type, record_.position, context, message);
    }
    void count_warning_on_start(const std::string& context, const std::string& message) {
        count_warning_at(element_.start_type, element_.start_position, context, message);
    }
    void count_warning_at(uint8_t type, uint64_t position, const std::string& context, const std::string& message) {
        auto [entry, added] = counted_.try_emplace(message);
        if (added) {
            entry->second.type = type;
            entry->second.position = position;
            entry->second.context = context;
        }
        ++entry->second.count;
    }
    // Clears the error just caused by a decoding step, keeping the warnings.
    std::string take_error() {
        std::string message = std::move(error_.message);
        error_.level = ErrorHandler::None;
        error_.message.clear();
        return message;
    }

    // Reads the next record; false with the error (naming the file) in the handler.
    bool next_record();
    // Takes in the record just read, within an element or between them.
    bool take_record() { return element_.kind != NoElement ? element_record() : library_record(); }
    bool library_record();
    bool units();
    bool end_of_library();
    // Copies the records of the cell just begun to a job for the threads.
    bool read_cell_on_thread();
    // Whether worker threads would start for the cells from here on: the call's share of the
    // cores, asked at most once every job block's worth of the file.
    bool workers_may_start();
    // Takes in the cells read on threads, in file order; false at the first that failed.
    bool merge_cells();
    // After an error here: the cells read on threads before it come first, and an error among
    // them is the one reported. Always false.
    bool fail_after_cells();
    bool element_record();
    bool xy_record();
    bool tag_value(uint32_t& value) const;
    bool real_value(double& value, bool& decoded);
    bool transform_record();
    bool end_element();
    bool emit_element();
    std::shared_ptr<Properties> element_properties() const;

    InputStream& stream_;
    const std::string& label_;
    std::shared_ptr<Properties>& library_properties_;
    detail::EventSink& sink_;
    ErrorHandler& error_;

    GdsiiRecord record_;
    int state_ = 0;
    uint64_t cell_ = 0;
    bool finished_ = false;
    std::map<uint8_t, uint64_t> ignored_;
    std::map<std::string, CountedWarning> counted_;
    ElementState element_;
    CompactVeltBuilder* cell_builder_ = nullptr;
    RecordBlockPool block_pool_;  // declared before the threads, which give blocks back to it
    std::unique_ptr<CellThreads> threads_;
    std::unique_ptr<CellJob> open_job_;  // cells gathered for the next job
    uint64_t cores_asked_until_ = 0;      // no asking again before this position
    bool cores_asked_ = false;
};

// The records of the cells of a job read back from its blocks, one cell after the other. Positions
// are those of the file, so that messages name the same bytes as a reader of the whole file does.
// A block is freed when the reading moves two blocks past it (a record just taken in place may
// still be in use while the next one is read); `released` is told of the bytes freed.
class CellStream : public InputStream {
  public:
    template <class Released>
    CellStream(CellJob& job, Released&& released) : job_(job), released_(std::forward<Released>(released)) {}
    ~CellStream() override { release_before(job_.blocks.size()); }

    // Serves the next cell's records (`size` bytes, which follow the previous cell's in the
    // blocks), starting at file position `start`.
    void next_piece(uint64_t start, uint64_t size) {
        const uint8_t* next = window_next();
        if (!next && !job_.blocks.empty()) next = job_.blocks[0].data();
        unshown_ = size;
        start_at(start);
        show(next);
    }

    bool read_raw(uint8_t* buffer, uint64_t count, uint64_t& got, ErrorHandler&) override {
        const uint8_t* next = window_next();
        // What the window still shows first, then what follows it in this block and the next.
        got = next ? std::min<uint64_t>(count, uint64_t(shown_end_ - next)) : 0;
        if (got > 0) std::memcpy(buffer, next, size_t(got));
        if (next) next += got;
        while (got < count && unshown_ > 0 && block_ < job_.blocks.size()) {
            const RecordBlock& block = job_.blocks[block_];
            const uint8_t* end = block.data() + block.size();
            if (next == end) {
                next_block();
                next = block_ < job_.blocks.size() ? job_.blocks[block_].data() : nullptr;
                continue;
            }
            const uint64_t take = std::min<uint64_t>({count - got, uint64_t(end - next), unshown_});
            std::memcpy(buffer + got, next, size_t(take));
            got += take;
            next += take;
            unshown_ -= take;
        }
        show(next);
        return true;
    }

  private:
    // The window over what the current block holds of the cell from `next` on.
    void show(const uint8_t* next) {
        uint64_t shown = 0;
        if (next && block_ < job_.blocks.size()) {
            const RecordBlock& block = job_.blocks[block_];
            shown = std::min(uint64_t(block.data() + block.size() - next), unshown_);
        }
        unshown_ -= shown;
        shown_end_ = next + shown;
        set_window(next, shown_end_);
    }
    void next_block() {
        ++block_;
        if (block_ >= 2) release_before(block_ - 1);
    }
    void release_before(size_t end) {
        for (; freed_ < end && freed_ < job_.blocks.size(); ++freed_) {
            const uint64_t size = job_.blocks[freed_].size();
            job_.pool->give_back(job_.blocks[freed_]);
            released_(size);
        }
    }

    CellJob& job_;
    std::function<void(uint64_t)> released_;
    size_t block_ = 0;  // the block the window is in
    size_t freed_ = 0;  // blocks before this one are freed
    const uint8_t* shown_end_ = nullptr;  // the end of the window last shown
    uint64_t unshown_ = 0;  // bytes of the current cell neither shown in the window nor copied out
};

// Reads the cells of a job in order through the job's builder, up to the first error, freeing its
// blocks as it goes (each reported to `released`). An exception is raised after the job's builder
// and blocks are let go.
template <class Released>
void read_cell_job(CellJob& job, const std::string& label, Released&& released) {
    std::exception_ptr failure;
    {
        CellStream stream(job, released);
        try {
            for (size_t i = 0; i < job.pieces.size() && !job.error.failed(); ++i) {
                const CellJob::Piece& piece = job.pieces[i];
                stream.next_piece(piece.start, piece.size);
                std::shared_ptr<Properties> no_library;
                job.builder->measure_input(&stream);
                GdsiiReader reader(stream, label, no_library, *job.builder, job.error);
                reader.run_cell(i, piece.start + piece.size);
                reader.add_counts_to(job);
                job.builder->measure_input(nullptr);
            }
        } catch (...) {
            job.builder->measure_input(nullptr);
            failure = std::current_exception();
        }
    }
    job.builder->release_cells();
    job.release_blocks();
    if (failure) std::rethrow_exception(failure);
}

// Workers that read the cells of jobs, taken back in file order. The bytes of jobs not yet read
// are bounded: a submission waits while they exceed the bound, and each block a worker has passed
// makes room. One core reads on its own: the jobs are then read as they are submitted.
class CellThreads {
  public:
    using Pool = OrderedWorkers<std::unique_ptr<CellJob>>;

    explicit CellThreads(const std::string& label)
        : pool_(workers(), byte_bound,
                Pool::WeightHeld::until_worked, [&label](std::unique_ptr<CellJob>& job, Pool::Held& held) {
                    read_cell_job(*job, label, [&held](uint64_t size) { held.release(size); });
                }) {}

    void submit(std::unique_ptr<CellJob> job) {
        const uint64_t bytes = job->bytes;
        pool_.add(std::move(job), bytes);
    }

    // Every job read, given back in file order; an exception of a job is raised at it.
    bool next(std::unique_ptr<CellJob>& job) { return pool_.next(job, true); }
    void finish() { pool_.finish(); }

    // Up to 8 threads; none on one core.
    static size_t workers() {
        const size_t cores = cores_for_call();
        return cores > 1 ? std::min<size_t>(cores, 8) : 0;
    }

  private:
    static constexpr uint64_t byte_bound = uint64_t(16) << 20;

    Pool pool_;
};

GdsiiReader::GdsiiReader(InputStream& stream, const std::string& label,
                         std::shared_ptr<Properties>& library_properties, detail::EventSink& sink,
                         ErrorHandler& error, CompactVeltBuilder* cell_builder)
    : stream_(stream),
      label_(label),
      library_properties_(library_properties),
      sink_(sink),
      error_(error),
      cell_builder_(cell_builder && !cell_builder->compacting() ? cell_builder : nullptr) {}

GdsiiReader::~GdsiiReader() = default;

bool GdsiiReader::next_record() {
    if (read_gdsii_record(stream_, record_, error_)) return true;
    if (error_.level == ErrorHandler::Error && error_.message.find(label_) == std::string::npos)
        error_.message = label_ + ": " + error_.message;
    return false;
}

bool GdsiiReader::run() {
    sink_.place_text = [label = label_](const detail::ElementPlace& place, const std::string& message) {
        return gdsii_record_error_text(label, uint8_t(place.record), place.position, "element conversion", message);
    };
    while (!finished_) {
        if (!next_record() || !take_record()) return fail_after_cells();
    }
    return true;
}

bool GdsiiReader::run_cell(uint64_t cell, uint64_t end) {
    state_ = 6;
    cell_ = cell;
    while (stream_.position() < end) {
        if (!next_record() || !take_record()) return false;
        if (state_ == 4) return true;
    }
    return true;
}

bool GdsiiReader::read_cell_on_thread() {
    if (!threads_) threads_ = std::make_unique<CellThreads>(label_);
    if (!open_job_) {
        open_job_ = std::make_unique<CellJob>();
        open_job_->pool = &block_pool_;
        open_job_->builder = cell_builder_->cell_builder(open_job_->error);
    }
    CellJob* job = open_job_.get();
    job->builder->add_cell_of(*cell_builder_, cell_);
    job->cells.push_back(cell_);
    CellJob::Piece& piece = job->pieces.emplace_back();
    piece.start = stream_.position();
    const uint64_t job_bytes = job->bytes;
    bool ok = true;
    for (bool ended = false; !ended;) {
        // The whole records that the stream's window holds are copied together, their headers
        // looked at only for the length and the end of the cell; the worker reads them as a
        // reader of the whole file would, refusing what it refuses. A record the window does not
        // hold whole, or a length no record has, goes through the reader here.
        // They fill the job's last block as far as it has room, so that blocks are not left part
        // empty.
        uint64_t available = 0;
        const uint8_t* data = stream_.window(available);
        uint64_t room = job->room();
        uint64_t span = 0;
        while (!ended && span + 4 <= available) {
            const uint32_t length = load_be16(data + span);
            if (length < 4 || length % 2 != 0 || length > available - span) break;
            if (span + length > room) {
                if (span > 0) break;
                job->open_block(length);
                room = job->room();
            }
            ended = data[span + 2] == ENDSTR;
            span += length;
        }
        if (span > 0) {
            job->append(data, size_t(span));
            stream_.take_in_place(span);
            continue;
        }
        if (!next_record()) {
            // The records before the error go to the job: an error among them comes first.
            ok = false;
            break;
        }
        const size_t size = record_.payload.size();
        uint8_t header[4] = {0, 0, record_.type, record_.data_type};
        store_be16(header, uint16_t(record_.length));
        job->append(header, 4, record_.payload.data(), size);
        ended = record_.type == ENDSTR;
    }
    piece.size = job->bytes - job_bytes;
    // A job goes to the threads once it holds enough bytes to be worth a handoff; the last one
    // when the library ends or reading stops.
    if (!ok || job->bytes >= gdsii_cell_job_bytes) threads_->submit(std::move(open_job_));
    if (ok) state_ = 4;
    return ok;
}

bool GdsiiReader::merge_cells() {
    if (!threads_) return true;
    if (open_job_) threads_->submit(std::move(open_job_));
    // Every cell is copied: the blocks still to be read are given back to the system as they are.
    block_pool_.close();
    threads_->finish();
    for (std::unique_ptr<CellJob> job; threads_->next(job);) {
        for (std::string& warning : job->error.warnings) error_.warning(std::move(warning));
        if (job->error.failed()) {
            error_.error(std::move(job->error.message));
            // The cells after it would not have been read.
            threads_.reset();
            return false;
        }
        cell_builder_->merge_cells(*job->builder, job->cells);
        add_counts(ignored_, counted_, job->ignored, job->counted);
        job.reset();
    }
    threads_.reset();
    return true;
}

bool GdsiiReader::fail_after_cells() {
    if (!threads_) return false;
    ErrorHandler failure = std::move(error_);
    error_ = ErrorHandler();
    if (merge_cells()) error_ = std::move(failure);
    return false;
}

bool GdsiiReader::workers_may_start() {
    const uint64_t at = stream_.position();
    if (cores_asked_ && at < cores_asked_until_) return false;
    cores_asked_ = true;
    cores_asked_until_ = at + gdsii_job_block_bytes;
    return CellThreads::workers() > 0;
}

bool GdsiiReader::library_record() {
    const GdsiiRecord& r = record_;
    const size_t size = r.payload.size();
    switch (state_) {
        case 0:
            if (r.type == HEADER && r.data_type == Int16 && size == 2) {
                state_ = 1;
                return true;
            }
            return fail("library", "expected HEADER");
        case 1:
            if (r.type == BGNLIB && r.data_type == Int16 && size == 24) {
                state_ = 2;
                return true;
            }
            return fail("library", "expected BGNLIB");
        case 2:
            if (r.type == LIBDIRSIZE || r.type == SRFNAME || r.type == LIBSECUR) {
                ++ignored_[r.type];
                return true;
            }
            if (r.type == LIBNAME && r.data_type == Ascii) {
                state_ = 3;
                return true;
            }
            return fail("library", "expected LIBNAME");
        case 3:
            switch (r.type) {
                case REFLIBS: case FONTS: case GENERATIONS: case ATTRTABLE: case FORMAT: case MASK: case ENDMASKS:
                    ++ignored_[r.type];
                    return true;
                case UNITS:
                    if (r.data_type == Real8 && size == 16) return units();
                    break;
                default:
                    break;
            }
            return fail("library", "expected UNITS");
        case 4:
            if (r.type == BGNSTR) {
                if (r.data_type != Int16 || size != 24) return fail("library", "invalid BGNSTR");
                state_ = 5;
                return true;
            }
            if (r.type == ENDLIB) {
                if (r.data_type != NoData || size != 0) return fail("library", "invalid ENDLIB");
                return end_of_library();
            }
            if (is_geometry_neutral(r.type)) {
                ++ignored_[r.type];
                return true;
            }
            return fail("library/cell", "unexpected library record");
        case 5:
            if (r.type == STRNAME && r.data_type == Ascii) {
                cell_ = sink_.begin_cell(gdsii_payload_text(r));
                state_ = 6;
                // The cells of a file known to be large are read on threads from the first on;
                // of a stream of unknown size, once it has given that many bytes. Once one cell
                // is read on a thread, every later one is too: the merge keeps their order. A
                // call that has one core to itself (the others taken by calls running beside
                // it) reads its cells here until it has more: copying them out for threads it
                // would not start is only extra work.
                if (cell_builder_ &&
                    (threads_ || ((stream_.known_size() >= gdsii_cells_on_threads_from ||
                                   stream_.position() >= gdsii_cells_on_threads_from) &&
                                  workers_may_start())))
                    return read_cell_on_thread();
                return true;
            }
            return fail("structure", "expected STRNAME");
        default:
            if (r.type == ENDSTR) {
                if (r.data_type != NoData || size != 0) return fail("structure", "invalid ENDSTR");
                state_ = 4;
                return true;
            }
            if (ElementKind kind = element_kind(r.type); kind != NoElement) {
                if (r.data_type != NoData || size != 0)
                    return fail("structure", "element-start record must have no payload");
                element_.reset();
                element_.kind = kind;
                element_.start_type = r.type;
                element_.start_position = r.position;
                return true;
            }
            if (is_geometry_neutral(r.type)) {
                ++ignored_[r.type];
                return true;
            }
            return fail("library/cell", "unexpected or geometry-bearing record");
    }
}

bool GdsiiReader::units() {
    const uint8_t* p = record_.payload.data();
    ExactRational user_units, meters;
    bool decoded = decode_gdsii_real(load_be64(p), user_units, error_) &&
                   decode_gdsii_real(load_be64(p + 8), meters, error_) && user_units.numerator > 0 &&
                   meters.numerator > 0;
    if (!decoded) {
        std::string message = error_.message.empty() ? "units must be positive" : error_.message;
        take_error();
        return fail("library UNITS", message);
    }
    ExactRational scale;
    ExactInteger numerator = meters.numerator * ExactInteger(database_units_per_metre);
    if (!make_rational(numerator, meters.denominator, scale, error_, "GDSII unit scale")) return false;
    // GDSII coordinates are 32-bit.
    if (unit_scale_collapses(scale, 32))
        return fail("library UNITS", "database unit is so small that every coordinate rounds to zero");

    // The unit should be a whole number of grid steps, to within a relative 2^-52.
    const ExactInteger grid(int64_t(config.grid));
    const ExactInteger q = divide_rounded(scale.numerator, scale.denominator * grid);
    ExactInteger difference = scale.numerator - q * grid * scale.denominator;
    if (difference < 0) difference = -difference;
    if (q <= 0 || (difference << 52) > q * grid * scale.denominator)
        sink_.add_warning(
            "current config.grid does not exactly support the GDSII database unit; polygon vertices are "
            "snapped to config.grid");
    if (!sink_.set_units(scale)) return false;
    library_properties_ = std::make_shared<Properties>();
    state_ = 4;
    return true;
}

bool GdsiiReader::end_of_library() {
    finished_ = true;
    if (!merge_cells()) return false;
    std::array<uint8_t, 4096> buffer{};
    for (;;) {
        const uint64_t start = stream_.position();
        uint64_t got = 0;
        if (!stream_.read(buffer.data(), buffer.size(), got, error_)) return false;
        if (got == 0) break;
        uint64_t nonzero = got;
        for (uint64_t i = 0; i < got; ++i) {
            if (buffer[i] != 0) {
                nonzero = i;
                break;
            }
        }
        if (nonzero < got) {
            sink_.add_warning(label_ + ": nonzero trailing tape data at byte " + std::to_string(start + nonzero) +
                              " was ignored; only the first library was read");
            break;
        }
    }
    if (!ignored_.empty()) {
        std::string text = "ignored geometry-neutral GDSII records:";
        for (const auto& [type, count] : ignored_) text += " " + gdsii_record_name(type) + "=" + std::to_string(count);
        sink_.add_warning(text);
    }
    for (const auto& [message, warning] : counted_) {
        std::string text = gdsii_record_error_text(label_, warning.type, warning.position, warning.context, message);
        if (warning.count > 1) text += " (" + std::to_string(warning.count) + " occurrences)";
        sink_.add_warning(text);
    }
    return true;
}

bool GdsiiReader::tag_value(uint32_t& value) const {
    const GdsiiRecord& r = record_;
    if (r.data_type == Int16 && r.payload.size() == 2) {
        value = load_be16(r.payload.data());
        return true;
    }
    if (r.data_type == Int32 && r.payload.size() == 4) {
        value = load_be32(r.payload.data());
        return true;
    }
    return false;
}

bool GdsiiReader::xy_record() {
    const GdsiiRecord& r = record_;
    if (element_.xy_closed) return fail("current element", "late XY record is not adjacent to the coordinate sequence");
    const size_t size = r.payload.size();
    if (r.data_type != Int32 || size < 8 || size > 65528 || size % 8 != 0)
        return fail("current element", "XY must contain 1 to 8191 complete coordinate pairs");
    const size_t count = size / 8;
    if (element_.points.size() + count > max_element_points)
        return fail("current element", "logical XY count exceeds configured bound");
    const uint8_t* p = r.payload.data();
    const size_t first = element_.points.size();
    element_.points.resize(first + count);
    IntVec2* out = element_.points.data() + first;
    for (size_t i = 0; i < count; ++i, p += 8)
        out[i] = {int64_t(int32_t(load_be32(p))), int64_t(int32_t(load_be32(p + 4)))};
    element_.has_xy = true;
    return true;
}

// Decodes the 8-byte real of a MAG or ANGLE record; false with the decoding error in the handler.
bool GdsiiReader::real_value(double& value, bool& decoded) {
    ExactRational exact;
    decoded = decode_gdsii_real(load_be64(record_.payload.data()), exact, error_);
    if (decoded) value = rational_to_double(exact);
    return decoded;
}

bool GdsiiReader::transform_record() {
    const GdsiiRecord& r = record_;
    ElementState& e = element_;
    const bool reference = e.kind == SrefElement || e.kind == ArefElement;
    const bool text = e.kind == TextElement;
    const bool is_mag = r.type == MAG;
    if (!reference && !text) {
        count_warning("element", "transform record outside a reference or TEXT was ignored");
        return true;
    }
    const bool seen = is_mag ? e.has_mag : e.has_angle;
    if (r.data_type != Real8 || r.payload.size() != 8 || seen) {
        if (reference) return fail("transform", "invalid real transform");
        count_warning("TEXT", "unusable transform record was ignored");
        return true;
    }
    double value = 0;
    bool decoded;
    if (!real_value(value, decoded)) {
        std::string message = take_error();
        if (reference) return fail("transform", message);
        count_warning("TEXT", "undecodable transform record was ignored");
        return true;
    }
    if (is_mag) {
        e.has_mag = true;
        if (!(value > 0)) {
            if (reference) return fail("transform", "magnification must be positive");
            count_warning("TEXT", "nonpositive magnification was ignored");
            return true;
        }
        if (reference && value > largest_layout_magnification)
            return fail("transform", "magnification places the referenced cell outside the coordinate range");
        e.magnification = value;
    } else {
        e.has_angle = true;
        e.rotation = value;
    }
    return true;
}

bool GdsiiReader::element_record() {
    const GdsiiRecord& r = record_;
    ElementState& e = element_;
    const size_t size = r.payload.size();
    if (r.type == XY) {
        if (e.attribute_pending) {
            count_warning("current element", "PROPATTR not followed by PROPVALUE was dropped");
            e.attribute_pending = false;
        }
        return xy_record();
    }
    if (e.has_xy) e.xy_closed = true;
    if (e.attribute_pending && r.type != PROPVALUE && r.type != ENDEL) {
        count_warning("current element", "PROPATTR not followed by PROPVALUE was dropped");
        e.attribute_pending = false;
    }
    // A layer or type number, read once per element: the record's form is checked before the repeat.
    const auto read_tag = [&](uint32_t& field, bool& has, const char* repeated) {
        uint32_t value;
        if (!tag_value(value)) return fail("current element", "tag record must use a 2-byte or 4-byte integer");
        if (has) return fail("current element", repeated);
        field = value;
        has = true;
        return true;
    };
    switch (r.type) {
        case LAYER: return read_tag(e.layer, e.has_layer, "duplicate LAYER");
        case DATATYPE:
        case TEXTTYPE:
        case NODETYPE:
        case BOXTYPE:
            if (r.type != own_type_record(e.kind))
                return fail("current element", "unexpected or duplicate element type record");
            return read_tag(e.datatype, e.has_datatype, "unexpected or duplicate element type record");
        case WIDTH:
            if (e.kind == PathElement) {
                if (r.data_type != Int32 || size != 4 || e.has_width) return fail("PATH", "invalid WIDTH");
                int64_t value = int32_t(load_be32(r.payload.data()));
                e.width = uint64_t(value < 0 ? -value : value);
                e.width_scales = value >= 0;
                e.has_width = true;
            } else if (e.kind != TextElement) {
                count_warning("element", "WIDTH record outside PATH was ignored");
            }
            return true;
        case PATHTYPE:
            if (e.kind == PathElement) {
                if (r.data_type != Int16 || size != 2 || e.has_path_type) return fail("PATH", "invalid PATHTYPE");
                int32_t value = int16_t(load_be16(r.payload.data()));
                if (value != 0 && value != 1 && value != 2 && value != 4) return fail("PATH", "unsupported PATHTYPE");
                e.path_type = uint32_t(value);
                e.has_path_type = true;
            } else if (e.kind != TextElement) {
                count_warning("element", "PATHTYPE record outside PATH was ignored");
            }
            return true;
        case BGNEXTN:
        case ENDEXTN: {
            bool& seen = r.type == BGNEXTN ? e.has_begin_extension : e.has_end_extension;
            if (e.kind != PathElement || r.data_type != Int32 || size != 4 || seen)
                return fail("PATH", "invalid path extension");
            int64_t value = int32_t(load_be32(r.payload.data()));
            (r.type == BGNEXTN ? e.begin_extension : e.end_extension) = value;
            seen = true;
            return true;
        }
        case SNAME:
            if ((e.kind != SrefElement && e.kind != ArefElement) || r.data_type != Ascii || e.has_name)
                return fail("reference", "invalid SNAME");
            e.name = gdsii_payload_text(r);
            e.has_name = true;
            return true;
        case COLROW: {
            if (e.kind != ArefElement || r.data_type != Int16 || size != 4 || e.has_colrow)
                return fail("AREF", "invalid COLROW");
            e.columns = load_be16(r.payload.data());
            e.rows = load_be16(r.payload.data() + 2);
            // Counts are signed 16-bit integers: above 32767 they are negative.
            if (e.columns == 0 || e.rows == 0 || e.columns > 32767 || e.rows > 32767)
                return fail("AREF", "columns and rows must be positive");
            e.has_colrow = true;
            return true;
        }
        case STRING:
            if (e.kind != TextElement) {
                count_warning("element", "STRING record outside TEXT was ignored");
            } else if (e.has_text) {
                count_warning("TEXT", "duplicate STRING record was ignored");
            } else {
                if (r.data_type != Ascii) count_warning("TEXT", "STRING record is not an ASCII string");
                e.text = gdsii_payload_text(r);
                e.has_text = true;
            }
            return true;
        case PRESENTATION: {
            if (e.kind != TextElement || size != 2 || e.has_presentation) {
                count_warning("TEXT", "unusable PRESENTATION record was ignored");
                return true;
            }
            if (r.data_type != BitArray) count_warning("TEXT", "PRESENTATION record is not a bit array");
            uint16_t value = load_be16(r.payload.data());
            uint32_t horizontal = value & 3, vertical = (value >> 2) & 3;
            if (horizontal == 3 || vertical == 3) {
                count_warning("TEXT", "out-of-range presentation anchor subfield was clamped");
                if (horizontal == 3) horizontal = 0;
                if (vertical == 3) vertical = 0;
            }
            e.anchor = vertical * 4 + horizontal;
            e.has_presentation = true;
            return true;
        }
        case STRANS: {
            const bool reference = e.kind == SrefElement || e.kind == ArefElement;
            if (reference) {
                if (r.data_type != BitArray || size != 2 || e.has_strans) return fail("transform", "invalid STRANS");
            } else if (e.kind == TextElement) {
                if (size != 2 || e.has_strans) {
                    count_warning("TEXT", "unusable STRANS record was ignored");
                    return true;
                }
                if (r.data_type != BitArray) count_warning("TEXT", "STRANS record is not a bit array");
            } else {
                count_warning("element", "STRANS record outside a reference or TEXT was ignored");
                return true;
            }
            uint16_t value = load_be16(r.payload.data());
            e.x_reflection = (value & 0x8000) != 0;
            if (value & 0x0006) sink_.add_warning("absolute GDSII magnification/rotation flags were ignored");
            e.has_strans = true;
            return true;
        }
        case MAG:
        case ANGLE:
            return transform_record();
        case PROPATTR:
            if (r.data_type != Int16 || size != 2) {
                count_warning("current element", "unusable PROPATTR record was ignored");
                return true;
            }
            e.pending_attribute = load_be16(r.payload.data());
            e.attribute_pending = true;
            return true;
        case PROPVALUE: {
            if (!e.attribute_pending || r.data_type != Ascii) {
                count_warning("current element", "unusable PROPVALUE record was ignored");
                e.attribute_pending = false;
                return true;
            }
            std::string value(r.payload.begin(), r.payload.end());
            if (value.empty() || value.back() != '\0') value.push_back('\0');
            e.property_pairs.emplace_back(e.pending_attribute, std::move(value));
            e.attribute_pending = false;
            return true;
        }
        case ENDEL:
            if (r.data_type != NoData || size != 0) return fail("current element", "invalid ENDEL");
            return end_element();
        default:
            if (is_geometry_neutral(r.type)) {
                ++ignored_[r.type];
                return true;
            }
            return fail("current element", "unknown or invalid geometry-bearing record");
    }
}

std::shared_ptr<Properties> GdsiiReader::element_properties() const {
    const auto& pairs = element_.property_pairs;
    if (pairs.empty()) return nullptr;
    auto properties = std::make_shared<Properties>();
    PropertyList& list = properties->entries["S_GDS_PROPERTY"];
    std::vector<uint64_t> taken;
    // The last value of each attribute wins; the list runs from the last pair to the first.
    for (auto pair = pairs.rbegin(); pair != pairs.rend(); ++pair) {
        bool seen = false;
        for (uint64_t attribute : taken) seen = seen || attribute == pair->first;
        if (seen) continue;
        taken.push_back(pair->first);
        list.push_back(std::vector<PropertyScalar>{int64_t(pair->first), pair->second});
    }
    return properties;
}

bool GdsiiReader::end_element() {
    ElementState& e = element_;
    if (e.attribute_pending) {
        count_warning("current element", "PROPATTR without a PROPVALUE was dropped");
        e.attribute_pending = false;
    }
    if (e.kind == NodeElement) {
        // Electrical nets of older tools: neither geometry nor text.
        count_warning_on_start("NODE", "element was skipped");
        e.reset();
        return true;
    }
    const size_t n = e.points.size();
    switch (e.kind) {
        case SrefElement:
        case ArefElement:
            if (!e.has_name || !e.has_xy || (e.kind == ArefElement && !e.has_colrow))
                return fail_on_start("element", "missing required element field");
            if (e.kind == ArefElement && n != 3) return fail_on_start("AREF", "AREF must contain exactly 3 control points");
            if (e.kind == SrefElement && n != 1) return fail_on_start("element", "element must contain exactly 1 point");
            break;
        default:
            if (!e.has_layer || !e.has_datatype || !e.has_xy) {
                if (e.kind == TextElement || e.kind == TextnodeElement) {
                    count_warning_on_start("element", "label without a layer, type, or position was skipped");
                    e.reset();
                    return true;
                }
                return fail_on_start("element", "missing required element field");
            }
            break;
    }
    if (e.kind == TextElement) {
        if (!e.has_text) count_warning_on_start("TEXT", "element without a STRING was kept empty");
        if (n > 1) count_warning_on_start("TEXT", "element with several points became one label per point");
    }
    if (e.kind == BoundaryElement || e.kind == BoxElement) {
        if (e.points.back() != e.points.front()) return fail_on_start("area element", "polygon is not closed");
        if (e.kind == BoxElement && n != 5) return fail_on_start("BOX", "BOX must contain 5 points");
    }
    if (e.kind == PathElement) {
        const bool any = e.has_begin_extension || e.has_end_extension;
        if (e.path_type == 4 && !(e.has_begin_extension && e.has_end_extension))
            return fail_on_start("PATH", "PATHTYPE 4 requires BGNEXTN and ENDEXTN");
        if (e.path_type != 4 && any) return fail_on_start("PATH", "path extensions require PATHTYPE 4");
    }
    sink_.place.record = e.start_type;
    sink_.place.position = e.start_position;
    if (!emit_element()) {
        // A failure the sink found at an earlier element is reported as the sink named it.
        if (sink_.failure_named) return false;
        std::string message = error_.level == ErrorHandler::Error ? take_error() : std::string();
        return fail_on_start("element conversion", message);
    }
    if (error_.level == ErrorHandler::Error) {
        std::string message = take_error();
        return fail_on_start("element conversion", message);
    }
    e.reset();
    return true;
}

bool GdsiiReader::emit_element() {
    ElementState& e = element_;
    const detail::Layer layer{e.layer, e.datatype};
    const detail::Repetition none;
    const uint64_t source = e.start_position;
    switch (e.kind) {
        case BoundaryElement:
        case BoxElement:
            if (e.points.size() > 1) e.points.pop_back();
            return sink_.polygon(cell_, e.kind == BoxElement, layer, e.points, none, element_properties(), source);
        case PathElement:
            return sink_.path(cell_, layer, e.points, e.width, e.width_scales, e.path_type, e.begin_extension,
                              e.end_extension, none, element_properties(), source);
        case TextElement:
            return sink_.text(cell_, layer, e.points, e.text, e.anchor, e.x_reflection, none, e.rotation,
                              e.magnification, element_properties(), source);
        case TextnodeElement:
            return sink_.text(cell_, layer, e.points, std::string(), 0, false, none, 0.0, 1.0, element_properties(),
                              source);
        default: {
            detail::Placement placement;
            placement.cell = cell_;
            placement.name = std::move(e.name);
            placement.origin = e.points[0];
            placement.rotation = e.rotation;
            placement.magnification = e.magnification;
            placement.x_reflection = e.x_reflection;
            placement.properties = element_properties();
            placement.source_position = source;
            if (e.kind == SrefElement) {
                placement.source_kind = 0;
            } else {
                placement.source_kind = 1;
                detail::Repetition& r = placement.repetition;
                r.kind = 1;
                r.count_a = e.columns;
                r.count_b = e.rows;
                r.step_a = {e.points[1][0] - e.points[0][0], e.points[1][1] - e.points[0][1]};
                r.step_b = {e.points[2][0] - e.points[0][0], e.points[2][1] - e.points[0][1]};
                r.divisor_a = e.columns;
                r.divisor_b = e.rows;
                r.right_angle = std::fabs(std::round(e.rotation / 90.0) * 90.0 - e.rotation) < 1e-16;
            }
            return sink_.placement(std::move(placement));
        }
    }
}

}  // namespace

std::string gdsii_record_name(uint8_t type) {
    if (type < record_names.size()) return record_names[type];
    return "0x" + hex_text(type);
}

std::string gdsii_record_error_text(const std::string& label, uint8_t type, uint64_t position,
                                    const std::string& context, const std::string& message) {
    std::string text = label + ": " + gdsii_record_name(type) + " record at byte " + std::to_string(position);
    if (!context.empty()) text += " in " + context;
    return text + ": " + message;
}

void report_gdsii_record_error(ErrorHandler& error, const std::string& label, const GdsiiRecord& record,
                               const std::string& context, const std::string& message) {
    if (error.level >= ErrorHandler::Error) return;
    error.level = ErrorHandler::Error;
    error.message = gdsii_record_error_text(label, record.type, record.position, context, message);
}

bool read_gdsii_record(InputStream& stream, GdsiiRecord& record, ErrorHandler& error) {
    record.position = stream.position();
    uint8_t header[4];
    if (!stream.read_exact(header, 4, error, "GDSII record header")) return false;
    record.length = load_be16(header);
    record.type = header[2];
    record.data_type = header[3];
    if (record.length < 4 || record.length % 2 != 0) {
        error.report_at_byte(record.position, "GDSII record header", "invalid record length");
        return false;
    }
    const uint64_t size = record.length - 4u;
    bool valid;
    switch (record.data_type) {
        case NoData: valid = size == 0; break;
        case BitArray: valid = size == 2; break;
        case Int32:
        case Real4: valid = size % 4 == 0; break;
        case Real8: valid = size % 8 == 0; break;
        case Int16:
        case Ascii: valid = true; break;
        default: valid = false; break;
    }
    if (!valid) {
        error.report_at_byte(record.position, "GDSII record header", "invalid data type or payload size");
        return false;
    }
    if (const uint8_t* data = stream.take_in_place(size)) {
        record.payload.point_at(data, size);
        return true;
    }
    if (!stream.read_exact(record.payload.own(size), size, error, "GDSII record payload")) {
        if (error.message.find("truncated input") != std::string::npos) {
            error = ErrorHandler();
            error.report_at_byte(record.position + 4, "GDSII record 0x" + hex_text(record.type) + " payload",
                                 "truncated input");
        }
        return false;
    }
    return true;
}

bool decode_gdsii_real(uint64_t word, ExactRational& out, ErrorHandler& error) {
    const uint64_t mantissa = word & ((uint64_t(1) << 56) - 1);
    if (mantissa == 0) {
        // Zero whatever its sign and exponent: writers put a zero angle as 0x4000000000000000.
        out = ExactRational{0, 1};
        return true;
    }
    if ((mantissa >> 52) == 0) {
        error.report_at_byte(0, "GDSII real", "unnormalized mantissa");
        return false;
    }
    const int exponent = int((word >> 56) & 0x7F) - 64;
    ExactInteger numerator = mantissa;
    ExactInteger denominator = ExactInteger(1) << 56;
    if (exponent >= 0) {
        numerator <<= 4 * exponent;
    } else {
        denominator <<= -4 * exponent;
    }
    if (word >> 63) numerator = -numerator;
    return make_rational(numerator, denominator, out, error, "GDSII real");
}

double rational_to_double(const ExactRational& value) {
    return double(to_quad(value.numerator) / to_quad(value.denominator));
}

std::string gdsii_payload_text(const GdsiiRecord& record) {
    size_t size = record.payload.size();
    if (size > 0 && record.payload[size - 1] == 0) --size;
    return std::string(record.payload.begin(), record.payload.begin() + size);
}

uint64_t gdsii_cells_on_threads_from = uint64_t(1) << 20;
uint64_t gdsii_cell_job_bytes = uint64_t(128) << 10;
uint64_t gdsii_job_block_bytes = uint64_t(1) << 20;

bool read_gdsii(InputStream& stream, const std::string& label, std::shared_ptr<Properties>& library_properties,
                detail::EventSink& sink, ErrorHandler& error, CompactVeltBuilder* cell_builder) {
    GdsiiReader reader(stream, label, library_properties, sink, error, cell_builder);
    return reader.run();
}

}  // namespace velt::layout
