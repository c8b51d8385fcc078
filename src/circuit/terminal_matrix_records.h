#pragma once
// JSON and native records of the Y, Z and MNA matrices: one template over the tag, with the
// named entry points of each tag.
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "circuit/terminal_matrix.h"

namespace velt {

// The JSON object of a matrix: "type", "type_version", "frequencies", "elements", "terminals"
// and "properties".
template <class Tag>
nlohmann::json terminal_matrix_to_json(Store& store, const std::shared_ptr<TerminalMatrix<Tag>>& matrix,
                                       ErrorHandler& error);
// A new matrix, or an empty pointer after "Expected type '<name>', found '<found>'." or after
// refusing an element whose length differs from the number of frequencies. Structural faults
// throw the JSON library's exceptions (the store's loaders report them).
template <class Tag>
std::shared_ptr<TerminalMatrix<Tag>> terminal_matrix_from_json(Store& store, const nlohmann::json& value,
                                                               ErrorHandler& error);
// The native record; a matrix whose element lengths differ from the number of frequencies is
// refused (nothing written, error reported), since the record stores no per-element count.
template <class Tag>
void write_terminal_matrix(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<TerminalMatrix<Tag>>& matrix,
                           ErrorHandler& error);
// A new matrix from the record at the stream's position; counts are checked against the bytes
// left. A repeated element key keeps the later values, a repeated terminal the earlier object.
template <class Tag>
std::shared_ptr<TerminalMatrix<Tag>> read_terminal_matrix(KvxStream& stream, ErrorHandler& error);

// The named entry points of each tag.
nlohmann::json y_matrix_to_json(Store& store, const std::shared_ptr<YMatrix>& matrix, ErrorHandler& error);
nlohmann::json z_matrix_to_json(Store& store, const std::shared_ptr<ZMatrix>& matrix, ErrorHandler& error);
nlohmann::json mna_matrix_to_json(Store& store, const std::shared_ptr<MNAMatrix>& matrix, ErrorHandler& error);
std::shared_ptr<YMatrix> y_matrix_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);
std::shared_ptr<ZMatrix> z_matrix_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);
std::shared_ptr<MNAMatrix> mna_matrix_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);
void write_y_matrix(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<YMatrix>& matrix, ErrorHandler& error);
void write_z_matrix(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<ZMatrix>& matrix, ErrorHandler& error);
void write_mna_matrix(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<MNAMatrix>& matrix,
                      ErrorHandler& error);
std::shared_ptr<YMatrix> read_y_matrix(KvxStream& stream, ErrorHandler& error);
std::shared_ptr<ZMatrix> read_z_matrix(KvxStream& stream, ErrorHandler& error);
std::shared_ptr<MNAMatrix> read_mna_matrix(KvxStream& stream, ErrorHandler& error);

}  // namespace velt
