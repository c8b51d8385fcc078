/*
 * Builds the text form and the sorted name list of the terminal matrices, written once as
 * templates over the tag.
 */
#include "circuit/terminal_matrix.h"

#include "hierarchy/terminal.h"

namespace velt {

template <class Tag>
std::string TerminalMatrix<Tag>::to_string(bool repr) const {
    if (!repr) return std::string(Tag::noun) + " with " + std::to_string(terminals.size()) + " terminals";
    std::string out = std::string(Tag::type_name) + "(frequencies=";
    append_real_list(out, frequencies);
    out += ", elements={";
    append_elements_text(out, elements);
    out += "}, terminals={";
    bool first = true;
    // The map iterates in key order, so the text is the same however the terminals were added.
    for (const auto& [name, terminal] : terminals) {
        if (!first) out += ", ";
        first = false;
        out += "'" + name + "': " + (terminal ? terminal->to_string(true) : std::string("None"));
    }
    out += "})";
    return out;
}

template <class Tag>
std::vector<std::string> TerminalMatrix<Tag>::terminal_names() const {
    std::vector<std::string> names;
    names.reserve(terminals.size());
    for (const auto& entry : terminals) names.push_back(entry.first);
    return names;
}

// The header declares these instantiations extern, so a further tag needs its line in both places
// or it will not link.
template class TerminalMatrix<YMatrixTag>;
template class TerminalMatrix<ZMatrixTag>;
template class TerminalMatrix<MNAMatrixTag>;

}  // namespace velt
