/*
 * Saves and loads the Y, Z and MNA matrices as JSON and as native records, with one set of
 * templates that takes its type tag from the Tag parameter. Each reader takes back what its writer
 * puts out, and in the native record the sequence of calls is the layout. The macro near the end
 * gives every tag its four plainly named functions, which forward to the templates, and
 * instantiates those templates. The loader objects register the JSON readers for top-level
 * matrices of a store document.
 */
#include "circuit/terminal_matrix_records.h"

#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "circuit/matrix_records.h"
#include "hierarchy/terminal.h"

namespace velt {

namespace {

// One number for all three matrix types, used on writing and on reading; changing it for one type
// changes it for the others.
constexpr uint8_t terminal_matrix_version = 0;

// The store's loader signature over the named readers.
template <class Tag>
std::shared_ptr<TerminalMatrix<Tag>> load_terminal_matrix(const nlohmann::json& value, Store& store,
                                                          ErrorHandler& error) {
    // Only the argument order differs: the loader passes the value first, the named readers take
    // the store first.
    return terminal_matrix_from_json<Tag>(store, value, error);
}

// Top-level Y, Z and MNA matrices of a store document load through these loaders.
[[maybe_unused]] const TopLevelLoader<YMatrix, &load_terminal_matrix<YMatrixTag>> y_loader(YMatrixTag::type_tag);
[[maybe_unused]] const TopLevelLoader<ZMatrix, &load_terminal_matrix<ZMatrixTag>> z_loader(ZMatrixTag::type_tag);
[[maybe_unused]] const TopLevelLoader<MNAMatrix, &load_terminal_matrix<MNAMatrixTag>> mna_loader(
    MNAMatrixTag::type_tag);

}  // namespace

template <class Tag>
nlohmann::json terminal_matrix_to_json(Store& store, const std::shared_ptr<TerminalMatrix<Tag>>& matrix,
                                       ErrorHandler& error) {
    const TerminalMatrix<Tag>& m = *matrix;
    nlohmann::json terminals = nlohmann::json::array();
    // A terminal without an object becomes [name, null], which the reader turns back into an empty
    // pointer.
    for (const auto& [name, terminal] : m.terminals)
        terminals.push_back({name, terminal ? Terminal::to_json(*terminal, store, error) : nlohmann::json()});
    return {{"type", int(Tag::type_tag)},
            {"type_version", "0.0"},
            {"frequencies", frequencies_to_json(m.frequencies)},
            {"elements", elements_to_json(m.elements)},
            {"terminals", std::move(terminals)},
            {"properties", Properties::to_json(m.properties)}};
}

template <class Tag>
std::shared_ptr<TerminalMatrix<Tag>> terminal_matrix_from_json(Store& store, const nlohmann::json& value,
                                                               ErrorHandler& error) {
    // The tag is checked before any field is looked up, so a matrix of another type gives the type
    // error and not a complaint about a missing key.
    if (!expect_json_type(value, Tag::type_tag, error)) return nullptr;
    auto matrix = std::make_shared<TerminalMatrix<Tag>>();
    // Has to precede the elements, whose lengths are checked against the number of frequencies.
    frequencies_from_json(value.at("frequencies"), matrix->frequencies);
    if (!elements_from_json(value.at("elements"), matrix->frequencies, matrix->elements, error)) return nullptr;
    for_each_json_item(value.at("terminals"), [&](const nlohmann::json& entry) {
        std::string name = entry.at(0).get<std::string>();
        const nlohmann::json& terminal = entry.at(1);
        // Assignment through the index means that, of two entries with one name, the later wins.
        // The native reader below uses emplace and so decides the other way.
        matrix->terminals[std::move(name)] =
            terminal.is_null() ? nullptr : Terminal::from_json(terminal, store, error);
    });
    // Properties are read last, after the steps that can refuse the matrix.
    read_json_properties(value, matrix->properties, error);
    return matrix;
}

template <class Tag>
void write_terminal_matrix(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<TerminalMatrix<Tag>>& matrix,
                           ErrorHandler& error) {
    const TerminalMatrix<Tag>& m = *matrix;
    // Elements carry no count of their own: one of another length would misalign every later field.
    if (!element_lengths_match(m.frequencies, m.elements, error)) return;
    // From here to the end the order is fixed by read_terminal_matrix: base, matrix data, then the
    // named terminals.
    stream.write_base(out, m, terminal_matrix_version, error);
    write_matrix_data(out, m.frequencies, m.elements);
    write_named_locations(out, m.terminals,
                          [&](const std::shared_ptr<Terminal>& t) { return stream.write_object(t, error); });
}

// Reads the parts in the order they were written and stops at the first that fails, since the
// position of each part follows from the one before it.
template <class Tag>
std::shared_ptr<TerminalMatrix<Tag>> read_terminal_matrix(KvxStream& stream, ErrorHandler& error) {
    auto matrix = std::make_shared<TerminalMatrix<Tag>>();
    if (!stream.read_base(Tag::type_tag, terminal_matrix_version, matrix->properties, error)) return nullptr;
    if (!read_matrix_data(stream, matrix->frequencies, matrix->elements, error)) return nullptr;
    const bool terminals_read = read_named_locations(
        stream,
        [&](std::string name, uint64_t location) {
            // The object is read even when the name is already present; emplace then leaves the
            // entry it found. Returning true lets the reading go on to the next name.
            matrix->terminals.emplace(std::move(name), stream.read_object<Terminal>(location, error, false, ""));
            return true;
        },
        error);
    // Unlike the JSON reader, a failure inside the list drops the whole matrix, including the
    // terminals already gathered.
    return terminals_read ? matrix : nullptr;
}

// The explicit instantiations are needed because the header only declares the templates: a caller
// that uses the template form links against the copies made here. For YMatrixTag with y_matrix the
// named functions are y_matrix_to_json, y_matrix_from_json, write_y_matrix and read_y_matrix.
#define KELVARA_TERMINAL_MATRIX_RECORDS(Tag, prefix)                                                                 \
    nlohmann::json prefix##_to_json(Store& store, const std::shared_ptr<TerminalMatrix<Tag>>& matrix,                \
                                    ErrorHandler& error) {                                                           \
        return terminal_matrix_to_json<Tag>(store, matrix, error);                                                   \
    }                                                                                                                \
    std::shared_ptr<TerminalMatrix<Tag>> prefix##_from_json(Store& store, const nlohmann::json& value,               \
                                                            ErrorHandler& error) {                                   \
        return terminal_matrix_from_json<Tag>(store, value, error);                                                  \
    }                                                                                                                \
    void write_##prefix(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<TerminalMatrix<Tag>>& matrix,      \
                        ErrorHandler& error) {                                                                       \
        write_terminal_matrix<Tag>(stream, out, matrix, error);                                                      \
    }                                                                                                                \
    std::shared_ptr<TerminalMatrix<Tag>> read_##prefix(KvxStream& stream, ErrorHandler& error) {                     \
        return read_terminal_matrix<Tag>(stream, error);                                                             \
    }                                                                                                                \
    template nlohmann::json terminal_matrix_to_json<Tag>(Store&, const std::shared_ptr<TerminalMatrix<Tag>>&,         \
                                                         ErrorHandler&);                                             \
    template std::shared_ptr<TerminalMatrix<Tag>> terminal_matrix_from_json<Tag>(Store&, const nlohmann::json&,       \
                                                                                 ErrorHandler&);                     \
    template void write_terminal_matrix<Tag>(KvxStream&, ByteBuffer&, const std::shared_ptr<TerminalMatrix<Tag>>&,    \
                                             ErrorHandler&);                                                         \
    template std::shared_ptr<TerminalMatrix<Tag>> read_terminal_matrix<Tag>(KvxStream&, ErrorHandler&);

// The prefixes must match the declarations in the header, since the names are pasted together from
// them.
KELVARA_TERMINAL_MATRIX_RECORDS(YMatrixTag, y_matrix)
KELVARA_TERMINAL_MATRIX_RECORDS(ZMatrixTag, z_matrix)
KELVARA_TERMINAL_MATRIX_RECORDS(MNAMatrixTag, mna_matrix)

#undef KELVARA_TERMINAL_MATRIX_RECORDS

}  // namespace velt
