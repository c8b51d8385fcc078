/*
 * Converts Z, Y and S matrices into one another, one frequency at a time. The public functions
 * hand over to `terminal_to_s`, `s_to_terminal` or `invert`, which check the input, fix an order
 * of names and resolve the value lists into tables; `convert_frequencies`, or `invert` itself,
 * then does the linear algebra. One index stands for the same terminal in the name list, the
 * reference impedances and both tables, so all of them must follow the same order. A failure is
 * reported through the error handler and gives an empty pointer, even if earlier frequencies
 * succeeded.
 */
#include "circuit/network_conversions.h"

#include <Eigen/Dense>
#include <cmath>
#include <unordered_set>

#include "base/checked_math.h"

namespace velt {

namespace {

using Dense = Eigen::MatrixXcd;
using Diagonal = Eigen::VectorXcd;
using Complex = std::complex<double>;

// Value lists of the n × n dense entries, row-major: the source's (null where it has no element)
// and the result's. Resolved once per call so the frequency loop never searches a map.
using SourceTable = std::vector<const ElementValues*>;
using ResultTable = std::vector<ElementValues*>;

// The pointer leads into the map itself, so the source must outlive the table and stay unchanged.
// Null stands for a missing element, which `fill_dense` reads as zero.
const ElementValues* find_values(const ElementMap& elements, const std::string& first, const std::string& second) {
    auto found = elements.find(ElementKey(first, second));
    return found == elements.end() ? nullptr : &found->second;
}

// The returned pointer is kept while further elements are added, so the map must not move its
// values on insertion. For a key already present, `emplace` keeps the old list, and two table
// entries would share it.
ElementValues* add_values(ElementMap& elements, ElementKey key, size_t count) {
    return &elements.emplace(std::move(key), ElementValues(count)).first->second;
}

// Fills both tables: `source(r, c)` finds the source's value list (or null), `result(r, c)`
// creates the result element of row r and column c.
template <class Source, class Result>
void resolve_tables(size_t n, Source source, Result result, SourceTable& from, ResultTable& to) {
    from.assign(n * n, nullptr);
    to.assign(n * n, nullptr);
    for (size_t r = 0; r < n; ++r)
        for (size_t c = 0; c < n; ++c) {
            from[r * n + c] = source(r, c);
            to[r * n + c] = result(r, c);
        }
}

// Every entry is assigned, zeros included, because the matrix is reused and would otherwise keep
// values of the previous frequency.
void fill_dense(Dense& dense, const SourceTable& table, size_t n, size_t k) {
    for (size_t r = 0; r < n; ++r)
        for (size_t c = 0; c < n; ++c) {
            const ElementValues* values = table[r * n + c];
            // A sequence shorter than the frequency list reads as zero beyond its end.
            dense(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) =
                values && k < values->size() ? (*values)[k] : Complex();
        }
}

// Unlike in the source table, every pointer here must be set and every list longer than `k`;
// `add_values` creates them with one value per frequency.
void store_dense(const Dense& dense, const ResultTable& table, size_t n, size_t k) {
    for (size_t r = 0; r < n; ++r)
        for (size_t c = 0; c < n; ++c)
            (*table[r * n + c])[k] = dense(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c));
}

// A zero pivot shows as infinite or NaN entries after the solve.
bool all_finite(const Dense& dense) {
    constexpr double largest = 1.7976931348623157e308;
    for (Eigen::Index i = 0; i < dense.size(); ++i) {
        const Complex value = dense.data()[i];
        // Written as a negated `<=` because comparisons with NaN are false: NaN and infinity both
        // fail the test and are caught. A plain `>` would let NaN through.
        if (!(std::fabs(value.real()) <= largest) || !(std::fabs(value.imag()) <= largest)) return false;
    }
    return true;
}

// LU factorisation with partial pivoting and its solves, exactly as Eigen::PartialPivLU makes
// them (the same pivots, factors and solutions, bit for bit), without the norm of the matrix that
// PartialPivLU also takes on every factorisation for its condition estimate: one complex absolute
// value per entry, which this code never reads.
class PivotedLU {
  public:
    explicit PivotedLU(Eigen::Index size) : lu_(size, size), transpositions_(size), permutation_(size) {}

