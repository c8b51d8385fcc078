// Solver media: a velt::Medium over one object of the solver package, whose serialised bytes are
// computed once and then stand for the object in comparisons, hashes and stored records.
#include "python/technology/media_type.h"

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/text_format.h"
#include "python/module/adapters.h"
#include "python/module/converters.h"
#include "python/module/module_state.h"

namespace kelvara {

namespace {

const ZentrelBaseModel* as_base_model(const velt::Medium* medium) {
    return dynamic_cast<const ZentrelBaseModel*>(medium);
}

bool helpers_loaded(PyObject* helper) { return helper || load_package_helpers(); }

// The first live medium made for each solver object. A bare solver object rendered for a
// comparison (keyword arguments of a parametric technology hold the same objects as its media)
// takes its bytes from here, so comparing again does not call Python. Entries go with their
// media, whose reference keeps the object (and so its address) alive meanwhile. The table is never
// freed: media held by the configuration are released after static objects at exit.
std::unordered_map<PyObject*, const ZentrelBaseModel*>& media_by_object() {
    static auto* table = new std::unordered_map<PyObject*, const ZentrelBaseModel*>;
    return *table;
}

// Nesting depth of MediaBytesForComparison scopes.
int comparison_depth = 0;

// Deepest nesting of arrays and objects accepted in a stored medium. The binary reader recurses
// once per level, so deeper data is refused before it can exhaust the stack.
constexpr size_t max_medium_depth = 1000;

// Builds the value as the library's own reader does, stopping at nesting beyond max_medium_depth.
class BoundedReader : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  public:
    using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
    explicit BoundedReader(nlohmann::json& out) : Base(out, true) {}
    bool start_object(std::size_t count) { return enter() && Base::start_object(count); }
    bool end_object() {
        --depth_;
        return Base::end_object();
    }
    bool start_array(std::size_t count) { return enter() && Base::start_array(count); }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }

  private:
    bool enter() { return ++depth_ <= max_medium_depth; }
    size_t depth_ = 0;
};

// Both media hold their bytes (filled now when needed); false with the Python error pending.
bool caches_ready(const ZentrelBaseModel& a, const ZentrelBaseModel& b) {
    return fill_byte_cache(a) && fill_byte_cache(b);
}

}  // namespace

ZentrelBaseModel::~ZentrelBaseModel() {
    if (python_object) {
        auto found = media_by_object().find(python_object);
        if (found != media_by_object().end() && found->second == this) media_by_object().erase(found);
    }
    release_python(python_object);
}

bool fill_byte_cache(const ZentrelBaseModel& medium) {
    if (!medium.byte_cache.empty()) return true;
    // Python code must not run behind an error that is still to be raised: it would be lost.
    if (PyErr_Occurred()) return false;
    if (!helpers_loaded(module_state.helpers.zentrel_to_bytes)) return false;
    if (!medium.python_object) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid zentrel base model: no object.");
        return false;
    }
    PyRef bytes(PyObject_CallOneArg(module_state.helpers.zentrel_to_bytes, medium.python_object));
    if (!bytes || PyErr_Occurred()) return false;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return false;
    medium.byte_cache.assign(data, static_cast<size_t>(size));
    return true;
}

std::string ZentrelBaseModel::to_string(bool) const {
    if (!helpers_loaded(module_state.helpers.zentrel_to_str)) return "";
    if (!python_object) return "<null>";
    PyRef text(PyObject_CallOneArg(module_state.helpers.zentrel_to_str, python_object));
    if (!text) return "";
    // Anything but a str leaves TypeError pending for the caller to raise.
    std::string out;
    if (!parse_utf8(text.get(), out)) return "";
    return out;
}

std::shared_ptr<velt::Medium> ZentrelBaseModel::copy(bool deep) const {
    if (!python_object) return nullptr;
    PyRef copied(PyObject_CallMethod(python_object, "copy", "(O)", deep ? Py_True : Py_False));
    if (!copied || PyErr_Occurred()) return nullptr;
    if (!fill_byte_cache(*this)) return nullptr;
    auto result = make_zentrel_base_model(copied.get());
    result->byte_cache = byte_cache;
    return result;
}

