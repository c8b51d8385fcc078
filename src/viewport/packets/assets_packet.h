#pragma once
// The assets packet of the live viewer (kind 1): the meshes of the resident cells with their
// layer runs (section 1), the overlay definitions with one string table (section 4), the atlas
// section (section 6) and the outline edges of moderate nonresident cells (section 10).
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error_handler.h"
#include "viewport/scene/viewport_scene.h"

namespace velt {

// Size limits of the sections written here.
constexpr uint64_t viewport_assets_mesh_limit = 25165824;
constexpr uint64_t viewport_nonresident_edge_limit = 8388608;
constexpr uint64_t viewport_nonresident_cell_edges = 65536;
constexpr uint64_t viewport_nonresident_geometry_budget = 1048576;
constexpr uint64_t atlas_section_list_offsets = 4096;
constexpr uint64_t atlas_section_total_offsets = 65536;

// The string table of the overlay section: distinct strings in the order first interned.
class OverlayStringTable {
  public:
    // True when `text` is in the table afterwards; false with an error reported (table unchanged)
    // when it is not valid UTF-8 or the table is full.
    bool intern(const std::string& text, ErrorHandler& error);
    // The index of an interned string.
    uint32_t index(const std::string& text) const { return indices_.at(text); }
    const std::vector<std::string>& strings() const { return strings_; }
    uint64_t byte_total() const { return bytes_; }

  private:
    std::unordered_map<std::string, uint32_t> indices_;
    std::vector<std::string> strings_;
    uint64_t bytes_ = 0;
};

// Body of section 6: every cell's bounds, dominant layer and coverage, the recipe placements of
// the atlas plan and, within limits, their explicit offsets. Empty on failure.
std::vector<uint8_t> build_atlas_section(const ViewportScene& scene, ErrorHandler& error);
// Body of section 10: outline edges of nonresident cells, within fixed budgets. Empty on failure.
std::vector<uint8_t> write_nonresident_edges(const ViewportScene& scene, ErrorHandler& error);

// Reports `message` unless the handler already holds an error; always false.
bool asset_error(ErrorHandler& error, const char* message);

}  // namespace velt
