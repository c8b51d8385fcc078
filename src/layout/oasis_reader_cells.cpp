// OASIS cells read ahead on threads. Where a CELL record is followed by compressed blocks, each
// such cell is copied out of the file and its blocks are inflated and decoded on a worker, into a
// builder of the cell's own (a load) or a list of the cell's events (any other sink); the cells
// are then taken in here in file order: the CELL record and the block headers are read as always,
// and the cell's builder is merged, or its events are sent to the sink as the record loop would
// have sent them. A worker stops at anything that touches what the file's records share (name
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
// Cells waiting as lists of their events are weighed by what their events may take.
constexpr uint64_t waiting_events_bound = uint64_t(8) << 20;
// Threads decoding cells into lists of events.
constexpr size_t events_threads = 3;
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

// The events of one cell as a worker decoded them, in file order, to be sent to the file's sink
// here: each with the place the reader stood at, the points of all shapes in one list. An event
// with properties or a warning cannot be sent as one thread would (both come only from what the
// records share, which a worker refuses): the cell is then read again in order.
class OasCellEvents : public detail::EventSink {
  public:
    enum Kind : uint8_t { Polygon, Box, Circle, Path, Text, Placement };
    struct Event {
        detail::ElementPlace place;
        uint64_t source_position = 0;
        detail::Layer layer;
        Kind kind = Polygon;
        bool width_scales = false;
        uint32_t path_type = 0;
        uint32_t repetition = none;  // index into repetitions
        uint64_t first = 0;          // of the shape's points
        uint64_t count = 0;          // points of the shape
        int64_t a = 0, b = 0;        // a circle's centre, a path's extensions
        uint64_t size = 0;           // a circle's radius, a path's width, the index of the text or placement
    };
    struct TextEvent {
        std::string text;
        uint32_t anchor = 0;
        bool x_reflection = false;
        double rotation = 0, magnification = 1;
    };
    static constexpr uint32_t none = UINT32_MAX;

    std::vector<Event> events;
    detail::PointList points;
    std::vector<detail::Repetition> repetitions;
    std::vector<TextEvent> texts;
    std::vector<detail::Placement> placements;
    bool refused = false;
    // Bytes the events may still take: a cell whose records make more (short records repeating
    // long modal point lists) is read again in order.
    uint64_t room = 0;

    // Bytes a cell's events may take for each byte its blocks inflate to (a rectangle of a few
    // bytes becomes an event and four points), with some room besides: what the cells waiting to
    // be taken in are weighed by, and their bound.
    static constexpr uint64_t bytes_per_inflated_byte = 32;
    static constexpr uint64_t spare_bytes = 65536;
    // Cells inflating to more than this are read in order: the room of their events stays bounded,
    // and the events of a few cells fit within what may wait, so that workers decode the next cells
    // while the sink takes one (a cell weighing the whole bound is decoded and then sent, one after
    // the other, slower than a reading in order).
    static constexpr uint64_t largest_inflated = waiting_events_bound / bytes_per_inflated_byte / 4;

    bool set_units(const ExactRational&) override { return true; }
    uint64_t begin_cell(const std::string&) override { return 0; }
    bool polygon(uint64_t, bool is_rectangle, detail::Layer layer, detail::PointList& shape,
                 const detail::Repetition& repetition, std::shared_ptr<Properties> properties,
                 uint64_t source_position) override {
        Event* event = add(is_rectangle ? Box : Polygon, layer, repetition, properties, source_position);
        return event && add_points(*event, shape);
    }
    bool circle(uint64_t, detail::Layer layer, int64_t x, int64_t y, uint64_t radius,
                const detail::Repetition& repetition, std::shared_ptr<Properties> properties,
                uint64_t source_position) override {
        Event* event = add(Circle, layer, repetition, properties, source_position);
        if (!event) return false;
        event->a = x;
        event->b = y;
        event->size = radius;
        return true;
    }
    bool path(uint64_t, detail::Layer layer, detail::PointList& shape, uint64_t width, bool width_scales,
              uint32_t path_type, int64_t begin_extension, int64_t end_extension,
              const detail::Repetition& repetition, std::shared_ptr<Properties> properties,
              uint64_t source_position) override {
        Event* event = add(Path, layer, repetition, properties, source_position);
        if (!event || !add_points(*event, shape)) return false;
        event->size = width;
        event->width_scales = width_scales;
        event->path_type = path_type;
        event->a = begin_extension;
        event->b = end_extension;
        return true;
    }
    bool text(uint64_t, detail::Layer layer, detail::PointList& shape, const std::string& text, uint32_t anchor,
              bool x_reflection, const detail::Repetition& repetition, double rotation, double magnification,
              std::shared_ptr<Properties> properties, uint64_t source_position) override {
        Event* event = add(Text, layer, repetition, properties, source_position);
        if (!event || !add_points(*event, shape) || !take_room(sizeof(TextEvent) + text.size())) return false;
        event->size = texts.size();
        texts.push_back(TextEvent{text, anchor, x_reflection, rotation, magnification});
        return true;
    }
    bool placement(detail::Placement&& placement) override {
        static const detail::Repetition single;
        Event* event = add(Placement, detail::Layer{}, single, placement.properties, placement.source_position);
        if (!event || !take_room(sizeof(detail::Placement) + placement.name.size() +
                                 placement.repetition.offsets.size() * sizeof(detail::Point)))
            return false;
        event->size = placements.size();
        placements.push_back(std::move(placement));
        return true;
    }
    void cell_properties(uint64_t, std::shared_ptr<Properties>&&) override { refused = true; }
    void resolve_cell_names(const std::unordered_map<std::string, std::string>&) override { refused = true; }
    bool has_dependency_cycle() const override { return false; }

