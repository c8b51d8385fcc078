#pragma once
// The JSON store document: the configuration, every stored object keyed by id, the top-level
// objects and the store's own properties.
#include <filesystem>
#include <iosfwd>
#include <memory>

#include "base/store.h"
#include "core/file_utils.h"

namespace velt {

class StoreDocument : public Store {
  public:
    // Over a stream: read mode parses the document at once; write mode writes it on
    // `write_document` (or at destruction).
    StoreDocument(std::shared_ptr<std::iostream> stream, int mode, ErrorHandler& error);
    // Over a file: mode 1 opens it for output, any other mode for input. The output is written
    // under a temporary name and put in place once the document is written whole.
    StoreDocument(const std::filesystem::path& path, int mode, ErrorHandler& error);
    // Without a stream: saving only gathers the objects that an export would reference.
    explicit StoreDocument(ErrorHandler& error);
    ~StoreDocument() override;

    std::shared_ptr<std::iostream> stream;

    // Writes the document (once) and releases the tables; `result` receives every saved object.
    void write_document(ErrorHandler& error, ObjectMap* result = nullptr);
    // Ends a write without writing the document: the target file keeps what it held.
    void abandon();

  private:
    std::unique_ptr<FileReplacement> replacement_;

    void read_document(ErrorHandler& error);
};

// The configuration object of the JSON store: grid, tolerance, mesh refinement, technology
// identifier and the two dictionaries.
bool config_to_json(nlohmann::json& out, Store& store, ErrorHandler& error);

}  // namespace velt
