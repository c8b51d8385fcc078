#pragma once
// The version-7 native container: header, records, trailer (type versions, object tables,
// configuration block) over a file or memory.
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/kvx_stream.h"
#include "core/file_utils.h"

namespace velt {

// Version-7 native object stream over a file or memory: a 26-byte header, records that refer to
// each other by location, and a trailer with the type versions, the object tables and the
// configuration. The stream's own Properties are the root Properties of the file.
class KvxContainer : public KvxStream {
  public:
    static constexpr uint16_t current_version = 7;
    static constexpr uint64_t header_size = 26;

    // Write mode into memory (the header is written at once); `bytes()` gives the result.
    explicit KvxContainer(ErrorHandler& error);
    // Write mode into memory with the given byte-form flags.
    KvxContainer(bool with_properties, bool with_config, ErrorHandler& error);
    // Read mode over bytes held in memory (the header and trailer are read at once).
    KvxContainer(std::shared_ptr<const std::string> bytes, ErrorHandler& error);
    KvxContainer(std::string bytes, ErrorHandler& error)
        : KvxContainer(std::make_shared<const std::string>(std::move(bytes)), error) {}
    // A file, in read (0) or write (1) mode. "Unable to open '<path>'." when it does not open.
    KvxContainer(const std::filesystem::path& path, int mode, ErrorHandler& error);
    ~KvxContainer() override;

    std::string to_string(bool repr) const override;

    // The stream's queries; `close` writes the trailer and patches the header (write mode), then
    // empties the tables and lets the underlying stream go. A second call does nothing.
    KELVARA_KVX_STREAM_OVERRIDES
    // Ends a write without finishing it: a file being written is dropped and the target keeps
    // what it held.
    void abandon();

    // Fills the configuration block from the global configuration record.
    bool write_config(std::string& block, ErrorHandler& error);

  private:
    // The file being written (write mode over a file): put in place by a successful close.
    std::unique_ptr<FileReplacement> replacement_;
    std::string path_text_;

    void init_header(ErrorHandler& error);
    void write_header(ErrorHandler& error);
    void read_header_and_trailer(ErrorHandler& error);
    bool write_trailer(ErrorHandler& error);
    // Every listed object of the type (only the explicit ones when asked); empty when one fails.
    template <class T>
    std::vector<std::shared_ptr<T>> load_listed(bool only_explicit, uint8_t tag, const char* name,
                                                ErrorHandler& error);
};

// The fixed 26-byte header that every format version shares.
struct KvxHeader {
    uint16_t version = KvxContainer::current_version;
    uint64_t size = 0;
    uint64_t offset = 0;  // of the trailer (version 7) or of the file tables (versions 1 to 6)
};
// Reads the header at the start of `input`: false (after reporting) for a stream shorter than a
// header, a wrong identifier or version 0.
bool read_kvx_header(ByteReader& input, KvxHeader& header, ErrorHandler& error);

// Opens a native file for reading: the reader that fits the version in its header, or an empty
// pointer (with "Unable to open '<path>'.") when the file does not open.
std::shared_ptr<AbstractKvxStream> open_kvx_stream(const std::filesystem::path& path,
                                                   ErrorHandler& error);

// The native bytes of one object written into memory, for content comparison, keys and display.
template <class T, class Writer>
std::string kvx_bytes_with(const std::shared_ptr<T>& object, bool with_properties,
                           bool with_config, Writer writer, ErrorHandler& error) {
    KvxContainer stream(with_properties, with_config, error);
    // A refused object ends the write: closing would write the configuration (and whatever it
    // holds) behind a failure whose report must reach the caller unchanged.
    if (stream.write_object_with(object, false, writer, error) == 0 && object) {
        stream.closed = true;  // abandoned: not even the destructor writes the rest
        return {};
    }
    stream.close(error);
    return stream.bytes();
}

template <class T>
std::string kvx_bytes(const std::shared_ptr<T>& object, bool with_properties, bool with_config,
                      ErrorHandler& error) {
    return kvx_bytes_with(
        object, with_properties, with_config,
        [](KvxStream& s, ByteBuffer& b, const std::shared_ptr<T>& o, ErrorHandler& e) {
            T::write_kvx(s, b, o, e);
        },
        error);
}

}  // namespace velt
