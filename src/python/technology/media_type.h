#pragma once
// Solver media: the one implementation of velt::Medium, holding an object of the solver package
// and a cache of its serialised bytes, and the converters between media pairs and Python values.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "python/module/common.h"
#include "technology/medium.h"

namespace kelvara {

// A medium that holds one solver object (an owned reference in `python_object`, or none) and the
// bytes the package's `_zentrel_to_bytes` gives for it, computed once and kept for its life, so
// that equality and hashing never call Python again.
class ZentrelBaseModel : public velt::Medium {
  public:
    // Empty until first needed (fill_byte_cache); never refreshed.
    mutable std::string byte_cache;

    ZentrelBaseModel() = default;
    ~ZentrelBaseModel() override;

    // The text `_zentrel_to_str` gives for the object; "<null>" without one.
    std::string to_string(bool repr) const override;
    std::shared_ptr<velt::Medium> copy(bool deep) const override;
    bool equals(const std::shared_ptr<velt::Medium>& other) const override;
    uint64_t hash() const override;
    bool to_json(nlohmann::json& out) const override;
    std::shared_ptr<velt::Medium> from_json(const nlohmann::json& value) const override;
    bool to_bytes(std::string& out) const override;
    std::shared_ptr<velt::Medium> from_bytes(const std::string& bytes) const override;
    std::shared_ptr<velt::Medium> from_bjdata(std::string_view bytes) const override;
};

// A new medium holding a new reference to `object` (none for null), with an empty cache. The
// object's class is not checked.
std::shared_ptr<ZentrelBaseModel> make_zentrel_base_model(PyObject* object);

// The medium rebuilt from serialised bytes through the package's `_zentrel_from_bytes`; empty
// with the Python error pending on failure. With `keep` (and bytes given) the bytes become the
// new medium's cache; otherwise it is filled from the rebuilt object on first use.
std::shared_ptr<ZentrelBaseModel> zentrel_base_model_from_bytes(const char* bytes, size_t length, bool keep);

// The solver object of a medium (a new reference when `new_reference` is set, else borrowed).
// A medium that is absent, not a ZentrelBaseModel or without an object: null with RuntimeError
// "Missing base model.".
PyObject* base_model_object(const std::shared_ptr<velt::Medium>& medium, bool new_reference);

// Fills the medium's byte cache from its object when it is empty; false with the Python error
// pending when that fails (the cache then stays empty).
bool fill_byte_cache(const ZentrelBaseModel& medium);

// While one of these lives, bare solver objects rendered as values take the bytes cached in a live
// medium made for the same object, as media compare by their cached bytes. Values written to files
// and documents are always rendered afresh.
struct MediaBytesForComparison {
    MediaBytesForComparison();
    ~MediaBytesForComparison();
    MediaBytesForComparison(const MediaBytesForComparison&) = delete;
    MediaBytesForComparison& operator=(const MediaBytesForComparison&) = delete;
};

// The serialised bytes of a bare solver object: inside a MediaBytesForComparison scope, the cached
// bytes of a live medium made for the same object (filled now when empty); otherwise, or without
// such a medium, those `_zentrel_to_bytes` gives. False with the Python error pending on failure,
// and without calling Python when an error is already pending.
bool solver_object_bytes(PyObject* object, std::string& out);

// ---- Media arguments ----

// Bit of parse_media's flags: None (or an absent object) is refused.
constexpr int media_refuse_none = 1;

// A solver object gives the optical medium; a dict gives "optical" and "electrical" (other keys
// are skipped with a RuntimeWarning); None gives an empty pair unless refused. Failures leave a
// Python error pending; the caller tests the error indicator.
velt::Media parse_media(PyObject* object, const char* name, int flags);

// The lone optical medium's solver object, or a dict with "optical" and "electrical" for what is
// set (new reference); null with the Python error pending on failure.
PyObject* media_to_dict(const velt::Media& media);

// The real relative permittivity of a medium argument at each frequency: 1.0 when `medium` is
// null; a number or a sequence of numbers (one value, or one per frequency); otherwise a solver
// medium whose eps_comp(0, 0, f) is asked. Failures leave a Python error pending (the caller
// tests the error indicator).
std::vector<double> medium_permittivity(PyObject* medium, const std::vector<double>& frequencies);

}  // namespace kelvara