bool ZentrelBaseModel::equals(const std::shared_ptr<velt::Medium>& other) const {
    const ZentrelBaseModel* peer = as_base_model(other.get());
    if (!peer) return false;
    if (peer == this) return true;
    // A failed fill leaves its error pending for the Python operation that asked.
    if (!caches_ready(*this, *peer)) return false;
    return byte_cache == peer->byte_cache;
}

uint64_t ZentrelBaseModel::hash() const {
    fill_byte_cache(*this);  // on failure the empty cache hashes to 0 and the error stays pending
    uint64_t h = 0;
    for (unsigned char b : byte_cache) h ^= b + 0x517cc1b727220a95ULL + (h << 6) + (h >> 2);
    return h;
}

bool ZentrelBaseModel::to_json(nlohmann::json& out) const {
    if (!fill_byte_cache(*this) || PyErr_Occurred()) return false;
    if (byte_cache.size() >= 2 && byte_cache[0] == 0 && byte_cache[1] == 0) {
        nlohmann::json parsed = nlohmann::json::parse(byte_cache.begin() + 2, byte_cache.end(), nullptr, false);
        if (parsed.is_discarded()) {
            PyErr_SetString(PyExc_RuntimeError, "Invalid JSON in zentrel object bytes.");
            return false;
        }
        out = std::move(parsed);
    } else {
        out = velt::base64_encode(byte_cache);
    }
    return true;
}

std::shared_ptr<velt::Medium> ZentrelBaseModel::from_json(const nlohmann::json& value) const {
    if (value.is_string()) {
        std::string bytes = velt::base64_decode(value.get_ref<const std::string&>());
        return zentrel_base_model_from_bytes(bytes.data(), bytes.size(), true);
    }
    std::string bytes(2, '\0');
    try {
        bytes += value.dump();
    } catch (const std::exception& exception) {
        PyErr_SetString(PyExc_RuntimeError, exception.what());
        return nullptr;
    }
    return zentrel_base_model_from_bytes(bytes.data(), bytes.size(), false);
}

bool ZentrelBaseModel::to_bytes(std::string& out) const {
    fill_byte_cache(*this);
    out = byte_cache;
    return !out.empty();
}

std::shared_ptr<velt::Medium> ZentrelBaseModel::from_bytes(const std::string& bytes) const {
    return zentrel_base_model_from_bytes(bytes.data(), bytes.size(), true);
}

std::shared_ptr<velt::Medium> ZentrelBaseModel::from_bjdata(std::string_view bytes) const {
    nlohmann::json value;
    BoundedReader reader(value);
    try {
        if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::bjdata,
                                       true)) {
            PyErr_SetString(PyExc_RuntimeError, "Medium data nested too deeply: invalid or corrupted data.");
            return nullptr;
        }
    } catch (const std::exception& exception) {
        PyErr_SetString(PyExc_RuntimeError, exception.what());
        return nullptr;
    }
    return from_json(value);
}

std::shared_ptr<ZentrelBaseModel> make_zentrel_base_model(PyObject* object) {
    auto medium = std::make_shared<ZentrelBaseModel>();
    Py_XINCREF(object);
    medium->python_object = object;
    if (object) media_by_object().try_emplace(object, medium.get());
    return medium;
}

MediaBytesForComparison::MediaBytesForComparison() { ++comparison_depth; }
MediaBytesForComparison::~MediaBytesForComparison() { --comparison_depth; }

bool solver_object_bytes(PyObject* object, std::string& out) {
    auto found = comparison_depth > 0 ? media_by_object().find(object) : media_by_object().end();
    if (found != media_by_object().end()) {
        if (!fill_byte_cache(*found->second)) return false;
        out = found->second->byte_cache;
        return true;
    }
    if (PyErr_Occurred() || !helpers_loaded(module_state.helpers.zentrel_to_bytes)) return false;
    PyRef bytes(PyObject_CallOneArg(module_state.helpers.zentrel_to_bytes, object));
    if (!bytes) return false;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return false;
    out.assign(data, static_cast<size_t>(size));
    return true;
}

std::shared_ptr<ZentrelBaseModel> zentrel_base_model_from_bytes(const char* bytes, size_t length, bool keep) {
    if (!helpers_loaded(module_state.helpers.zentrel_from_bytes)) return nullptr;
    PyRef data(PyBytes_FromStringAndSize(bytes, static_cast<Py_ssize_t>(length)));
    if (!data) return nullptr;
    PyRef object(PyObject_CallOneArg(module_state.helpers.zentrel_from_bytes, data.get()));
    data = PyRef();
    if (!object || PyErr_Occurred()) return nullptr;
    auto medium = make_zentrel_base_model(object.get());
    if (keep && length != 0) medium->byte_cache.assign(bytes, length);
    return medium;
}

