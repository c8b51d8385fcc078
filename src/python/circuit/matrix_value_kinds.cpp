// Network matrices as values held by Python objects: inline records in native streams and JSON.
#include "circuit/terminal_matrix_records.h"
#include "python/circuit/s_matrix_type.h"
#include "python/circuit/terminal_matrix_type.h"
#include "python/module/core_value_kinds.h"

namespace kelvara {

namespace {

// The kind of a terminal matrix: its records are the free functions of its tag, not members.
template <class Tag, PyTypeObject* Type, ClassName Name>
CoreValueKind terminal_matrix_kind(int order) {
    using Matrix = velt::TerminalMatrix<Tag>;
    // A null result here is what the callbacks below turn into their own empty value: 0 for a
    // location, JSON null, or an empty string. Being static, this helper and the two after it can
    // be named inside the later lambdas without a capture.
    static auto share = [](PyObject* object) -> std::shared_ptr<Matrix> {
        if (!check_initialized(object)) return nullptr;
        return share_of<Matrix>(object);
    };
    static auto writer = [](velt::KvxStream& s, velt::ByteBuffer& b, const std::shared_ptr<Matrix>& m,
                            velt::ErrorHandler& e) { velt::write_terminal_matrix<Tag>(s, b, m, e); };
    static auto to_json = [](const std::shared_ptr<Matrix>& m, velt::Store& s, velt::ErrorHandler& e) {
        return velt::terminal_matrix_to_json<Tag>(s, m, e);
    };
    CoreValueKind kind{};
    kind.order = order;
    kind.type = Type;
    kind.tag = Tag::type_tag;
    kind.name = Name.text;
    kind.json_reference = false;
    // The record is written by the shared `writer`, since the matrix has no member for it. An
    // object that yields no core writes nothing and gives 0.
    kind.write_kvx = [](velt::KvxStream& stream, PyObject* object, bool is_explicit,
                        velt::ErrorHandler& error) -> uint64_t {
        auto core = share(object);
        return core ? stream.write_object_with(core, is_explicit, writer, error) : 0;
    };
    // A fresh Python object is wrapped around the core that was read. A null core gives null, with
    // the cause left in `error`.
    kind.read_kvx = [](velt::KvxStream& stream, uint64_t location, velt::ErrorHandler& error) -> PyObject* {
        auto core = stream.read_object_with<Matrix>(
            location, true, Name.text,
            [](velt::KvxStream& s, velt::ErrorHandler& e) { return velt::read_terminal_matrix<Tag>(s, e); }, error);
        return core ? wrap(core, Type) : nullptr;
    };
    // Inside this lambda `to_json` is the static helper above, not the field being assigned.
    kind.to_json = [](velt::Store& store, PyObject* object, velt::ErrorHandler& error) {
        auto core = share(object);
        return core ? to_json(core, store, error) : nlohmann::json(nullptr);
    };
    kind.from_json = [](velt::Store& store, const nlohmann::json& value, velt::ErrorHandler& error) -> PyObject* {
        auto core = velt::terminal_matrix_from_json<Tag>(store, value, error);
        return core ? wrap(core, Type) : nullptr;
    };
    // Passes the same `to_json` helper to the store, so a saved matrix and an inline one share one
    // JSON form.
    kind.save = [](velt::Store& store, PyObject* object, bool top, velt::ErrorHandler& error) {
        auto core = share(object);
        return core ? store.save_object_with(core, top, to_json, error) : std::string();
    };
    kind.to_python = [](const std::shared_ptr<velt::BaseType>& core) { return wrap_core(core, Type); };
    return kind;
}

// SMatrix goes through `inline_value_kind` with its tag as an argument. The three kinds after it
// need the template above, because their records are free functions chosen by tag.
CoreValueKindRegistrar register_s_matrix_value(
    inline_value_kind<velt::SMatrix, &s_matrix_type, "SMatrix">(value_order::SMatrix, velt::SMatrixTag));
CoreValueKindRegistrar register_y_matrix_value(
    terminal_matrix_kind<velt::YMatrixTag, &y_matrix_type, "YMatrix">(value_order::YMatrix));
CoreValueKindRegistrar register_z_matrix_value(
    terminal_matrix_kind<velt::ZMatrixTag, &z_matrix_type, "ZMatrix">(value_order::ZMatrix));
CoreValueKindRegistrar register_mna_matrix_value(
    terminal_matrix_kind<velt::MNAMatrixTag, &mna_matrix_type, "MNAMatrix">(value_order::MNAMatrix));

}  // namespace

}  // namespace kelvara
