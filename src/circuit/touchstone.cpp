/*
 * Reads and writes Touchstone network files. On reading, a token scanner feeds SnpReader, which
 * follows option lines, bracketed keywords and plain numbers and fills one flat array, frequency
 * by frequency and row by row; name_snp_ports then spreads that array over elements keyed by port
 * mode names. On writing, SMatrix::write_snp sorts the port modes and supplies one dense row at a
 * time to touchstone_writer. That function writes a temporary file and renames it over the target,
 * except for devices, pipes and the like. Failures go to the ErrorHandler, so callers have to
 * check it before using the results.
 */
#include "circuit/touchstone.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <set>
#include <string_view>
#include <unordered_map>

#include "base/checked_math.h"
#include "base/text_format.h"
#include "circuit/s_matrix.h"
#include "core/file_utils.h"

namespace velt {

namespace {

// Number conversions in the C locale, whatever locale the host process has set.
locale_t c_locale() {
    // Made once, on first use, and kept for the life of the process. In this locale the decimal
    // separator is always a point.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

bool is_separator(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One token with its characters as read (no comment handling).
bool read_raw_token(FILE* file, std::string& token, bool& begins_line) {
    // The token is in lower case and, on success, never empty, which is why callers may look at
    // its first character. `begins_line` tells whether a line end was among the separators passed
    // before it, so the first token of a file does not count unless a line end precedes it.
    token.clear();
    begins_line = false;
    int c = getc_unlocked(file);
    while (c != EOF && is_separator(c)) {
        if (c == '\r' || c == '\n') begins_line = true;
        c = getc_unlocked(file);
    }
    if (c == EOF) return false;
    while (c != EOF && !is_separator(c)) {
        // Only ASCII letters are folded, so keywords and units can be compared in lower case;
        // error messages show the folded text too.
        token.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
        c = getc_unlocked(file);
    }
    // The separator goes back to the stream: if it is a line end, the next call must see it to set
    // `begins_line`.
    if (c != EOF) ungetc(c, file);
    return true;
}

std::string quoted(const std::string& name) { return "'" + name + "'"; }

// Declared counts beyond this are refused: a file that holds n values or frequencies is at least
// n bytes long, and small files may still declare up to 2^16 without holding them.
uint64_t count_limit(FILE* file) {
    // The read position is put back after the size is taken. A stream that cannot seek, such as a
    // pipe, keeps size 0 and gets the floor of 65536.
    uint64_t size = 0;
    long start = std::ftell(file);
    if (start >= 0 && std::fseek(file, 0, SEEK_END) == 0) {
        long end = std::ftell(file);
        if (end > 0) size = static_cast<uint64_t>(end);
        std::fseek(file, start, SEEK_SET);
    }
    return std::max<uint64_t>(size, uint64_t(1) << 16);
}

// Parser for one file, used once: run() first, then port_references(). The members tok_, line_ and
// have_ describe the current token, which is read but not yet used. Each handler starts on that
// token and leaves the first one it did not consume, and this is how control passes between the
// main loop, the keywords and the data. Results go straight into the caller's vectors and port
// count, held by reference, so these must outlive the reader.
class SnpReader {
  public:
    SnpReader(FILE* file, const std::string& name, std::vector<std::complex<double>>& values,
              std::vector<double>& frequencies, uint64_t& ports, ErrorHandler& error)
        : file_(file), name_(name), values_(values), frequencies_(frequencies), n_(ports), error_(error),
          limit_(count_limit(file)) {}

    // The reference impedance of each port once the file is read: the [Reference] values, else
    // the option line's R for every port, else 50 ohm.
    std::vector<double> port_references() const {
        // Values of [Reference] win over the option line, whatever their order in the file.
        if (!references_.empty()) return references_;
        double value = 50.0;
        ErrorHandler quiet;
        // The local handler keeps a bad R value from failing the whole read. The reset is needed
        // because the conversion stores what it managed to read: "75x" fails but leaves 75 behind.
        if (!option_reference_.empty() && !parse_snp_real(option_reference_, value, quiet)) value = 50.0;
        return std::vector<double>(static_cast<size_t>(n_), value);
    }

    // Dispatches on the current token until none is left. The order of the tests matters: section
    // starts come first, then numbers outside a section are refused if a keyword has been seen,
    // and only what remains can be data without keywords.
    void run() {
        if (!next()) {
            // Nothing to read: an empty file, or one that cannot be read (a directory).
            if (std::ferror(file_))
                error_.error("Error reading " + quoted(name_) + ".");
            else
                error_.error("No network data in file " + quoted(name_) + ".");
            return;
        }
        line_ = true;  // the first token of the file begins a line
        while (have_) {
            if (tok_ == "#" && line_) {
                if (!option_line()) return;
            } else if (line_ && tok_[0] == '[') {
                if (!keyword()) return;
            } else if (keyword_mode_) {
                error_.error("Unexpected value in " + quoted(name_) + ": " + tok_ + " at position " +
                             std::to_string(position()) + " bytes.");
                return;
            } else if (network_seen_) {
                error_.error("File " + quoted(name_) + " has multiple network data keywords.");
                return;
            } else {
                if (!network_data(false)) return;
            }
        }
        // Plain data may simply stop at the end of the file, but once a keyword has put the reader
        // in keyword mode, [End] is required.
        if (!ended_) {
            if (std::ferror(file_))
                error_.error("Error reading " + quoted(name_) + ".");
            else if (keyword_mode_)
                error_.error("Unexpected end of file " + quoted(name_) + " reached while reading.");
        }
        // Skipped after an earlier error, so that the first cause is not followed by a second
        // message.
        if (!error_.failed() && frequencies_.empty()) error_.error("No network data in file " + quoted(name_) + ".");
        reference_warning();
    }

  private:
    // How each pair of numbers is to be read: decibels and angle, magnitude and angle, or real and
    // imaginary part. finish() does the conversion.
    enum class Format { DB, MA, RI };
    // Which part of each block the file lists; for a triangle, expand() fills in the mirrored
    // half.
    enum class Matrix { Full, Upper, Lower };

    FILE* file_;
    const std::string& name_;
    std::vector<std::complex<double>>& values_;
    std::vector<double>& frequencies_;
    uint64_t& n_;
    ErrorHandler& error_;
    uint64_t limit_;

    // Frequencies are multiplied by this to give hertz. The starting values here and below, GHz
    // and magnitude with angle, hold when the file has no option line.
    double unit_ = 1e9;
    Format format_ = Format::MA;
    Matrix matrix_ = Matrix::Full;
    // Two-port files list S21 before S12 unless they declare the order 12_21, so the exchange is
    // on from the start.
    bool swap_two_port_ = true;
    // Zero stands for not declared, which turns off the comparison in finish().
    uint64_t declared_frequencies_ = 0;
    std::vector<double> references_;
    // Kept as text and converted only after reading, when it is known whether [Reference] replaces
    // it.
    std::string option_reference_;
    // Set by the first keyword other than [End] and never cleared.
    bool keyword_mode_ = false;
    bool option_seen_ = false;
    bool network_seen_ = false;
    bool ended_ = false;  // by [End]
    // Keywords met so far, in their joined lower-case form, to notice repeats.
    std::set<std::string> seen_;

    // At the end of the file the token is empty, so have_ must be tested before its first
    // character is looked at.
    std::string tok_;
    bool line_ = false;
    bool have_ = false;

    bool next() {
        have_ = read_snp_token(file_, tok_, line_);
        return have_;
    }
    // Offset just past the current token, for messages; 0 when the stream cannot tell.
    uint64_t position() {
        long p = std::ftell(file_);
        return p < 0 ? 0 : static_cast<uint64_t>(p);
    }
    bool real(double& value) { return parse_snp_real(tok_, value, error_); }
    bool at_section_start() const { return have_ && line_ && (tok_[0] == '[' || tok_ == "#"); }

    // Passes over tokens, the current one first, up to a line that starts with '[' or "#".
    void skip() {
        while (have_ && !at_section_start()) next();
    }

    // Returns false when reading ends (an error).
    bool option_line() {
        // The first option line counts; a later one is read past up to the token that begins the
        // next line.
        if (option_seen_) {
            while (next() && !line_) {
            }
            return true;
        }
        option_seen_ = true;
        bool more = next();
        while (more && !line_) {
            const std::string& word = tok_;
            // strchr would also find a NUL byte (the string's terminator), which is an ordinary token
            // character here.
            if (word.size() == 1 && word[0] != '\0' && std::strchr("ghsyz", word[0])) {
                // Y, Z, G and H data end the read, because their numbers would otherwise be stored
                // as S parameters.
                if (word != "s") {
                    error_.error("Currently, only S parameters are supported in snp files.");
                    return false;
                }
            } else if (word == "db") {
                format_ = Format::DB;
            } else if (word == "ma") {
                format_ = Format::MA;
            } else if (word == "ri") {
                format_ = Format::RI;
            } else if (word == "hz" || word == "khz" || word == "mhz" || word == "ghz" || word == "thz" ||
                       word == "phz") {
                static const char* const units[] = {"hz", "khz", "mhz", "ghz", "thz", "phz"};
                // The index gives the power of ten: "mhz" is entry 2, so the factor is 10^6.
                for (int i = 0; i < 6; ++i)
                    if (word == units[i]) unit_ = std::pow(10.0, 3 * i);
            } else if (word == "r") {
                // R takes the next token as its value. If that token begins a new line it belongs
                // to the main loop, so the loop is left without consuming it.
                more = next();
                if (!more || line_) {
                    error_.warning("Malformed option line in " + quoted(name_) + ": missing reference resistance.");
                    break;
                }
                option_reference_ = tok_;
            } else {
                // Unknown words cost a warning only, and the rest of the line is still read.
                error_.warning("Malformed option line in " + quoted(name_) + ": " + quoted(word) +
                               " is not a recognized value.");
            }
            more = next();
        }
        return true;
    }

    void repeat_warning(const std::string& keyword, const char* what) {
        // insert() reports false when the keyword was already in the set, so the first use passes
        // silently.
        if (!seen_.insert(keyword).second)
            error_.warning("File " + quoted(name_) + " has multiple " + what + " keywords.");
    }

    // Warns that the named content of the file is read past without being used.
    void unsupported_warning(const char* content) {
        error_.warning(content + (" from file " + quoted(name_)) + " not currently supported.");
    }

    // A keyword whose data is read past: warned about when repeated, and as unsupported when
    // `content` is given.
    void skip_keyword(const std::string& keyword, const char* what, const char* content = nullptr) {
        repeat_warning(keyword, what);
        if (content) unsupported_warning(content);
        skip();
    }

    // A declared count, refused when no file could hold it (N² values for N ports).
    bool count(uint64_t& value, const char* what, bool squared) {
        // For a small file the limit is 65536, so 256 ports are accepted (256² = 65536) and 257
        // are refused (66049).
        if (!parse_snp_unsigned(tok_, value, error_)) return false;
        if (squared ? value > (uint64_t(1) << 32) || value * value > limit_ : value > limit_) {
            error_.error("Invalid number of " + std::string(what) + " in file " + quoted(name_) + ": " + tok_ + ".");
            return false;
        }
        return true;
    }

    // On entry the current token starts with '['. Returns false when reading must stop; otherwise
    // the current token is the first one that does not belong to this keyword.
    bool keyword() {
        std::string keyword = tok_;
        // Keywords may contain spaces and so arrive as several tokens. They are joined without the
        // spaces: "[Number", "of" and "Ports]" become "[numberofports]", the spelling compared
        // below.
        while (keyword.back() != ']') {
            if (!next()) {
                error_.error("Keyword missing closing bracket in " + quoted(name_) + ": " + keyword);
                return false;
            }
            keyword += tok_;
        }
        bool more = next();
        // Clearing have_ ends the main loop, so whatever follows is ignored. This is the one
        // keyword that may be the last token of a file.
        if (keyword == "[end]") {
            if (more) error_.warning("Contents after [end] keyword ignored in " + quoted(name_) + ".");
            ended_ = true;
            have_ = false;
            return true;
        }
        if (!more) {
            error_.error("Expected value after keyword " + keyword + " in file " + quoted(name_) + ".");
            return false;
        }
        keyword_mode_ = true;
        if (keyword == "[version]") {
            repeat_warning(keyword, "version");
            if (tok_ != "2.0")
                error_.warning("File " + quoted(name_) + " has unexpected version " + tok_ + ". Assuming version 2.0.");
            next();
        } else if (keyword == "[numberofports]") {
            repeat_warning(keyword, "number of ports");
            // The values already read came in blocks of the earlier N²; a new N would not fit them.
            if (network_seen_) {
                error_.error("Number of ports given after the network data in file " + quoted(name_) + ".");
                return false;
            }
            if (!count(n_, "ports", true)) return false;
            next();
        } else if (keyword == "[two-portdataorder]") {
            repeat_warning(keyword, "two-port data order");
            // Needs the port count, so [Number of Ports] has to come first; otherwise the setting
            // is ignored with a warning.
            if (n_ != 2)
                error_.warning("Invalid two-port order setting for " + std::to_string(n_) + " ports in file '" + name_ +
                               ".'");
            else if (tok_ == "12_21")
                swap_two_port_ = false;
            else if (tok_ != "21_12")
                error_.warning("Invalid two-port order setting in file " + quoted(name_) + ": " + tok_);
            next();
        } else if (keyword == "[numberoffrequencies]") {
            repeat_warning(keyword, "number of frequencies");
            // A declared count does not limit the data: it sizes the reserve and is compared with
            // what was found at the end.
            if (!count(declared_frequencies_, "frequencies", false)) return false;
            next();
        } else if (keyword == "[numberofnoisefrequencies]") {
            skip_keyword(keyword, "number of noise frequencies", "Number of noise frequencies");
        } else if (keyword == "[reference]") {
            repeat_warning(keyword, "reference");
            return reference();
        } else if (keyword == "[matrixformat]") {
            repeat_warning(keyword, "matrix format");
            if (tok_ == "lower")
                matrix_ = Matrix::Lower;
            else if (tok_ == "upper")
                matrix_ = Matrix::Upper;
            else if (tok_ != "full")
                error_.warning("Invalid matrix format in file " + quoted(name_) + ": " + tok_ +
                               " (expected full, upper, or lower).");
            next();
        } else if (keyword == "[networkdata]") {
            // A second block would append its values to those already converted by finish().
            if (network_seen_) {
                error_.error("File " + quoted(name_) + " has multiple network data keywords.");
                return false;
            }
            return network_data(true);
        } else if (keyword == "[mixed-modeorder]") {
            skip_keyword(keyword, "mixed-mode order", "Mixed-mode order");
        } else if (keyword == "[noisedata]") {
            skip_keyword(keyword, "noise data", "Noise data");
        } else if (keyword == "[begininformation]") {
            skip_keyword(keyword, "begin information");
        } else if (keyword == "[endinformation]") {
            skip_keyword(keyword, "end information");
        } else {
            error_.warning("Unrecognized keyword " + keyword + " in file " + quoted(name_) +
                           ": skipping to next keyword.");
            // Passes over the content as well, since its numbers would otherwise be taken for
            // unexpected values by the main loop.
            skip();
        }
        return true;
    }

    bool reference() {
        // A repeated [Reference] replaces the earlier values. The list may run over several lines
        // and ends at the next section.
        references_.clear();
        while (have_ && !at_section_start()) {
            double value = 0.0;
            // Written as a negated comparison so that not-a-number is refused together with zero
            // and negative values.
            if (!real(value) || !(value > 0)) {
                error_.error("Invalid reference value in file " + quoted(name_) + ": " + tok_);
                return false;
            }
            references_.push_back(value);
            next();
        }
        // Compared when the port count is already known at this point.
        if (n_ != 0 && references_.size() != n_) {
            error_.error("Invalid number of reference values in file " + quoted(name_) + ": expected " +
                         std::to_string(n_) + ", but found " + std::to_string(references_.size()) + ".");
            return false;
        }
        return true;
    }

    // The values are kept as read (no renormalisation), so a reference other than 50 Ω is worth
    // telling: the user may have to renormalise.
    void reference_warning() {
        // Runs after the whole file is read, because the option line and [Reference] may come in
        // either order.
        if (error_.failed() || frequencies_.empty()) return;
        std::vector<double> references = references_;
        if (references.empty() && !option_reference_.empty()) {
            double value = 0.0;
            ErrorHandler quiet;
            if (parse_snp_real(option_reference_, value, quiet)) references.push_back(value);
        }
        std::string text;
        bool other = false;
        // One value other than 50 is enough for the warning, but the text lists them all, for
        // example "50, 75".
        for (double r : references) {
            other = other || r != 50.0;
            text += (text.empty() ? "" : ", ") + format_g(r);
        }
        if (other)
            error_.warning("File " + quoted(name_) + " has reference impedance " + text +
                           " ohm: values are read as given, not renormalised to 50 ohm.");
    }

    // False, after reporting, for a frequency that is negative or not finite.
    bool valid_frequency(double f) {
        // The number conversion accepts words such as "inf" and "nan", so finiteness has to be
        // tested here.
        if (std::isfinite(f) && f >= 0) return true;
        error_.error("Invalid frequency " + format_g(f) + " Hz in file " + quoted(name_) + " at position " +
                     std::to_string(position()) + " bytes.");
        return false;
    }

    // Version-1 data of other than 2 ports hold no noise data: a frequency that does not
    // increase is an error there, never the start of noise data.
    bool noise_data_allowed(double f) {
        if (n_ == 2) return true;
        error_.error("Frequencies must increase in file " + quoted(name_) + ": " + format_g(f) +
                     " Hz at position " + std::to_string(position()) + " bytes.");
        return false;
    }

    // Returns false when reading ends.
    bool network_data(bool keyword_data) {
        network_seen_ = true;
        // Pairs per frequency: for 3 ports, 9 in a full matrix and 6 in a triangle. Without
        // keywords the port count is still 0 at this point, and first_block replaces `k`.
        uint64_t k = matrix_ == Matrix::Full ? n_ * n_ : n_ * (n_ + 1) / 2;
        if (keyword_data) {
            if (n_ == 0) {
                error_.error("Missing number of ports in file " + quoted(name_) + ".");
                return false;
            }
            // Declared counts only reserve, and never more than the file can hold.
            uint64_t reserve = std::min(declared_frequencies_, limit_ / std::max<uint64_t>(1, 4 * n_ * n_));
            // A pair takes at least four bytes of text, two digits and two separators. With a
            // limit of 65536 and 2 ports, 65536 / 16 = 4096 frequencies are reserved at most; more
            // are still read, the vectors just grow.
            frequencies_.reserve(reserve);
            values_.reserve(reserve * n_ * n_);
        } else {
            switch (first_block(k)) {
                case Block::Failed: return false;
                // The noise data has already been passed over, so the frequency loop must not run;
                // the values still need their conversion.
                case Block::Ended: finish(); return true;
                case Block::More: break;
            }
        }
        if (!frequency_loop(keyword_data, k)) return false;
        finish();
        return true;
    }

    // Reads tokens up to the next line start into `out`; false after a failed conversion.
    bool rest_of_line(std::vector<double>& out) {
        // Stops on the first token of the next line without using it, or at the end of the file.
        while (next() && !line_) {
            double value;
            if (!real(value)) return false;
            out.push_back(value);
        }
        return true;
    }

    enum class Block { Failed, More, Ended };

    // Version 1: the first frequency block fixes N. Leaves the current token where the frequency
    // loop goes on (More), or, after noise data, where the main loop goes on (Ended).
    Block first_block(uint64_t& k) {
        // The port count is found by parity. Values come in pairs, so a continuation line holds an
        // even count of numbers, while a line that opens a frequency holds one more. With 3 ports
        // split over lines, the first line has 7 numbers, the next two have 6 each, and the
        // following line of 7 starts the second frequency: 18 values, 9 pairs, N = 3.
        double first;
        if (!real(first)) return Block::Failed;
        if (!valid_frequency(first * unit_)) return Block::Failed;
        frequencies_.push_back(first * unit_);
        std::vector<double> a;
        if (!rest_of_line(a)) return Block::Failed;
        if (a.size() % 2 != 0) {
            error_.error("Invalid network data format in file " + quoted(name_) + ".");
            return Block::Failed;
        }
        std::vector<double> b;
        bool second = false;
        while (have_) {
            b.clear();
            double value;
            if (!real(value)) return Block::Failed;
            b.push_back(value);
            if (!rest_of_line(b)) return Block::Failed;
            // An odd line belongs to the next frequency. Its numbers are already consumed, so they
            // stay in `b` and are used further down.
            if (b.size() % 2 != 0) {
                second = true;
                break;
            }
            a.insert(a.end(), b.begin(), b.end());
        }
        const uint64_t m = a.size() / 2;
        // Adding 0.1 before truncating guards against a root that comes out just below a whole
        // number. For 9 pairs this gives 3, and 3² matches; for 8 it gives 2, and 4 does not
        // match, so the file is refused.
        n_ = static_cast<uint64_t>(std::sqrt(static_cast<double>(m)) + 0.1);
        if (n_ * n_ != m) {
            error_.error("Invalid matrix size in file " + quoted(name_) + ": " + std::to_string(m) +
                         " is not a perfect square.");
            return Block::Failed;
        }
        k = m;
        for (uint64_t i = 0; i < m; ++i) values_.emplace_back(a[2 * i], a[2 * i + 1]);
        if (!second) return Block::More;
        const double f = b[0] * unit_;
        if (!valid_frequency(f)) return Block::Failed;
        // In a two-port file a frequency that does not increase marks the start of the noise data,
        // which is read past.
        if (!(f > frequencies_.back())) {
            if (!noise_data_allowed(f)) return Block::Failed;
            unsupported_warning("Noise data");
            skip();
            return Block::Ended;
        }
        frequencies_.push_back(f);
        // The first line of the second block is in hand without its frequency; the loop fetches
        // the rest by count, from as many lines as it takes. For 3 ports, 6 numbers are here and
        // 12 follow.
        std::vector<double> numbers(b.begin() + 1, b.end());
        while (numbers.size() < 2 * k) {
            if (!have_) {
                error_.error("Invalid network data format in file " + quoted(name_) + ".");
                return Block::Failed;
            }
            double value;
            if (!real(value)) return Block::Failed;
            numbers.push_back(value);
            next();
        }
        for (uint64_t i = 0; i < k; ++i) values_.emplace_back(numbers[2 * i], numbers[2 * i + 1]);
        return Block::More;
    }

    // Each pass starts on a frequency token and ends on the token after its block. Returns true at
    // the end of the data, at a section start or where the frequencies stop increasing.
    bool frequency_loop(bool keyword_data, uint64_t k) {
        while (have_) {
            if (at_section_start()) return true;
            // The block was read by count, so a token still on the same line means that the line
            // holds more values than the matrix has.
            if (!line_) {
                error_.warning("Invalid network data format in file " + quoted(name_) +
                               " detected. Loaded data might be incorrect.");
                error_.error("Invalid network data format in file " + quoted(name_) + ".");
                return false;
            }
            double f;
            if (!real(f)) return false;
            f *= unit_;
            if (!valid_frequency(f)) return false;
            if (!frequencies_.empty() && !(f > frequencies_.back())) {
                // With keywords, a frequency that does not increase ends the data with a warning,
                // and the blocks read so far are kept. Without them it is the start of noise data
                // for two ports and an error for any other number.
                if (!keyword_data && !noise_data_allowed(f)) return false;
                if (keyword_data)
                    error_.warning("Invalid network data format in file " + quoted(name_) +
                                   " detected. Parsing stopped at frequency << " + format_g(f) +
                                   " Hz (file position " + std::to_string(position()) + " bytes).");
                else
                    unsupported_warning("Noise data");
                skip();
                return true;
            }
            frequencies_.push_back(f);
            // Marks where this block begins, so that a triangle can be replaced by its full matrix
            // in place.
            const size_t start = values_.size();
            for (uint64_t i = 0; i < k; ++i) {
                double pair[2];
                for (double& part : pair) {
                    // Line ends are not looked at inside a block, so a matrix may be wrapped over
                    // lines in any way.
                    if (!next()) {
                        error_.error("Unexpected end of file " + quoted(name_) + ".");
                        return false;
                    }
                    if (!real(part)) return false;
                }
                values_.emplace_back(pair[0], pair[1]);
            }
            if (matrix_ != Matrix::Full) expand(start);
            next();
        }
        return true;
    }

    // Turns the K pairs of a triangle (from `start`) into the full symmetric N × N block.
    void expand(size_t start) {
        const uint64_t n = n_;
        // A separate block is needed because the full matrix would overwrite triangle values not
        // yet read. In a lower triangle of 3 ports the values v0 to v5 fill rows of one, two and
        // three entries, so v3 goes to (2, 0) and, mirrored, to (0, 2).
        std::vector<std::complex<double>> block(n * n);
        size_t index = start;
        for (uint64_t r = 0; r < n; ++r) {
            const uint64_t from = matrix_ == Matrix::Upper ? r : 0;
            const uint64_t to = matrix_ == Matrix::Upper ? n : r + 1;
            for (uint64_t c = from; c < to; ++c) {
                block[r * n + c] = values_[index++];
                block[c * n + r] = block[r * n + c];
            }
        }
        values_.resize(start);
        values_.insert(values_.end(), block.begin(), block.end());
    }

    // Runs once per file, after the last block: a second pass would convert values that are
    // already real and imaginary parts.
    void finish() {
        if (declared_frequencies_ != 0 && declared_frequencies_ != frequencies_.size())
            error_.warning("Expected " + std::to_string(declared_frequencies_) + " frequencies in file " +
                           quoted(name_) + ", but " + std::to_string(frequencies_.size()) + " found.");
        constexpr double degree = 3.141592653589793 / 180.0;
        for (auto& v : values_) {
            const double x = v.real(), y = v.imag();
            if (format_ == Format::RI) continue;
            // Decibels are 20 times the decimal logarithm of the magnitude: -20 at an angle of 90
            // degrees becomes magnitude 0.1, thus about (0, 0.1).
            const double m = format_ == Format::MA ? x : std::pow(10.0, x / 20.0);
            v = {m * std::cos(y * degree), m * std::sin(y * degree)};
        }
        // Each block of four arrives as S11, S21, S12, S22; exchanging the middle two gives the
        // row order used everywhere else.
        if (n_ == 2 && swap_two_port_)
            for (size_t i = 0; i + 3 < values_.size(); i += 4) std::swap(values_[i + 1], values_[i + 2]);
    }
};

}  // namespace

bool read_snp_token(FILE* file, std::string& token, bool& begins_line) {
    if (!read_raw_token(file, token, begins_line)) return false;
    // A comment hides the rest of its line: the token that begins the next line comes instead
    // (which may open a comment of its own). Iterative, so that a line of many '!' tokens cannot
    // nest calls.
    while (token[0] == '!') {
        bool line = false;
        do {
            if (!read_raw_token(file, token, line)) return false;
        } while (!line);
        // The flag from the first call belonged to the comment token. The token returned now was
        // found by its line start, so the flag has to be true.
        begins_line = true;
    }
    return true;
}

bool parse_snp_unsigned(const std::string& token, uint64_t& value, ErrorHandler& error) {
    char* end = nullptr;
    value = strtoul_l(token.c_str(), &end, 10, c_locale());
    // The whole token must have been converted: "12x" stops at the x and is refused.
    if (token.empty() || end != token.c_str() + token.size()) {
        error.error("Invalid unsigned integer value in file: " + token);
        return false;
    }
    return true;
}

bool parse_snp_real(const std::string& token, double& value, ErrorHandler& error) {
    char* end = nullptr;
    // `value` is overwritten even when the conversion fails, so callers must not count on a
    // default they put there.
    value = strtod_l(token.c_str(), &end, c_locale());
    if (token.empty() || end != token.c_str() + token.size()) {
        error.error("Invalid floating point value in file: " + token);
        return false;
    }
    return true;
}

void read_snp(FILE* file, const std::string& filename, std::vector<std::complex<double>>& values,
              std::vector<double>& frequencies, uint64_t& ports, ErrorHandler& error,
              std::vector<double>* references) {
    // Cleared before anything is read, so results of an earlier file cannot mix in. After an error
    // they may hold the part read so far.
    values.clear();
    frequencies.clear();
    ports = 0;
    SnpReader reader(file, filename, values, frequencies, ports, error);
    reader.run();
    // Must follow run(), which sets the port count and gathers the references.
    if (references) *references = reader.port_references();
}

void load_snp(const std::string& filename, std::vector<std::complex<double>>& values,
              std::vector<double>& frequencies, uint64_t& ports, ErrorHandler& error,
              std::vector<double>* references) {
    FILE* file = open_file(filename, "r");
    if (!file) {
        error.error("Unable to open file '" + filename + "' for reading.");
        return;
    }
    // Closes the file on every way out, including an exception thrown while the vectors grow.
    struct Closer {
        FILE* file;
        ~Closer() { std::fclose(file); }
    } closer{file};
    read_snp(file, filename, values, frequencies, ports, error, references);
}

// Names the rows and columns of the flat array and stores each matrix entry as one element over
// all frequencies. An empty list is filled with P0, P1 and so on, one mode each, and the caller
// sees the result. If the modes in the list do not add up to the port count, an error is reported
// and the matrix is left alone.
void name_snp_ports(SMatrix& matrix, const std::vector<std::complex<double>>& values, uint64_t ports,
                    const std::string& filename, SnpPortList& port_list, ErrorHandler& error,
                    const std::vector<double>& references) {
    if (port_list.empty()) {
        if (ports == 0) return;
        for (uint64_t i = 0; i < ports; ++i) port_list.emplace_back("P" + std::to_string(i), 1);
    }
    // The sum saturates: counts that wrap around could otherwise add up to N.
    uint64_t total = 0;
    for (const auto& entry : port_list) total = saturating_sum(total, entry.second);
    if (total != ports) {
        error.error("Number of port modes does not match the number in file '" + filename + "': expected " +
                    std::to_string(ports) + " port modes.");
        return;
    }
    std::vector<std::string> names;
    names.reserve(ports);
    for (const auto& [name, modes] : port_list) {
        // The list order is the column order of the file: ("in", 2) and ("out", 1) give in@0, in@1
        // and out@0 for columns 0 to 2.
        for (uint64_t m = 0; m < modes; ++m) names.push_back(name + "@" + std::to_string(m));
        matrix.ports.emplace(name, nullptr);
    }
    const size_t frequencies = matrix.frequencies.size();
    const uint64_t block = ports * ports;
    for (uint64_t r = 0; r < ports; ++r) {
        for (uint64_t c = 0; c < ports; ++c) {
            ElementValues element(frequencies);
            for (size_t k = 0; k < frequencies; ++k) {
                // Layout of the reader: frequency, then row, then column. With 2 ports, k = 1, r =
                // 1 and c = 0 give 4 + 2 + 0 = 6.
                const uint64_t index = k * block + r * ports + c;
                if (index < values.size()) element[k] = values[index];
            }
            // The key is (column, row), so S21, at row 1 and column 0, is stored under ("P0@0",
            // "P1@0"). write_snp undoes the same exchange.
            matrix.elements[ElementKey(names[c], names[r])] = std::move(element);
        }
    }
    // The values are kept as read, so the matrix keeps the impedances they refer to (50 ohm,
    // the default, is not recorded).
    for (uint64_t i = 0; i < ports && i < references.size(); ++i)
        if (references[i] != 50.0) matrix.reference_impedances[names[i]] = references[i];
}

std::shared_ptr<SMatrix> load_snp_with_ports(const std::string& filename, SnpPortList& port_list,
                                             ErrorHandler& error) {
    auto matrix = std::make_shared<SMatrix>();
    std::vector<std::complex<double>> values;
    std::vector<double> references;
    uint64_t ports = 0;
    // Frequencies go directly into the matrix, because name_snp_ports takes the length of each
    // element from there.
    load_snp(filename, values, matrix->frequencies, ports, error, &references);
    // The pointer is not empty after a failure either, so the error handler is what tells whether
    // the matrix can be used.
    if (error.failed()) return matrix;
    name_snp_ports(*matrix, values, ports, filename, port_list, error, references);
    return matrix;
}

namespace {

// 16 significant digits, or 17 where 16 would not read back as the same value: what is written
// reads back exactly.
void append_number(std::string& out, double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 16);
    // Not-a-number would never compare equal to itself, so only finite values take the check. For
    // 0.1 + 0.2 the 16 digits come out as "0.3", which reads back as another value, and 17 digits
    // give 0.30000000000000004.
    if (std::isfinite(value)) {
        double back = 0.0;
        std::from_chars(buffer, result.ptr, back);
        if (back != value)
            result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 17);
    }
    out.append(buffer, result.ptr);
}

}  // namespace

void touchstone_writer(const std::string& filename, const std::vector<std::complex<double>>& values,
                       const std::vector<double>& frequencies, uint64_t ports, ErrorHandler& error,
                       const std::vector<double>& references) {
    const uint64_t f = frequencies.size();
    // Computed in 128 bits because a 64-bit product can wrap: 2^32 ports squared would become 0
    // and match an empty array.
    unsigned __int128 expected = static_cast<unsigned __int128>(ports) * ports * f;
    if (expected != values.size()) {
        error.error("S matrix size (" + std::to_string(values.size()) + ") does not match expected size (" +
                    std::to_string(f) + " * " + std::to_string(ports) + " * " + std::to_string(ports) + ").");
        return;
    }
    auto fill_row = [&](uint64_t k, uint64_t r, std::complex<double>* row) {
        // Start of row r at frequency k: with 2 ports, k = 1 and r = 1 give (2 + 1) * 2 = 6.
        std::copy_n(values.data() + (k * ports + r) * ports, ports, row);
    };
    touchstone_writer(filename, fill_row, frequencies, ports, error, references);
}

void touchstone_writer(const std::string& filename, const TouchstoneRowSource& fill_row,
                       const std::vector<double>& frequencies, uint64_t ports, ErrorHandler& error,
                       const std::vector<double>& references) {
    const uint64_t f = frequencies.size();
    // Ascending frequency; not-a-number values go last.
    std::vector<size_t> order(f);
    // Indices are sorted, not the frequencies themselves, so `fill_row` is always asked with the
    // caller's own frequency index.
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const double x = frequencies[a], y = frequencies[b];
        // std::sort needs a consistent order, and plain comparisons with not-a-number would not
        // give one.
        if (std::isnan(x)) return false;
        if (std::isnan(y)) return true;
        return x < y;
    });

    // Replacing the file must keep what an in-place write would keep: a symbolic link still
    // points to the data, and an existing file keeps its permissions.
    std::string target = filename;
    struct stat status {};
    // lstat looks at the link itself, where stat would follow it. realpath allocates its result,
    // hence the free.
    if (::lstat(filename.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        if (char* resolved = ::realpath(filename.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
    }
    const bool found = ::stat(target.c_str(), &status) == 0;
    // A folder cannot be opened for writing; the rename would only fail after the whole write.
    if (found && S_ISDIR(status.st_mode)) {
        error.error("Unable to open file '" + filename + "' for writing.");
        return;
    }
    const bool existing = found && S_ISREG(status.st_mode);
    // A device, pipe or socket would be replaced by the renamed file: it is written in place.
    const bool in_place = found && !existing;
    std::string temporary;
    FILE* file = nullptr;
    if (in_place) {
        file = open_file(target, "w");
    } else {
        const int fd = create_temporary_file(target, temporary);
        // The temporary file takes over the mode bits of the file it will replace, before any data
        // is written.
        if (fd >= 0 && existing) ::fchmod(fd, status.st_mode & 07777);
        file = fd < 0 ? nullptr : ::fdopen(fd, "w");
        // When fdopen fails, nothing owns the descriptor yet, so it is closed and the temporary
        // file removed by hand.
        if (!file && fd >= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
        }
    }
    if (!file) {
        error.error("Unable to open file '" + filename + "' for writing.");
        return;
    }
    // One reference for every port goes on the option line; different ones in [Reference].
    bool uniform = true;
    // An empty list stays uniform, and then neither form of reference is written.
    for (double r : references) uniform = uniform && r == references.front();
    std::string text = "[Version] 2.0\n# Hz S RI";
    // 50 ohm is what a reader assumes without an R entry, so it is left out.
    if (!references.empty() && uniform && references.front() != 50.0) {
        text += " R ";
        append_number(text, references.front());
    }
    text += "\n[Number of Ports] " + std::to_string(ports);
    // Rows are written in plain row order, and this line keeps a reader from exchanging S12 and
    // S21. It has to follow the port count, which the reader checks when it meets this keyword.
    if (ports == 2) text += "\n[Two-Port Data Order] 12_21";
    text += "\n[Number of Frequencies] " + std::to_string(f);
    if (!uniform) {
        text += "\n[Reference]";
        for (double r : references) {
            text += ' ';
            append_number(text, r);
        }
    }
    text += "\n[Network Data]";
    bool written = true;
    auto flush = [&] {
        // After the first failure nothing more is written, but the buffer is still emptied, so it
        // does not go on growing.
        written = written && std::fwrite(text.data(), 1, text.size(), file) == text.size();
        text.clear();
    };
    std::vector<std::complex<double>> row(ports);
    for (size_t k : order) {
        text += '\n';
        append_number(text, frequencies[k]);
        // No further rows are requested once a write has failed.
        for (uint64_t r = 0; r < ports && written; ++r) {
            fill_row(k, r, row.data());
            for (const std::complex<double>& v : row) {
                text += ' ';
                append_number(text, v.real());
                text += ' ';
                append_number(text, v.imag());
                // Keeps the buffer near 64 KiB, however large the matrix is.
                if (text.size() > (1 << 16)) flush();
            }
        }
    }
    text += "\n[End]\n";
    flush();
    // fclose stands on the left so that it runs even after a failed write. It also sends out the
    // last buffered data, so a full disk may first show here.
    written = std::fclose(file) == 0 && written;
    // A failed write is reported like a failed close, and the target keeps what it held.
    if (!written || (!in_place && std::rename(temporary.c_str(), target.c_str()) != 0)) {
        // An in-place write has no temporary file to remove.
        if (!in_place) ::unlink(temporary.c_str());
        error.error("Error closing '" + filename + "'.");
    }
}

namespace {

// Names in natural order: runs of digits compare as numbers ("P2" before "P10"), everything else
// byte by byte; names equal that way (leading zeros) fall back to their bytes.
bool natural_less(std::string_view a, std::string_view b) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            // Digit runs are compared as text, without conversion, so their length cannot cause an
            // overflow. With leading zeros gone, the longer run is the larger number, and runs of
            // equal length compare byte by byte: "2" is shorter than "10", so "P2" comes first.
            size_t ei = i, ej = j;
            while (ei < a.size() && digit(a[ei])) ++ei;
            while (ej < b.size() && digit(b[ej])) ++ej;
            std::string_view x = a.substr(i, ei - i), y = b.substr(j, ej - j);
            while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
            while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            i = ei;
            j = ej;
            continue;
        }
        // Compared as unsigned bytes, so characters beyond ASCII sort after it whether or not char
        // is signed.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // One name is used up here, so the one with text left comes later: "P" before "P1". With
    // nothing left on either side, "P010" and "P10" are told apart by their bytes.
    if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
    return a < b;
}

// The column order of a written file: ports by name, then modes by number ("P@2" before "P@10"),
// so that reading the file with its ports listed in that order gives the matrix back.
bool port_mode_less(const std::string& a, const std::string& b) {
    const PortModeName x = split_port_mode_name(a), y = split_port_mode_name(b);
    // natural_less never calls two different names equal, so the modes of one port stay together.
    if (x.port != y.port) return natural_less(x.port, y.port);
    if (x.has_mode != y.has_mode) return !x.has_mode;
    if (x.mode != y.mode) return x.mode < y.mode;
    // Last resort for names that split alike, so that the sort result does not depend on their
    // starting order.
    return a < b;
}

}  // namespace

