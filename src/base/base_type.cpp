#include "base/base_type.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "base/properties.h"

namespace velt {

std::mutex id_mutex;

BaseType::BaseType(const BaseType& other) : type_tag(other.type_tag) {
    copy_properties_from(other);
}

BaseType::BaseType(BaseType&& other) noexcept
    : type_tag(other.type_tag),
      properties(std::move(other.properties)),
      python_object(other.python_object),
      id(other.id),
      id_assigned(other.id_assigned.load(std::memory_order_acquire)) {
    other.python_object = nullptr;
    other.id = {};
    other.id_assigned.store(false, std::memory_order_release);
}

BaseType& BaseType::operator=(const BaseType& other) {
    if (this != &other) copy_properties_from(other);
    return *this;
}

BaseType::~BaseType() = default;

bool BaseType::append_content_key(std::string&, ContentKeyMemo&) const { return false; }

std::string BaseType::id_string() { return id_to_text(object_id()); }

std::string BaseType::to_string(bool) const { return type_name(type_tag); }

void BaseType::swap(BaseType& other) noexcept {
    if (this == &other) return;
    std::swap(type_tag, other.type_tag);
    properties.swap(other.properties);
    std::swap(python_object, other.python_object);
    std::swap(id, other.id);
    bool mine = id_assigned.load(std::memory_order_acquire);
    id_assigned.store(other.id_assigned.load(std::memory_order_acquire), std::memory_order_release);
    other.id_assigned.store(mine, std::memory_order_release);
}

void BaseType::copy_properties_from(const BaseType& source) {
    if (source.properties)
        properties = Properties::copy(*source.properties);
    else
        properties.reset();
}

Properties& BaseType::ensure_properties() {
    if (!properties) properties = std::make_shared<Properties>();
    return *properties;
}

void BaseType::ensure_id() {
    std::lock_guard<std::mutex> lock(id_mutex);
    if (id_assigned.load(std::memory_order_acquire)) return;
    ObjectId bytes;
    size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<size_t>(got);
    }
    bytes[6] = (bytes[6] & 0x0F) | 0x40;
    bytes[8] = (bytes[8] & 0x3F) | 0x80;
    id = bytes;
    id_assigned.store(true, std::memory_order_release);
}

void BaseType::set_id(const ObjectId& bytes) {
    // Under the id lock, so that an id being made at the same time cannot overwrite this one.
    std::lock_guard<std::mutex> lock(id_mutex);
    id = bytes;
    id_assigned.store(true, std::memory_order_release);
}

std::string id_to_text(const ObjectId& id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < id.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[id[i] >> 4];
        text += digits[id[i] & 15];
    }
    return text;
}

}  // namespace velt