    void compute(const Dense& a) {
        lu_ = a;
        Transpositions::StorageIndex swaps = 0;
        // This function lies in Eigen's internal namespace, outside the public interface, so an
        // Eigen upgrade may change it. It returns no status: a zero pivot shows only in the
        // solution. `swaps` is a required output that is not used afterwards.
        Eigen::internal::partial_lu_inplace(lu_, transpositions_, swaps);
        permutation_ = transpositions_;
    }

    // x = A⁻¹ b: the row permutation, then the unit lower and the upper triangular solves.
    void solve(const Dense& b, Dense& x) const {
        // `noalias` writes straight into `x`, so `x` must be a different matrix from `b`. The two
        // solves then work in place.
        x.noalias() = permutation_ * b;
        lu_.triangularView<Eigen::UnitLower>().solveInPlace(x);
        lu_.triangularView<Eigen::Upper>().solveInPlace(x);
    }

  private:
    using Transpositions = Eigen::PartialPivLU<Dense>::TranspositionType;
    // After `compute`, holds both factors in one matrix: the upper one on and above the diagonal,
    // the lower one below it, whose diagonal of ones is implied and not stored.
    Dense lu_;
    Transpositions transpositions_;
    Eigen::PartialPivLU<Dense>::PermutationType permutation_;
};

enum class Kind { ZToS, YToS, SToY, SToZ };

const char* function_name(Kind kind) {
    switch (kind) {
        case Kind::ZToS: return "z_to_s_matrix";
        case Kind::YToS: return "y_to_s_matrix";
        case Kind::SToY: return "s_to_y_matrix";
        case Kind::SToZ: return "s_to_z_matrix";
    }
    return "";
}

// Names the matrix A that `convert_frequencies` factors for this kind, so a change to A there
// needs the same change here.
const char* system_text(Kind kind) {
    switch (kind) {
        case Kind::ZToS: return "(Z + Zr)";
        case Kind::YToS: return "(I + Zr*Y)";
        case Kind::SToY: return "(I + S)";
        case Kind::SToZ: return "(I - S)";
    }
    return "";
}

// Per frequency: A·X = B by LU with partial pivoting, then (L · M) · X, with
//   z→s: A = Z + Zr,  B = Q,         L = Q⁻¹,        M = Z − Zr
//   y→s: A = I + P,   B = Q,         L = Q⁻¹,        M = I − P     (P = Zr · Y)
//   s→y: A = I + S,   B = Q⁻¹,       L = diag(s/Zr), M = I − S
//   s→z: A = I − S,   B = diag(Zr/s), L = Q,         M = I + S
// where Q = diag(s_i), s_i = sqrt(Re Zr_i).
bool convert_frequencies(Kind kind, size_t n, size_t frequency_count, const std::vector<Complex>& reference,
                         const SourceTable& source, const ResultTable& result, ErrorHandler& error) {
    const auto size = static_cast<Eigen::Index>(n);
    Diagonal zr(size), q(size), q_inverse(size), s_over_zr(size), zr_over_s(size);
    for (Eigen::Index i = 0; i < size; ++i) {
        const Complex z = reference[static_cast<size_t>(i)];
        const double s = std::sqrt(z.real());
        zr(i) = z;
        q(i) = s;
        q_inverse(i) = 1.0 / s;
        // For a real Zr these two equal `q_inverse` and `q`: Zr = 25 gives s = 5, 5/25 = 0.2 and
        // 25/5 = 5. They differ once Zr has an imaginary part.
        s_over_zr(i) = Complex(s) / z;
        zr_over_s(i) = Complex(z.real() / s, z.imag() / s);
    }
    Dense b;
    Diagonal l;
    switch (kind) {
        case Kind::ZToS:
        case Kind::YToS:
            b = q.asDiagonal();
            l = q_inverse;
            break;
        case Kind::SToY:
            b = q_inverse.asDiagonal();
            l = s_over_zr;
            break;
        case Kind::SToZ:
            b = zr_over_s.asDiagonal();
            l = q;
            break;
    }
    const Dense identity = Dense::Identity(size, size);
    // Work matrices of a fixed size, so the loop allocates nothing.
    Dense d(size, size), a(size, size), m(size, size), p(size, size), x(size, size), lm(size, size), out(size, size);
    PivotedLU lu(size);
    for (size_t k = 0; k < frequency_count; ++k) {
        fill_dense(d, source, n, k);
        switch (kind) {
            case Kind::ZToS:
                a = d;
                a.diagonal() += zr;
                m = d;
                m.diagonal() -= zr;
                break;
            case Kind::YToS:
                p.noalias() = zr.asDiagonal() * d;
                a = identity + p;
                m = identity - p;
                break;
            case Kind::SToY:
                a = identity + d;
                m = identity - d;
                break;
            case Kind::SToZ:
                a = identity - d;
                m = identity + d;
                break;
        }
        // Example with one terminal, Zr = 25 (s = 5) and Z = 75. For z→s, A = 100, B = 5, X =
        // 0.05, M = 50 and L = 0.2, so S = 0.2 · 50 · 0.05 = 0.5. Back by s→z, A = 0.5, B = 5, X =
        // 10, M = 1.5 and L = 5, so Z = 5 · 1.5 · 10 = 75.
        lu.compute(a);
        lu.solve(b, x);
        lm.noalias() = l.asDiagonal() * m;
        out.noalias() = lm * x;
        // The solve raises no error, so a singular A is recognised by its result. A single port
        // with S = 1, an open circuit, makes I − S zero and ends here for s→z. Values already
        // stored are discarded with the caller's result.
        if (!all_finite(out)) {
            error.error(std::string("Singular matrix in ") + function_name(kind) + " at frequency index " +
                        std::to_string(k) + ": " + system_text(kind) +
                        " is not invertible. (Check for floating subcircuits.)");
            return false;
        }
        store_dense(out, result, n, k);
    }
    return true;
}

template <class Tag>
std::shared_ptr<SMatrix> terminal_to_s(Kind kind, const std::shared_ptr<TerminalMatrix<Tag>>& source,
                                       const ImpedanceMap& impedances, ErrorHandler& error) {
    if (!source) {
        error.error(std::string(Tag::noun) + " is null.");
        return nullptr;
    }
    const std::vector<std::string> names = source->terminal_names();
    if (names.empty()) {
        error.error(std::string(Tag::noun) + " has no terminals.");
        return nullptr;
    }
    std::vector<Complex> reference;
    if (!resolve_reference_impedances(names, impedances, reference, error)) return nullptr;
    auto result = std::make_shared<SMatrix>();
    result->frequencies = source->frequencies;
    for (const std::string& name : names) result->ports.emplace(name, nullptr);
    const size_t n = names.size(), count = source->frequencies.size();
    SourceTable from;
    ResultTable to;
    // The key order flips: Z and Y elements are keyed (row, column), S elements (input, output).
    // With terminals A and B, row 1 and column 0 read (B, A) and write (A@0, B@0).
    resolve_tables(
        n, [&](size_t r, size_t c) { return find_values(source->elements, names[r], names[c]); },
        // Input port c, output port r: the wave from terminal c into terminal r.
        [&](size_t r, size_t c) { return add_values(result->elements, {names[c] + "@0", names[r] + "@0"}, count); },
        from, to);
    if (!convert_frequencies(kind, n, count, reference, from, to, error)) return nullptr;
    return result;
}

// The conversion of `source` whose dense port-mode order is `order`: reads only the matrix's
// elements and frequencies.
template <class Tag>
std::shared_ptr<TerminalMatrix<Tag>> s_to_terminal(Kind kind, const SMatrix& source,
                                                   const std::vector<std::string>& order,
                                                   const ImpedanceMap& impedances, ErrorHandler& error) {
    if (order.empty()) {
        error.error("S matrix has no ports.");
        return nullptr;
    }
    const std::vector<std::string> names = unique_port_names(order);
    // Stripping the modes and dropping repeats shortens the list when a port has several modes:
    // P1@0 and P1@1 leave only P1, one name against two entries.
    if (names.size() != order.size()) {
        error.error(std::string("S matrix has multi-mode ports; cannot convert to ") + Tag::noun + ".");
        return nullptr;
    }
    std::vector<Complex> reference;
    if (!resolve_reference_impedances(names, impedances, reference, error)) return nullptr;
    auto result = std::make_shared<TerminalMatrix<Tag>>();
    result->frequencies = source.frequencies;
    for (const std::string& name : names) result->terminals.emplace(name, nullptr);
    const size_t n = names.size(), count = source.frequencies.size();
    SourceTable from;
    ResultTable to;
    // Source keys use the full port-mode names from `order`, result keys the bare names. The equal
    // lengths checked above mean that position i is the same port in both.
    resolve_tables(
        n, [&](size_t r, size_t c) { return find_values(source.elements, order[c], order[r]); },
        [&](size_t r, size_t c) { return add_values(result->elements, {names[r], names[c]}, count); }, from, to);
    if (!convert_frequencies(kind, n, count, reference, from, to, error)) return nullptr;
    return result;
}

template <class Tag>
std::shared_ptr<TerminalMatrix<Tag>> s_to_terminal(Kind kind, const std::shared_ptr<SMatrix>& source,
                                                   const ImpedanceMap& impedances, ErrorHandler& error) {
    if (!source) {
        error.error("S matrix is null.");
        return nullptr;
    }
    return s_to_terminal<Tag>(kind, *source, source->to_dense(), impedances, error);
}

// Z and Y are inverses of each other, so one routine serves both directions and needs no reference
// impedances. The caller names `To`; `From` follows from the argument.
template <class To, class From>
std::shared_ptr<TerminalMatrix<To>> invert(const TerminalMatrix<From>& source, ErrorHandler& error) {
    const std::vector<std::string> names = source.terminal_names();
    if (names.empty()) {
        error.error(std::string(From::noun) + " has no terminals.");
        return nullptr;
    }
    auto result = std::make_shared<TerminalMatrix<To>>();
    result->frequencies = source.frequencies;
    result->terminals = source.terminals;
    const size_t n = names.size(), count = source.frequencies.size();
    // Without frequencies the result has its terminals but no elements, whereas the conversions to
    // and from S add elements with empty lists.
    if (count == 0) return result;
    SourceTable from;
    ResultTable to;
    resolve_tables(
        n, [&](size_t r, size_t c) { return find_values(source.elements, names[r], names[c]); },
        [&](size_t r, size_t c) { return add_values(result->elements, {names[r], names[c]}, count); }, from, to);
    const auto size = static_cast<Eigen::Index>(n);
    const Dense identity = Dense::Identity(size, size);
    Dense d(size, size), inverse(size, size);
    PivotedLU lu(size);
    for (size_t k = 0; k < count; ++k) {
        fill_dense(d, from, n, k);
        lu.compute(d);
        lu.solve(identity, inverse);
        // A conductance g between two terminals with no path to ground gives Y = [[g, −g], [−g,
        // g]]. Elimination leaves g − g = 0 as the second pivot, and dividing by it makes entries
        // infinite or NaN.
        if (!all_finite(inverse)) {
            error.error(std::string(From::noun) + " is singular at frequency index " + std::to_string(k) +
                        ". Cannot invert. (Check for floating nodes or missing ground reference.)");
            return nullptr;
        }
        store_dense(inverse, to, n, k);
    }
    return result;
}

}  // namespace

