#pragma once
// Reader of Calibre's ASCII DRC results database: the file becomes the same results data that the
// KLayout DRC dump macro writes.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error_handler.h"
#include "verification/verification_run.h"

namespace velt {

// Reads the database at `path`; `limit` caps the markers kept (0: no cap). On success the result's
// data is replaced; on failure it is left as it was and `error` holds the message.
bool read_calibre_results_database(const std::string& path, uint64_t limit, VerificationResult& result,
                                   ErrorHandler& error);
// The same on a database text already in memory; `path` only names it in messages.
bool read_calibre_results_text(std::string_view text, const std::string& path, uint64_t limit,
                               VerificationResult& result, ErrorHandler& error);

}  // namespace velt
