#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ostream>
#include <string_view>

#include "base/text_format.h"
#include "core/copy_context.h"
#include "core/file_utils.h"
#include "core/units.h"
#include "solid/structure3d.h"

namespace velt {

namespace {

// One directed edge by its unordered pair and its direction, ordered by pair then direction.
template <class Key>
bool edges_closed(std::vector<Key>& keys, bool (*same_pair)(const Key&, const Key&),
                  bool (*loop)(const Key&), bool (*reversed)(const Key&)) {
    std::sort(keys.begin(), keys.end());
    // Each pair must occur once in each direction; an edge from a vertex to itself (its own
    // reverse) exactly once.
    size_t i = 0;
    while (i < keys.size()) {
        if (loop(keys[i])) {
            if (i + 1 < keys.size() && same_pair(keys[i], keys[i + 1])) return false;
            i += 1;
            continue;
        }
        if (i + 1 >= keys.size() || !same_pair(keys[i], keys[i + 1]) || reversed(keys[i]) ||
            !reversed(keys[i + 1]))
            return false;
        if (i + 2 < keys.size() && same_pair(keys[i], keys[i + 2])) return false;
        i += 2;
    }
    return true;
}

struct WideEdge {
    uint64_t low, high;
    bool reversed;
    bool operator<(const WideEdge& o) const {
        if (low != o.low) return low < o.low;
        if (high != o.high) return high < o.high;
        return reversed < o.reversed;
    }
};

}  // namespace

bool Polyhedron::is_closed() const {
    if (triangles.size() % 2 != 0) return false;
    if (triangles.empty()) return true;
    uint64_t largest = 0;
    for (const Triangle& t : triangles) largest = std::max({largest, t[0], t[1], t[2]});
    // The counting of directed edges and their reverses amounts to: every directed edge occurs
    // once and its reverse occurs as well. Sorting the edges by unordered pair shows both.
    if (largest < (uint64_t(1) << 31)) {
        // Packed: smaller index in the high 32 bits, larger index, direction in bit 0.
        std::vector<uint64_t> keys;
        keys.reserve(triangles.size() * 3);
        for (const Triangle& t : triangles)
            for (int k = 0; k < 3; ++k) {
                uint64_t a = t[k], b = t[(k + 1) % 3];
                keys.push_back((std::min(a, b) << 32) | (std::max(a, b) << 1) | (a > b ? 1 : 0));
            }
        return edges_closed<uint64_t>(
            keys, [](const uint64_t& x, const uint64_t& y) { return (x >> 1) == (y >> 1); },
            [](const uint64_t& x) { return (x >> 32) == ((x >> 1) & 0x7fffffffu); },
            [](const uint64_t& x) { return (x & 1) != 0; });
    }
    std::vector<WideEdge> keys;
    keys.reserve(triangles.size() * 3);
    for (const Triangle& t : triangles)
        for (int k = 0; k < 3; ++k) {
            uint64_t a = t[k], b = t[(k + 1) % 3];
            keys.push_back({std::min(a, b), std::max(a, b), a > b});
        }
    return edges_closed<WideEdge>(
        keys, [](const WideEdge& x, const WideEdge& y) { return x.low == y.low && x.high == y.high; },
        [](const WideEdge& x) { return x.low == x.high; }, [](const WideEdge& x) { return x.reversed; });
}

bool Polyhedron::indices_valid() const {
    const uint64_t count = vertices.size();
    for (const Triangle& t : triangles)
        if (t[0] >= count || t[1] >= count || t[2] >= count) return false;
    return true;
}

std::string Polyhedron::to_string(bool repr) const {
    TextStream text;
    if (!repr) {
        text << "Polyhedron with " << vertices.size() << " vertices and " << triangles.size() << " triangles";
        return text.str();
    }
    text << "Polyhedron(vertices=[";
    for (size_t i = 0; i < vertices.size(); ++i) {
        const Vertex& v = vertices[i];
        text << (i ? ", (" : "(") << times_user_unit(v[0]) << ", " << times_user_unit(v[1]) << ", "
             << times_user_unit(v[2]) << ")";
    }
    text << "], triangles=[";
    for (size_t i = 0; i < triangles.size(); ++i) {
        const Triangle& t = triangles[i];
        text << (i ? ", (" : "(") << t[0] << ", " << t[1] << ", " << t[2] << ")";
    }
    text << "], medium=" << medium_text(true) << ")";
    return text.str();
}

std::shared_ptr<Structure3D> Polyhedron::clone(bool, CopyContext& context) const {
    if (auto found = recorded_copy(context)) return found;
    return record_copy(std::make_shared<Polyhedron>(medium, vertices, triangles), context);
}

IntBox3 Polyhedron::bounds3d(ErrorHandler&) const {
    IntBox3 box{};
    if (vertices.empty()) return box;
    for (int k = 0; k < 3; ++k) box.min[k] = box.max[k] = vertices[0][k];
    for (const Vertex& v : vertices)
        for (int k = 0; k < 3; ++k) {
            box.min[k] = std::min(box.min[k], v[k]);
            box.max[k] = std::max(box.max[k], v[k]);
        }
    return box;
}

namespace {

// Builds the PLY text in pieces of about a megabyte and hands each to `sink`, which answers
// whether it took it.
template <class Sink>
bool emit_ply(const Polyhedron& solid, Sink&& sink) {
    std::string text = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(solid.vertices.size()) +
                       "\nproperty float x\nproperty float y\nproperty float z\nelement face " +
                       std::to_string(solid.triangles.size()) +
                       "\nproperty list uchar int vertex_indices\nend_header\n";
    constexpr size_t piece = size_t(1) << 20;
    char number[64];
    // Six significant digits as a standard stream prints a double by default, whatever the locale.
    auto put_coordinate = [&](int64_t value, char end) {
        auto result = std::to_chars(number, number + sizeof number, to_user(value),
                                    std::chars_format::general, 6);
        text.append(number, result.ptr);
        text += end;
    };
    auto put_index = [&](uint64_t value, char end) {
        auto result = std::to_chars(number, number + sizeof number, value);
        text.append(number, result.ptr);
        text += end;
    };
    // Hands the text to the sink once it holds a piece.
    auto flush_when_full = [&] {
        if (text.size() < piece) return true;
        if (!sink(std::string_view(text))) return false;
        text.clear();
        return true;
    };
    for (const Polyhedron::Vertex& v : solid.vertices) {
        put_coordinate(v[0], ' ');
        put_coordinate(v[1], ' ');
        put_coordinate(v[2], '\n');
        if (!flush_when_full()) return false;
    }
    for (const Polyhedron::Triangle& t : solid.triangles) {
        text += "3 ";
        put_index(t[0], ' ');
        put_index(t[1], ' ');
        put_index(t[2], '\n');
        if (!flush_when_full()) return false;
    }
    return text.empty() || sink(std::string_view(text));
}

}  // namespace

bool Polyhedron::write_ply_text(std::ostream& out) const {
    emit_ply(*this, [&](std::string_view piece) {
        out.write(piece.data(), std::streamsize(piece.size()));
        return bool(out);
    });
    return !out.fail() && !out.bad();
}

bool Polyhedron::write_ply(std::string& path) const {
    if (path.empty()) {
        TextStream name;
        name << "polyhedron_" << static_cast<const void*>(this) << ".ply";
        path = name.str();
    }
    // A file of its own next to the target, renamed into place once complete, so that no reader
    // sees a half-written mesh and an existing file is replaced whole or not at all.
    std::string temporary;
    const int descriptor = create_temporary_file(path, temporary);
    if (descriptor < 0) return false;
    FILE* file = ::fdopen(descriptor, "wb");
    if (!file) {
        ::close(descriptor);
        ::unlink(temporary.c_str());
        return false;
    }
    bool written = emit_ply(*this, [&](std::string_view piece) {
        return std::fwrite(piece.data(), 1, piece.size(), file) == piece.size();
    });
    written = (std::fclose(file) == 0) && written;
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace velt
