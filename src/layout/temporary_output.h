#pragma once
// A layout file written under a temporary name next to its target and renamed over the target
// only once it is complete, so that a failed write never leaves a partial file in its place.
#include <memory>
#include <string>

#include "base/error_handler.h"

namespace velt::layout {

class OutputStream;
class FileOutputStream;

class TemporaryFileOutput {
  public:
    // Creates the temporary file exclusively in the target's folder; on failure the reason is
    // reported under "layout file " followed by the target path and `is_open` is false.
    TemporaryFileOutput(const std::string& path, ErrorHandler& error);
    // Removes the temporary file unless it was committed.
    ~TemporaryFileOutput();
    TemporaryFileOutput(const TemporaryFileOutput&) = delete;
    TemporaryFileOutput& operator=(const TemporaryFileOutput&) = delete;

    bool is_open() const;
    OutputStream& stream();
    // Closes the file and renames it over the target; false (and the temporary file removed)
    // when either fails.
    bool commit(ErrorHandler& error);

  private:
    std::string path_;
    std::string temporary_;
    std::unique_ptr<FileOutputStream> stream_;
    bool committed_ = false;
};

}  // namespace velt::layout
