/*
 * Gives media their fallback behaviour and implements the operations on an optical and electrical
 * pair. The fallbacks return failure or an empty result, and equality means the same object. The
 * pair goes through the virtual methods of the media it holds, so copying, comparing and printing
 * follow the derived class.
 */
#include "technology/medium.h"

namespace velt {

std::shared_ptr<Medium> Medium::copy(bool) const { return nullptr; }

bool Medium::equals(const std::shared_ptr<Medium>& other) const { return other.get() == this; }

uint64_t Medium::hash() const { return 0; }

bool Medium::to_json(nlohmann::json&) const { return false; }

std::shared_ptr<Medium> Medium::from_json(const nlohmann::json&) const { return nullptr; }

bool Medium::to_bytes(std::string&) const { return false; }

std::shared_ptr<Medium> Medium::from_bytes(const std::string&) const { return nullptr; }

std::shared_ptr<Medium> Medium::from_bjdata(std::string_view) const { return nullptr; }

unsigned Media::count() const { return (media[0] ? 1u : 0u) + (media[1] ? 1u : 0u); }

std::shared_ptr<Medium> Media::get(unsigned classification) const {
    if (classification >= 2) return nullptr;
    if (classification == 1 && media[1]) return media[1];
    return media[0];
}

// A medium whose own copy comes back empty leaves its slot empty in the result.
Media Media::copy() const {
    Media result;
    for (size_t i = 0; i < 2; ++i)
        if (media[i]) result.media[i] = media[i]->copy(true);
    return result;
}

std::string Media::to_string(bool repr) const {
    // A lone electrical medium keeps its key in braces, and an empty pair prints {}.
    if (media[0] && !media[1]) return media[0]->to_string(repr);
    static const char* const names[2] = {"optical", "electrical"};
    std::string text = "{";
    for (size_t i = 0; i < 2; ++i) {
        if (!media[i]) continue;
        if (text.size() > 1) text += ", ";
        text += '"';
        text += names[i];
        text += "\": ";
        text += media[i]->to_string(repr);
    }
    return text + "}";
}

bool operator==(const Media& a, const Media& b) {
    for (size_t i = 0; i < 2; ++i) {
        // Slots match when both are empty, or when both are filled and equals agrees.
        if (b.media[i]) {
            if (!a.media[i] || !b.media[i]->equals(a.media[i])) return false;
        } else if (a.media[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace velt