PyObject* base_model_object(const std::shared_ptr<velt::Medium>& medium, bool new_reference) {
    const ZentrelBaseModel* model = as_base_model(medium.get());
    if (!model || !model->python_object) {
        PyErr_SetString(PyExc_RuntimeError, "Missing base model.");
        return nullptr;
    }
    if (new_reference) Py_INCREF(model->python_object);
    return model->python_object;
}

velt::Media parse_media(PyObject* object, const char* name, int flags) {
    velt::Media media;
    if (!object || object == Py_None) {
        if (flags & media_refuse_none) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return media;
    }
    int instance = is_solver_object(object);
    if (instance < 0) return media;
    if (instance > 0) {
        media.media[0] = make_zentrel_base_model(object);
        return media;
    }
    if (!PyDict_Check(object)) {
        PyErr_Format(PyExc_TypeError, "Argument '%s' is expected to be a Zentrel base model or a dictionary.", name);
        return media;
    }
    // Walked over a snapshot: warnings run Python code that could change the dictionary. A failure
    // leaves its error pending and the media read so far.
    for_each_dict_item(object, [&](PyObject* key, PyObject* value) {
        int slot = -1;
        if (PyUnicode_Check(key)) {
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(key, &size);
            if (!text) return false;
            std::string_view key_text(text, static_cast<size_t>(size));
            if (key_text == "optical") slot = 0;
            if (key_text == "electrical") slot = 1;
        }
        if (slot < 0)
            return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                    "Key %R in '%s' is invalid and will be ignored. Valid keys are 'optical' and "
                                    "'electrical' only.",
                                    key, name) >= 0;
        instance = is_solver_object(value);
        if (instance < 0) return false;
        if (instance == 0) {
            PyErr_Format(PyExc_TypeError, "Dictionary value '%s[%R]' is expected to be a Zentrel base model.", name,
                         key);
            return false;
        }
        media.media[slot] = make_zentrel_base_model(value);
        return true;
    });
    return media;
}

PyObject* media_to_dict(const velt::Media& media) {
    if (media.media[0] && media.count() == 1) return base_model_object(media.media[0], true);
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    static const char* const keys[2] = {"optical", "electrical"};
    for (size_t i = 0; i < 2; ++i) {
        if (!media.media[i]) continue;
        PyObject* object = base_model_object(media.media[i], false);
        if (!object || PyDict_SetItemString(dict.get(), keys[i], object) < 0) return nullptr;
    }
    return dict.release();
}

std::vector<double> medium_permittivity(PyObject* medium, const std::vector<double>& frequencies) {
    const size_t count = frequencies.size();
    if (!medium) return std::vector<double>(count, 1.0);
    std::vector<double> values;
    if (parse_real_values(medium, "", false, values)) {
        if (values.size() == 1) return std::vector<double>(count < 2 ? 1 : count, values[0]);
        if (values.size() == count) return values;
        PyErr_SetString(PyExc_RuntimeError, "Arguments 'frequency' and 'medium' must have the same size.");
        return {};
    }
    PyErr_Clear();
    PyRef eps_comp(PyObject_GetAttrString(medium, "eps_comp"));
    if (!eps_comp) {
        PyErr_SetString(PyExc_TypeError,
                        "Unable to get 'eps_comp' from medium object. Argument 'medium' must be a float, float "
                        "sequence, or a Zentrel medium.");
        return {};
    }
    std::vector<double> result(count, 0.0);
    for (size_t i = 0; i < count; ++i) {
        PyRef value(PyObject_CallFunction(eps_comp.get(), "iid", 0, 0, frequencies[i]));
        if (!value) break;
        PyRef real(PyObject_GetAttrString(value.get(), "real"));
        if (!real) {
            PyErr_SetString(PyExc_AttributeError, "Unable to get 'real' part of epsilon component.");
            break;
        }
        double number = PyFloat_AsDouble(real.get());
        if (number == -1.0 && PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "Unable to convert real part of epsilon component to float.");
            break;
        }
        result[i] = number;
    }
    return result;
}

}  // namespace kelvara
