#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/base_type.h"
#include "circuit/s_matrix.h"

namespace velt {

class Terminal;

// Terminal name to its Terminal object, or to nothing for a terminal known by name only.
using TerminalMap = std::map<std::string, std::shared_ptr<Terminal>>;

// What distinguishes the three terminal matrices: type name, type tag and the noun of the short
// text form.
struct YMatrixTag {
    static constexpr uint8_t type_tag = YMatrixTypeTag;
    static constexpr const char* type_name = "YMatrix";
    static constexpr const char* noun = "Y matrix";
};
struct ZMatrixTag {
    static constexpr uint8_t type_tag = ZMatrixTypeTag;
    static constexpr const char* type_name = "ZMatrix";
    static constexpr const char* noun = "Z matrix";
};
struct MNAMatrixTag {
    static constexpr uint8_t type_tag = MNAMatrixTypeTag;
    static constexpr const char* type_name = "MNAMatrix";
    static constexpr const char* noun = "MNA matrix";
};

// Frequency-domain network data indexed by pairs of terminal names: nodal admittances (Y),
// nodal impedances (Z) or modified-nodal-analysis stamps (MNA, whose terminals starting with '_'
// are auxiliary branch currents). `elements` is sparse (a missing pair reads as zero); every
// name of a key is in `terminals`; every element holds one value per frequency.
template <class Tag>
class TerminalMatrix : public BaseType {
  public:
    ElementMap elements;  // (terminal1, terminal2) → one value per frequency
    TerminalMap terminals;
    std::vector<double> frequencies;  // hertz, in the order given

    TerminalMatrix() : BaseType(Tag::type_tag) {}

    // Elements and frequencies duplicated, Terminal objects shared, properties copied deeply,
    // a fresh id and no Python wrapper.
    std::shared_ptr<TerminalMatrix> copy() const { return std::make_shared<TerminalMatrix>(*this); }
    // "Y matrix with N terminals", or the full repr text.
    std::string to_string(bool repr) const override;
    // The terminal names in byte order: the row and column order of every dense form.
    std::vector<std::string> terminal_names() const;
    // Makes M(a, b) = M(b, a): averages transposed pairs, mirrors unpaired entries.
    void force_symmetric() { force_symmetric_elements(elements, frequencies.size()); }
};

extern template class TerminalMatrix<YMatrixTag>;
extern template class TerminalMatrix<ZMatrixTag>;
extern template class TerminalMatrix<MNAMatrixTag>;

using YMatrix = TerminalMatrix<YMatrixTag>;
using ZMatrix = TerminalMatrix<ZMatrixTag>;
using MNAMatrix = TerminalMatrix<MNAMatrixTag>;

}  // namespace velt
