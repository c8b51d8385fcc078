#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"

namespace velt {

// A material of the electromagnetic solver package. The core never looks inside one: it copies,
// compares, hashes, prints and serialises it through these operations, which the binding's
// adapter implements over the solver object (caching its serialised bytes). The defaults here
// describe a medium that can do none of it.
class Medium : public BaseType {
  public:
    Medium() : BaseType(MediumTag) {}

    // A new medium equal to this one; empty on failure.
    virtual std::shared_ptr<Medium> copy(bool deep) const;
    // False for an empty or foreign medium, true for this very object, else same material.
    virtual bool equals(const std::shared_ptr<Medium>& other) const;
    // Equal for equal media.
    virtual uint64_t hash() const;
    // Writes the medium's own JSON value; false on failure.
    virtual bool to_json(nlohmann::json& out) const;
    // Called on the prototype: a new medium from a value written by to_json; empty on failure.
    virtual std::shared_ptr<Medium> from_json(const nlohmann::json& value) const;
    // Replaces `out` by the serialised bytes; false when there are none.
    virtual bool to_bytes(std::string& out) const;
    // Called on the prototype: a new medium from serialised bytes; empty on failure.
    virtual std::shared_ptr<Medium> from_bytes(const std::string& bytes) const;
    // Called on the prototype by readers of older files: a medium from a BJData byte range.
    virtual std::shared_ptr<Medium> from_bjdata(std::string_view bytes) const;

    // Native record of one medium (written once per stream through `write_object`): its byte
    // count and bytes. A medium without bytes, or with more than 2^32 - 1, is refused with
    // "Error in object serialization." and no record. Readers build through the prototype of
    // the configuration record.
    static void write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Medium>& medium,
                          ErrorHandler& error);
    static std::shared_ptr<Medium> read_kvx(KvxStream& stream, ErrorHandler& error);
};

// JSON record of one medium: {"type": 6, "type_version", "medium", "properties"}, or null after
// "Error in object serialization.".
nlohmann::json medium_to_json(Store& store, const std::shared_ptr<Medium>& medium, ErrorHandler& error);
std::shared_ptr<Medium> medium_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);

// The media of a structure chosen by frequency classification: 0 optical, 1 electrical. Copying
// a pair shares its media.
struct Media {
    std::array<std::shared_ptr<Medium>, 2> media;

    unsigned count() const;
    // Classification 1 gives the electrical medium when set, 2 or more nothing, anything else
    // the optical medium.
    std::shared_ptr<Medium> get(unsigned classification) const;
    // Each set medium deep-copied.
    Media copy() const;
    // A lone optical medium prints its own text; otherwise {"optical": ..., "electrical": ...}.
    std::string to_string(bool repr) const;

    // Slot by slot, each judged by b's medium.
    friend bool operator==(const Media& a, const Media& b);
    friend bool operator!=(const Media& a, const Media& b) { return !(a == b); }

    // Records of a pair inside the record of its holder: a flag byte and a location per medium
    // (each medium is written once per stream), or an object with "optical" and "electrical".
    static void write_kvx(KvxStream& stream, ByteBuffer& out, const Media& media, ErrorHandler& error);
    static bool read_kvx(Media& media, KvxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const Media& media, Store& store, ErrorHandler& error);
    static void from_json(Media& media, const nlohmann::json& value, Store& store, ErrorHandler& error);
};

}  // namespace velt
