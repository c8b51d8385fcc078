// OASIS cells read ahead on threads. Where a CELL record is followed by compressed blocks, each
// such cell is copied out of the file and its blocks are inflated and decoded on a worker into a
// list of events; the cells are then taken in here in file order: the CELL record and the block
// headers are read as always, and the events are sent to the sink as the record loop would have
// sent them. A worker stops at anything that touches what the file's records share (name
// records, properties, names given by number, warnings): that cell, and any cell whose worker
// met an error, is read here from its copy, in order, as on one thread. So the result, every
// warning and every error are those of a reading on one thread.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "layout/import_builder.h"
#include "layout/oasis_reader.h"

namespace velt::layout {

uint64_t oasis_cells_on_threads_from = uint64_t(1) << 20;
uint64_t oasis_cell_copy_bound = uint64_t(64) << 20;

// The position the sink measures what the load may create by: the file stream's position at
// that moment of a reading on one thread.
class OasPositionProbe : public InputStream {
  public:
    bool read_raw(uint8_t*, uint64_t, uint64_t& got, ErrorHandler&) override {
        got = 0;
        return true;
    }
    void set(uint64_t position) { start_at(position); }
};

namespace {

// Cells waiting to be taken in are bounded by their declared decompressed bytes and their copies.
constexpr uint64_t waiting_bound = uint64_t(64) << 20;
// A CELL record and the header of the block after it are looked for in this many bytes.
constexpr uint64_t scan_bytes = 4096;

// Bytes copied out of the file from its byte `start` on, read from their byte `skip` on.
class PlacedBytes : public InputStream {
  public:
    PlacedBytes(const std::string& bytes, uint64_t start, uint64_t skip = 0) : bytes_(bytes) {
        start_at(start + skip);
        const auto* data = reinterpret_cast<const uint8_t*>(bytes_.data());
        set_window(data + skip, data + bytes_.size());
    }

    bool read_raw(uint8_t* buffer, uint64_t count, uint64_t& got, ErrorHandler&) override {
        const auto* data = reinterpret_cast<const uint8_t*>(bytes_.data());
        const uint64_t offset = uint64_t(window_next() - data);
        got = std::min<uint64_t>(count, bytes_.size() - offset);
        if (got > 0) std::memcpy(buffer, data + offset, got);
        set_window(data + offset + got, data + bytes_.size());
        return true;
    }

  private:
    const std::string& bytes_;
};


// An unsigned integer of at most ten bytes at `data`; 0 when it does not end within `size`
// bytes or exceeds 64 bits (the record loop then reads it, with its own reports).
size_t scan_unsigned(const uint8_t* data, size_t size, uint64_t& value) {
    value = 0;
    for (size_t i = 0; i < size && i < 10; ++i) {
        const uint64_t part = data[i] & 0x7F;
        if (i == 9 && part > 1) return 0;
        value |= part << (7 * i);
        if (!(data[i] & 0x80)) return i + 1;
    }
    return 0;
}

}  // namespace

// A CELL record and the compressed blocks after it, as copied from the file, and what a worker
// made of them: the cell's shapes, labels and placements in a builder of its own.
struct OasCellChain {
    struct Block {
        uint64_t position = 0;  // of the CBLOCK record
        std::string bytes;      // after its id: the header and the compressed payload
        uint64_t header_size = 0;
        uint64_t uncompressed = 0;
        uint64_t compressed = 0;
    };
    uint64_t cell_id = 13;
    uint64_t cell_position = 0;
    std::string cell_bytes;  // after its id
    std::vector<Block> blocks;
    uint64_t next_position = 0;  // of the record after the last block
    bool clean = false;          // that record is a CELL or the END: it sends the last event as is
    bool usable = false;         // read through on a worker
    uint64_t string_bytes = 0;
    uint64_t weight = 0;
    // Where the file stream stood as the chain's bytes were taken (see source_position_at).
    std::vector<std::pair<uint64_t, uint64_t>> fetches;
    ErrorHandler error;
    std::unique_ptr<CompactVeltBuilder> builder;
};

namespace {

// Sets the probe a worker's builder measures by before every event, to the file stream's
// position of a reading on one thread.
class ChainObserver : public OasFlushObserver {
  public:
    explicit ChainObserver(const OasCellChain& chain) : chain_(chain) {}
    const InputStream* source = nullptr;  // null: `handed` as set
    uint64_t handed = 0;
    OasPositionProbe probe;