std::vector<std::string> unique_port_names(const std::vector<std::string>& port_mode_names) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (const std::string& text : port_mode_names) {
        std::string name = text;
        // Only the last '@' can start a mode, and only if a number follows: "a@b@1" gives "a@b",
        // while "P1@" and "P1@x" stay whole. The mode number itself is not kept.
        const size_t at = text.rfind('@');
        if (at != std::string::npos && at + 1 < text.size()) {
            uint64_t mode = 0;
            if (parse_decimal_u64(std::string_view(text).substr(at + 1), mode)) name = text.substr(0, at);
        }
        if (seen.insert(name).second) names.push_back(std::move(name));
    }
    return names;
}

// `out` follows `names` index by index, and impedances for other names are ignored. After a
// failure `out` is only partly filled and must not be used.
bool resolve_reference_impedances(const std::vector<std::string>& names, const ImpedanceMap& impedances,
                                  std::vector<Complex>& out, ErrorHandler& error) {
    out.assign(names.size(), Complex());
    for (size_t i = 0; i < names.size(); ++i) {
        auto found = impedances.find(names[i]);
        if (found == impedances.end()) {
            error.error("Missing impedance for terminal '" + names[i] + "'.");
            return false;
        }
        out[i] = found->second;
        // The negated form also rejects NaN. `convert_frequencies` takes the square root of this
        // real part and divides by it, so zero or a negative value would spoil every result.
        if (!(found->second.real() > 0.0)) {
            error.error("Reference impedance for terminal '" + names[i] + "' must have a positive real part.");
            return false;
        }
    }
    return true;
}