    // Sends the events to `sink` as events of `cell`, each after setting the sink's place to the
    // event's; false at the first the sink refuses.
    bool send(detail::EventSink& sink, uint64_t cell, detail::PointList& scratch, const Event*& failed) {
        static const detail::Repetition single;
        for (const Event& event : events) {
            sink.place = event.place;
            const detail::Repetition& repetition = event.repetition == none ? single : repetitions[event.repetition];
            if (event.kind != Circle && event.kind != Placement)
                scratch.assign(points.begin() + ptrdiff_t(event.first),
                               points.begin() + ptrdiff_t(event.first + event.count));
            bool ok = true;
            switch (event.kind) {
                case Polygon:
                case Box:
                    ok = sink.polygon(cell, event.kind == Box, event.layer, scratch, repetition, nullptr,
                                      event.source_position);
                    break;
                case Circle:
                    ok = sink.circle(cell, event.layer, event.a, event.b, event.size, repetition, nullptr,
                                     event.source_position);
                    break;
                case Path:
                    ok = sink.path(cell, event.layer, scratch, event.size, event.width_scales, event.path_type,
                                   event.a, event.b, repetition, nullptr, event.source_position);
                    break;
                case Text: {
                    const TextEvent& text = texts[event.size];
                    ok = sink.text(cell, event.layer, scratch, text.text, text.anchor, text.x_reflection, repetition,
                                   text.rotation, text.magnification, nullptr, event.source_position);
                    break;
                }
                case Placement: {
                    detail::Placement& placement = placements[event.size];
                    placement.cell = cell;
                    ok = sink.placement(std::move(placement));
                    break;
                }
            }
            if (!ok) {
                failed = &event;
                return false;
            }
        }
        return true;
    }

  private:
    bool take_room(uint64_t bytes) {
        if (bytes > room) {
            refused = true;
            return false;
        }
        room -= bytes;
        return true;
    }
    Event* add(Kind kind, detail::Layer layer, const detail::Repetition& repetition,
               const std::shared_ptr<Properties>& properties, uint64_t source_position) {
        if (properties) refused = true;
        if (refused || !take_room(sizeof(Event))) return nullptr;
        if (repetition.kind != 0 &&
            !take_room(sizeof(detail::Repetition) + repetition.offsets.size() * sizeof(detail::Point)))
            return nullptr;
        Event& event = events.emplace_back();
        event.place = place;
        event.source_position = source_position;
        event.layer = layer;
        event.kind = kind;
        if (repetition.kind != 0) {
            event.repetition = uint32_t(repetitions.size());
            repetitions.push_back(repetition);
        }
        return &event;
    }
    bool add_points(Event& event, const detail::PointList& shape) {
        if (!take_room(shape.size() * sizeof(detail::Point))) return false;
        event.first = points.size();
        event.count = shape.size();
        points.insert(points.end(), shape.begin(), shape.end());
        return true;
    }
};

// A CELL record and the compressed blocks after it, as copied from the file, and what a worker
// made of them: the cell's shapes, labels and placements in a builder of its own or as a list of
// its events.
struct OasCellChain {
    struct Block {
        uint64_t position = 0;  // of the CBLOCK record
        std::string bytes;      // the record: its id, the header and the compressed payload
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
    std::unique_ptr<OasCellEvents> events;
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
        : cores(cores_for_call()), reader_(reader),
          previous_(reader.cell_builder_ ? reader.cell_builder_->measured_input() : nullptr) {
        if (reader.cell_builder_) reader.cell_builder_->measure_input(&probe_);
    }
    ~OasCellReading() override {
        workers_.reset();
        if (reader_.cell_builder_) reader_.cell_builder_->measure_input(previous_);
    }