void SMatrix::write_snp(const std::string& filename, ErrorHandler& error) const {
    std::vector<std::string> order = to_dense();
    std::sort(order.begin(), order.end(), port_mode_less);
    const size_t n = order.size();
    const size_t f = frequencies.size();
    // The elements of each row by column, so that only one dense row is held at a time: a matrix
    // of many modes with few elements has rows far larger than its data.
    std::unordered_map<std::string_view, size_t> position;
    // The map holds views into the strings of `order`, so the list must be sorted before this and
    // not changed afterwards.
    for (size_t i = 0; i < n; ++i) position.emplace(order[i], i);
    std::vector<std::vector<std::pair<size_t, const ElementValues*>>> rows(n);
    for (const auto& [key, values] : elements) {
        // The first name of a key is the column and the second the row, as name_snp_ports stores
        // them.
        auto column = position.find(key.first), row = position.find(key.second);
        if (column == position.end() || row == position.end()) continue;
        rows[row->second].emplace_back(column->second, &values);
    }
    for (size_t r = 0; r < n; ++r) {
        std::sort(rows[r].begin(), rows[r].end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [c, values] : rows[r]) {
            // Checked before the writer is called, so a bad matrix leaves the target file
            // untouched. `fill_row` below also relies on it, since it indexes each element by
            // frequency without a test of its own.
            if (values->size() != f) {
                error.error("Number of frequencies does not match the number of elements in ('" + order[c] + "', '" +
                            order[r] + "').");
                return;
            }
        }
    }
    // Port modes without a recorded impedance count as 50 ohm, which matches what name_snp_ports
    // leaves out.
    std::vector<double> references(n, 50.0);
    for (size_t i = 0; i < n; ++i) {
        auto found = reference_impedances.find(order[i]);
        if (found != reference_impedances.end()) references[i] = found->second;
    }
    auto fill_row = [&](uint64_t k, uint64_t r, std::complex<double>* row) {
        // The row buffer is reused between calls, so it is zeroed first; pairs without an element
        // are thus written as zero.
        std::fill_n(row, n, std::complex<double>());
        for (const auto& [c, values] : rows[r]) row[c] = (*values)[k];
    };
    touchstone_writer(filename, fill_row, frequencies, n, error, references);
}

}  // namespace velt