    void flushing(const OasRecordContext&) override {
        if (source) handed = source->position();
        probe.set(OasPhysicalInput::source_position_in(chain_.fetches, handed, 0));
    }

  private:
    const OasCellChain& chain_;
};

}  // namespace

// The state of reading cells ahead, kept by the reader from the first cell so read on: the sink
// then measures what the load may create by the probe, set before every event to where the file
// stream of a reading on one thread would stand.
class OasCellReading : public OasFlushObserver {
  public:
    using Workers = OrderedWorkers<std::unique_ptr<OasCellChain>>;

    explicit OasCellReading(OasReader& reader)
        : cores(usable_cores()), reader_(reader), previous_(reader.cell_builder_->measured_input()) {
        reader.cell_builder_->measure_input(&probe_);
    }
    ~OasCellReading() override {
        workers_.reset();
        reader_.cell_builder_->measure_input(previous_);
    }

    // The cores this process may use: with one, cells are read here.
    const size_t cores;

    // Cells taken in as read ahead, and cells read again in order. A file whose cells keep needing
    // what the records share (names given by number, properties) is read in order from then on:
    // reading its cells ahead would only copy their bytes twice.
    uint64_t taken_ahead = 0;
    uint64_t read_again = 0;
    bool worth_reading_ahead() const { return read_again < 8 || read_again <= 3 * taken_ahead; }

    // The workers, started for the first cell read ahead and kept for the later ones.
    Workers& workers() {
        if (!workers_) {
            const std::string& label = reader_.label();
            workers_ = std::make_unique<Workers>(std::min<size_t>(cores, 8), waiting_bound,
                                                 [&label](std::unique_ptr<OasCellChain>& item) { decode(*item, label); });
        }
        return *workers_;
    }

    // The stream whose position stands for the bytes taken from the file (null: the file's own).
    const InputStream* source = nullptr;

    void flushing(const OasRecordContext&) override {
        set_probe(source ? source->position() : reader_.input_.position());
    }
    void set_probe(uint64_t handed) { probe_.set(reader_.input_.source_position_at(handed)); }

    // Decodes a chain on a worker.
    static void decode(OasCellChain& chain, const std::string& label);
    // Takes in a chain here, in file order.
    bool take(OasCellChain& chain);

