#pragma once
#include <cstddef>
#include <cstdio>
#include <iosfwd>
#include <memory>
#include <string>

namespace velt {

// fopen of the path's characters with the mode unchanged; null when the file cannot be opened.
FILE* open_file(const std::string& path, const char* mode);

// Creates a new file exclusively next to `target` (for writing, to be renamed over the target
// once complete); its name starts with a dot and a part of the target's name so that it is
// recognisable, and ends with a random suffix. Returns the descriptor and sets `temporary`, or
// returns -1 with errno set.
int create_temporary_file(const std::string& target, std::string& temporary);

// A file written whole or not at all. A regular file (or a new one) is written under a temporary
// name in its folder and renamed over the target by `commit`, so the target keeps what it held
// until the new content is complete; a link is followed and kept. Where the folder takes no new
// file the content is held in memory and written over the target by `commit`; a device or pipe
// is written in place. Anything not committed is removed when the object goes.
class FileReplacement {
  public:
    FileReplacement() = default;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    ~FileReplacement() { discard(); }

    // Opens the stream to write into; false (with the system's reason in `reason`) when the
    // target cannot be written.
    bool open(const std::string& path, std::string& reason);
    // The stream to write into (null before a successful open).
    const std::shared_ptr<std::iostream>& stream() const { return stream_; }
    // Completes the file: flushes, closes and moves it into place. False when any write failed
    // or the file cannot be put in place; the target is then as it was.
    bool commit();
    // Drops what was written; the target is as it was.
    void discard();

  private:
    std::shared_ptr<std::iostream> stream_;
    std::string temporary_;  // the temporary file, empty when none
    std::string target_;     // what the temporary file or the held content replaces
    bool in_memory_ = false;
};

// The bytes an OASIS file starts with, which tell it from a GDSII file.
inline constexpr char oasis_signature[] = "%SEMI-OASIS\r\n";
inline constexpr size_t oasis_signature_size = sizeof oasis_signature - 1;

}  // namespace velt

// True when a layout file is to be treated as OASIS (false: GDSII). By name: the extensions
// ".oas"/".OAS" and ".oasis"/".OASIS" exactly; by content: the 13 OASIS start bytes.
bool layout_format_detection(const std::string& path, bool by_content);