    // The cores this call may use: with one, cells are read here.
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
            // Decoded events take more room than the builder's cells: fewer of them wait. Events
            // are decoded in a fraction of the time the sink takes for them: a few threads keep
            // ahead of it.
            const uint64_t bound = reader_.cell_builder_ ? waiting_bound : waiting_events_bound;
            const size_t threads = std::min<size_t>(cores, reader_.cell_builder_ ? 8 : events_threads);
            workers_ = std::make_unique<Workers>(threads, bound,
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
    // The points of the event being sent.
    detail::PointList points_;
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
    // A builder measures what the load may create by the probe; a list of events measures nothing.
    CompactVeltBuilder* builder = chain.builder.get();
    try {
        ErrorHandler& error = chain.error;
        ChainObserver observer(chain);
        if (builder) builder->measure_input(&observer.probe);
        const uint64_t cell = builder ? builder->add_detached_cell() : 0;
        std::shared_ptr<Properties> none;
        const std::string empty;
        PlacedBytes nothing(empty, 0);
        detail::EventSink& sink = builder ? static_cast<detail::EventSink&>(*builder) : *chain.events;
        OasReader reader(nothing, label, none, sink, error);
        reader.speculative_ = true;
        if (builder) reader.observer_ = &observer;
        reader.reset_modal(true);
        reader.in_cell_ = true;
        reader.current_cell_ = cell;
        for (OasCellChain::Block& block : chain.blocks) {
            PlacedBytes source(block.bytes, block.position, 1 + block.header_size);
            observer.source = &source;
            // The block's header was read when it was copied; its bounds are checked in order.
            const bool ok = read_cblock_records(reader, source, block.uncompressed, block.compressed, block.position);
            observer.source = nullptr;
            if (!ok || error.level == ErrorHandler::Error) {
                if (builder) builder->measure_input(nullptr);
                return;
            }
        }
        // The CELL or END record after the blocks sends the last event, once its id is read.
        observer.handed = chain.next_position + 1;
        const bool ok = reader.flush_pending();
        if (builder) builder->measure_input(nullptr);
        if (!ok || error.level == ErrorHandler::Error) return;
        if (chain.events && (chain.events->refused || !chain.events->warnings().empty())) return;
        chain.string_bytes = reader.string_bytes_;
        chain.usable = true;
    } catch (...) {
        // Read again in order, where the same failure is met in its place.
        if (builder) builder->measure_input(nullptr);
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
    CompactVeltBuilder* file = r.cell_builder_;
    // Taken as read only where a reading here would have stayed within every bound: the strings
    // of the file, and what the load may create (the cell's builder started with nothing spent).
    const bool usable = chain.usable && chain.string_bytes <= oas_bounds::all_string_bytes - r.string_bytes_ &&
                        (!chain.builder || file->spent() <= chain.builder->budget_room());
    ++(usable ? taken_ahead : read_again);
    for (OasCellChain::Block& block : chain.blocks) {
        PlacedBytes bytes(block.bytes, block.position, 1);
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
    if (chain.builder) {
        file->take_detached_cell(*chain.builder, 0, r.current_cell_);
        return true;
    }
    // Each event as the record loop sends it, and a refusal reported as it reports one.
    const OasCellEvents::Event* failed = nullptr;
    if (chain.events->send(r.sink_, r.current_cell_, points_, failed)) return true;
    if (r.sink_.failure_named) return false;
    return r.fail_record(failed->place);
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
    // A cell read into a list of events inflates to a bounded size.
    const bool events = !reader.cells_builder();
    uint64_t inflated = 0;
    auto fits = [&](const OasCellChain::Block& block) {
        return copied + sizeof(OasCellChain::Block) + 1 + block.header_size + block.compressed <= oasis_cell_copy_bound &&
               (!events || block.uncompressed <= OasCellEvents::largest_inflated - inflated);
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
        // The copy waits as well as what it inflates to (a declared count beyond the bound of a
        // block fails in order).
        copied += sizeof(OasCellChain::Block) + block.bytes.size();
        const uint64_t block_inflated = std::min(block.uncompressed, oas_bounds::cblock_bytes);
        inflated += block_inflated;
        chain.weight += (events ? block_inflated * OasCellEvents::bytes_per_inflated_byte : block_inflated) +
                        (block.bytes.size() - 1);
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
        if (reader.cells_builder())
            chain.builder = reader.cells_builder()->cell_builder(chain.error);
        else {
            chain.events = std::make_unique<OasCellEvents>();
            chain.events->room = inflated * OasCellEvents::bytes_per_inflated_byte + OasCellEvents::spare_bytes;
        }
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
        if (reader.cells_builder()) reader.observer_ = reader.cell_reading_.get();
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