  private:
    OasReader& reader_;
    const InputStream* previous_;
    OasPositionProbe probe_;
    std::unique_ptr<Workers> workers_;
};

OasReader::OasReader(InputStream& source, std::string label, std::shared_ptr<Properties>& library_properties,
                     detail::EventSink& sink, ErrorHandler& error)
    : input_(source), label_(std::move(label)), library_properties_(library_properties), sink_(sink), error_(error) {
    cellnames_.table_name = "CELLNAME";
    cellnames_.unique_values = true;
    textstrings_.table_name = "TEXTSTRING";
    textstrings_.unique_values = true;
    propnames_.table_name = "PROPNAME";
    propnames_.unique_values = true;
    propstrings_.table_name = "PROPSTRING";
    xnames_.table_name = "XNAME";
}

OasReader::~OasReader() = default;

void OasCellReading::decode(OasCellChain& chain, const std::string& label) {
    if (!chain.clean) return;
    CompactVeltBuilder& builder = *chain.builder;
    try {
        ErrorHandler& error = chain.error;
        ChainObserver observer(chain);
        builder.measure_input(&observer.probe);
        const uint64_t cell = builder.add_detached_cell();
        std::shared_ptr<Properties> none;
        const std::string empty;
        PlacedBytes nothing(empty, 0);
        OasReader reader(nothing, label, none, builder, error);
        reader.speculative_ = true;
        reader.observer_ = &observer;
        reader.reset_modal(true);
        reader.in_cell_ = true;
        reader.current_cell_ = cell;
        for (OasCellChain::Block& block : chain.blocks) {
            PlacedBytes source(block.bytes, block.position + 1, block.header_size);
            observer.source = &source;
            // The block's header was read when it was copied; its bounds are checked in order.
            const bool ok = read_cblock_records(reader, source, block.uncompressed, block.compressed, block.position);
            observer.source = nullptr;
            if (!ok || error.level == ErrorHandler::Error) {
                builder.measure_input(nullptr);
                return;
            }
        }
        // The CELL or END record after the blocks sends the last event, once its id is read.
        observer.handed = chain.next_position + 1;
        const bool ok = reader.flush_pending();
        builder.measure_input(nullptr);
        if (!ok || error.level == ErrorHandler::Error) return;
        chain.string_bytes = reader.string_bytes_;
        chain.usable = true;
    } catch (...) {
        // Read again in order, where the same failure is met in its place.
        builder.measure_input(nullptr);
        chain.usable = false;
    }
}

bool OasCellReading::take(OasCellChain& chain) {
    OasReader& r = reader_;
    PlacedBytes cell(chain.cell_bytes, chain.cell_position + 1);
    source = &cell;
    const bool cell_read = r.parse_cell(cell, OasRecordContext{chain.cell_id, chain.cell_position, false, 0, 0});
    source = nullptr;
    if (!cell_read) return false;
    CompactVeltBuilder& file = *r.cell_builder_;
    // Taken as read only where a reading here would have stayed within every bound: the strings
    // of the file, and what the load may create (the cell's builder started with nothing spent).
    const bool usable = chain.usable && chain.string_bytes <= oas_bounds::all_string_bytes - r.string_bytes_ &&
                        file.spent() <= chain.builder->budget_room();
    ++(usable ? taken_ahead : read_again);
    for (OasCellChain::Block& block : chain.blocks) {
        PlacedBytes bytes(block.bytes, block.position + 1);
        const OasRecordContext context{34, block.position, false, 0, 0};
        if (!usable) {
            source = &bytes;
            const bool ok = r.parse_cblock(bytes, context);
            source = nullptr;
            if (!ok) return false;
            continue;
        }
        uint64_t uncompressed = 0, compressed = 0;
        if (!r.read_cblock_header(bytes, context, uncompressed, compressed)) return false;
    }
    if (!usable) return true;
    // The CELL record's own event (its properties: none) goes before the cell's.
    if (!r.flush_pending()) return false;
    r.string_bytes_ += chain.string_bytes;
    file.take_detached_cell(*chain.builder, 0, r.current_cell_);
    return true;
}

namespace {

// Copies the CELL record body at the stream's position (its id taken) and the compressed blocks
// after it into `chain`, consuming them; false, with nothing consumed, where the bytes there are
// not a CELL record followed by a whole compressed block.
bool copy_chain(OasReader& reader, InputStream& stream, OasCellChain& chain, ErrorHandler& error) {
    uint8_t bytes[scan_bytes];
    uint64_t got = 0;
    if (!stream.peek(bytes, scan_bytes, got, error)) return false;
    size_t at = 0;
    uint64_t value = 0;
    size_t used = scan_unsigned(bytes, got, value);
    if (used == 0) return false;
    if (chain.cell_id == 14) {
        if (value > got - used) return false;
        used += size_t(value);
    }
    at = used;
    const size_t cell_size = at;
    // The header of the first block must follow at once.
    auto header = [&](size_t start, OasCellChain::Block& block) {
        if (start >= got || bytes[start] != 34) return false;
        size_t p = start + 1;
        uint64_t type = 0;
        for (uint64_t* field : {&type, &block.uncompressed, &block.compressed}) {
            const size_t n = scan_unsigned(bytes + p, got - p, *field);
            if (n == 0) return false;
            p += n;
        }
        block.header_size = p - start - 1;
        return type == 0 && block.uncompressed > 0;
    };
    OasCellChain::Block first;
    if (!header(at, first)) return false;
    const uint64_t known = stream.known_size();
    uint64_t start = stream.position();
    // The bytes a block's copy takes, its record kept; the copies of one cell stay within the bound.
    uint64_t copied = 0;
    auto fits = [&copied](const OasCellChain::Block& block) {
        return copied + sizeof(OasCellChain::Block) + 1 + block.header_size + block.compressed <= oasis_cell_copy_bound;
    };
    if (first.compressed > known || start + cell_size + 1 + first.header_size > known - first.compressed ||
        !fits(first))
        return false;
    chain.cell_bytes.resize(cell_size);
    if (!stream.read_exact(reinterpret_cast<uint8_t*>(chain.cell_bytes.data()), cell_size, error, "OASIS CELL"))
        return false;
    OasCellChain::Block block = std::move(first);
    for (;;) {
        block.position = stream.position();
        block.bytes.resize(1 + block.header_size + block.compressed);
        if (!stream.read_exact(reinterpret_cast<uint8_t*>(block.bytes.data()), block.bytes.size(), error,
                               "OASIS CBLOCK"))
            return false;
        block.bytes.erase(0, 1);
        // The copy waits as well as what it inflates to (a declared count beyond the bound of a
        // block fails in order).
        copied += sizeof(OasCellChain::Block) + 1 + block.bytes.size();
        chain.weight += std::min(block.uncompressed, oas_bounds::cblock_bytes) + block.bytes.size();
        chain.blocks.push_back(std::move(block));
        block = OasCellChain::Block{};
        // Another block of the same cell, when its header and payload are in the file.
        if (!stream.peek(bytes, 32, got, error)) return false;
        start = stream.position();
        if (!header(0, block) || block.compressed > known || start + 1 + block.header_size > known - block.compressed ||
            !fits(block))
            break;
    }
    chain.next_position = stream.position();
    chain.clean = got > 0 && (bytes[0] == 13 || bytes[0] == 14 || bytes[0] == 2);
    if (chain.clean) {
        reader.physical().copy_fetches(chain.cell_position, chain.next_position + 1, chain.fetches);
        chain.builder = reader.cells_builder()->cell_builder(chain.error);
    }
    return true;
}

}  // namespace

bool read_cells_ahead(OasReader& reader, InputStream& stream, const OasRecordContext& cell, bool& handled) {
    handled = false;
    ErrorHandler& error = reader.handler();
    // Looking ahead moves the file stream: from here on the sink measures by the probe.
    if (!reader.cell_reading_) {
        reader.cell_reading_ = std::make_unique<OasCellReading>(reader);
        reader.observer_ = reader.cell_reading_.get();
    }
    OasCellReading& reading = *reader.cell_reading_;
    if (reading.cores <= 1 || !reading.worth_reading_ahead()) return true;
    auto chain = std::make_unique<OasCellChain>();
    chain->cell_id = cell.record;
    chain->cell_position = cell.position;
    if (!copy_chain(reader, stream, *chain, error)) return error.level != ErrorHandler::Error;
    handled = true;
    OasCellReading::Workers& workers = reading.workers();
    std::unique_ptr<OasCellChain> done;
    bool more = true;
    while (more) {
        more = chain->clean;
        const uint64_t weight = chain->weight;
        workers.add(std::move(chain), weight);
        while (workers.next(done, false)) {
            if (!reading.take(*done)) return false;
        }
        if (!more || !reading.worth_reading_ahead()) break;
        // The next cell, when it too is a CELL record followed by compressed blocks.
        uint8_t id = 0;
        uint64_t got = 0;
        if (!stream.peek(&id, 1, got, error)) return false;
        if (got == 0 || (id != 13 && id != 14)) break;
        chain = std::make_unique<OasCellChain>();
        chain->cell_id = id;
        chain->cell_position = stream.position();
        // The id is taken first, so that the CELL's body is at the stream's position.
        if (!stream.read_exact(&id, 1, error, "OASIS record ID")) return false;
        if (!copy_chain(reader, stream, *chain, error)) {
            if (error.level == ErrorHandler::Error) return false;
            // Not this way after all: the CELL record is read as always, its id already taken.
            while (workers.next(done, true))
                if (!reading.take(*done)) return false;
            reading.source = nullptr;
            return reader.parse_cell(stream, OasRecordContext{chain->cell_id, chain->cell_position, false, 0, 0});
        }
    }
    while (workers.next(done, true)) {
        if (!reading.take(*done)) return false;
    }
    return true;
}

}  // namespace velt::layout
