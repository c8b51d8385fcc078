#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/type_tag.h"

struct _object;  // the interpreter's object type; the core never dereferences it

namespace velt {

class Properties;

using ObjectId = std::array<uint8_t, 16>;
// Shared sub-objects already appended to a content key, mapped to their ordinals.
using ContentKeyMemo = std::unordered_map<const void*, uint64_t>;

extern std::mutex id_mutex;

// Root of every stored, copied, serialised or Python-visible core object.
//
// Most objects never need an id, so ids are kept out of the object, in one table by object
// address (guarded by id_mutex), and the object keeps only a flag. The fields are ordered so that
// a derived class's first small field fits in the padding at the end.
class BaseType {
  public:
    std::shared_ptr<Properties> properties;
    // Back pointer to the Python wrapper (borrowed), or the Python object an adapter manages.
    _object* python_object = nullptr;
    uint8_t type_tag;

    explicit BaseType(uint8_t tag) : type_tag(tag) {}
    BaseType(const BaseType& other);
    BaseType(BaseType&& other) noexcept;
    BaseType& operator=(const BaseType& other);
    virtual ~BaseType();

    // Appends a binary key of the content; false when the class has none.
    virtual bool append_content_key(std::string& key, ContentKeyMemo& memo) const;
    virtual std::string id_string();
    virtual std::string to_string(bool repr) const;

    void swap(BaseType& other) noexcept;
    void copy_properties_from(const BaseType& source);
    // The object's Properties, created empty on first access.
    Properties& ensure_properties();

    void ensure_id() { object_id(); }
    // Stores a given id (readers and the Python setter).
    void set_id(const ObjectId& bytes);
    // The object's id, made (random, version 4) on first request. The reference stays valid until
    // the object is destroyed or moved from; set_id overwrites the value it refers to.
    const ObjectId& object_id();
    // True once the object has an id.
    bool has_id() const { return has_id_.load(std::memory_order_acquire); }

  private:
    // Set while the id table holds an entry for this object.
    std::atomic<bool> has_id_{false};
};

// RFC 4122 text form: 8-4-4-4-12 lower-case hexadecimal digits.
std::string id_to_text(const ObjectId& id);

}  // namespace velt