std::shared_ptr<SMatrix> z_to_s_matrix(const std::shared_ptr<ZMatrix>& z_matrix, const ImpedanceMap& impedances,
                                       ErrorHandler& error) {
    return terminal_to_s(Kind::ZToS, z_matrix, impedances, error);
}

std::shared_ptr<SMatrix> y_to_s_matrix(const std::shared_ptr<YMatrix>& y_matrix, const ImpedanceMap& impedances,
                                       ErrorHandler& error) {
    return terminal_to_s(Kind::YToS, y_matrix, impedances, error);
}

// The tag decides the result type and the kind the arithmetic; the compiler does not check that
// they agree, so they must be chosen together.
std::shared_ptr<YMatrix> s_to_y_matrix(const std::shared_ptr<SMatrix>& s_matrix, const ImpedanceMap& impedances,
                                       ErrorHandler& error) {
    return s_to_terminal<YMatrixTag>(Kind::SToY, s_matrix, impedances, error);
}

std::shared_ptr<ZMatrix> s_to_z_matrix(const std::shared_ptr<SMatrix>& s_matrix, const ImpedanceMap& impedances,
                                       ErrorHandler& error) {
    return s_to_terminal<ZMatrixTag>(Kind::SToZ, s_matrix, impedances, error);
}

// The names in `order` must be spelled as in the matrix's element keys, since an element that is
// not found reads as zero.
std::shared_ptr<YMatrix> s_to_y_matrix(const SMatrix& s_matrix, const std::vector<std::string>& order,
                                       const ImpedanceMap& impedances, ErrorHandler& error) {
    return s_to_terminal<YMatrixTag>(Kind::SToY, s_matrix, order, impedances, error);
}

std::shared_ptr<ZMatrix> s_to_z_matrix(const SMatrix& s_matrix, const std::vector<std::string>& order,
                                       const ImpedanceMap& impedances, ErrorHandler& error) {
    return s_to_terminal<ZMatrixTag>(Kind::SToZ, s_matrix, order, impedances, error);
}

std::shared_ptr<ZMatrix> y_to_z_matrix(const YMatrix& y_matrix, ErrorHandler& error) {
    return invert<ZMatrixTag>(y_matrix, error);
}

std::shared_ptr<YMatrix> z_to_y_matrix(const ZMatrix& z_matrix, ErrorHandler& error) {
    return invert<YMatrixTag>(z_matrix, error);
}

}  // namespace velt
