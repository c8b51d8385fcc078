// The Python face of native streams: the KvxStream type and the one-call file functions.
#include "python/store/kvx_stream_type.h"

#include <cstring>
#include <filesystem>

#include "core/native.h"
#include "core/units.h"
#include "python/base/properties_type.h"
#include "python/core/config_import.h"
#include "python/core/py_native.h"
#include "python/hierarchy/component_type.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/errors.h"
#include "python/module/file_paths.h"
#include "python/module/module_state.h"
#include "python/module/tuples.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/technology/technology_type.h"
#include "store/kvx6_stream.h"
#include "store/kvx_container.h"
#include "technology/technology.h"

namespace kelvara {

namespace {

// Connects native kvx streams to Python, as an object that stays open over several calls and as
// functions that handle a file in one call. Python arguments are parsed first, then the native
// stream runs with a velt::ErrorHandler whose outcome raise_error_handler turns into a Python
// exception. Both routes write through kvx_write_python_object and read mixed records through
// kvx_object_to_python, which choose the code by the object's kind or the record's tag. A
// successful init gives the Python object its native core, its dict of handed-out objects and,
// when reading, its configuration; closing lets go of them together. Legacy files have a separate
// stream class, so code needing the current format tests for it by dynamic_cast.
struct KvxStreamObject {
    WrapperObject base;
    PyObject* returned;  // objects handed out while the stream is open, keyed by identity
    PyObject* config;    // configuration read at opening (read mode), or null

    // Null in both fields is a valid state, found before a successful init and after closing;
    // remember() and the config getter both accept it.
    void construct_fields() {
        returned = nullptr;
        config = nullptr;
    }
    // Py_CLEAR empties the field before it drops the reference, so Python code run by that release
    // never sees a dying object here, and a second call does nothing.
    void destroy_fields() {
        Py_CLEAR(returned);
        Py_CLEAR(config);
    }
};

KvxStreamObject* as_stream(PyObject* self) { return reinterpret_cast<KvxStreamObject*>(self); }

// Can return null, so each caller tests the result before using it.
velt::AbstractKvxStream* stream_core(PyObject* self) {
    return core_of<velt::AbstractKvxStream>(self);
}

// Closes and releases what the object holds; the close outcome goes to `error`.
void close_stream(PyObject* self, velt::ErrorHandler& error) {
    // The native close runs while the wrapper still reaches the core. Its failure is only
    // collected in `error`, so the detach and the release of the fields follow either way, and the
    // caller raises afterwards.
    if (velt::AbstractKvxStream* core = stream_core(self)) core->close(error);
    wrapper_detach(self);
    as_stream(self)->destroy_fields();
}

// RuntimeError for a stream that is closed (or was never opened).
velt::AbstractKvxStream* open_core(PyObject* self) {
    // Two states count as closed: no core at all, and a core still attached whose own flag says it
    // has been closed.
    velt::AbstractKvxStream* core = stream_core(self);
    if (!core || core->closed) {
        PyErr_SetString(PyExc_RuntimeError, "KvxStream instance already closed.");
        return nullptr;
    }
    return core;
}

// Null means the stream is not of the current format, so callers use this cast as their version
// test.
velt::KvxStream* current_stream(velt::AbstractKvxStream* core) {
    return dynamic_cast<velt::KvxStream*>(core);
}

// Keeps a handed-out object alive (and the same) while the stream stays open.
bool remember(PyObject* self, PyObject* object) {
    PyObject* returned = as_stream(self)->returned;
    // Without a dict there is nothing to keep the object in, which counts as success rather than
    // as an error.
    if (!returned) return true;
    // The key is the object's address. It stays unique because the dict also holds the object as
    // the value, so the address cannot be reused while the entry exists. Handing out the same
    // object twice leaves one entry.
    PyRef key(PyLong_FromVoidPtr(object));
    return key && PyDict_SetItem(returned, key.get(), object) == 0;
}

// The wrappers of `objects` in order, each kept by the stream `self` when one is given.
template <class T>
PyObject* objects_to_list(const std::vector<std::shared_ptr<T>>& objects,
                          PyObject* (*to_python)(const std::shared_ptr<T>&), PyObject* self) {
    // A null from the callback reports failure with the Python exception already set. The PyRef
    // drops the new wrapper if remember() fails; otherwise release() passes the reference on to
    // the list.
    return list_of(objects, [&](const std::shared_ptr<T>& core) -> PyObject* {
        PyRef object(to_python(core));
        if (!object || (self && !remember(self, object.get()))) return nullptr;
        return object.release();
    });
}

PyObject* technologies_to_list(const std::vector<std::shared_ptr<velt::Technology>>& technologies,
                               PyObject* self) {
    return objects_to_list(technologies, technology_to_python, self);
}

}  // namespace

// With a null `self` no stream keeps the objects alive, which is how load_kvx_function calls it
// after closing its stream.
PyObject* components_to_list(const std::vector<std::shared_ptr<velt::Component>>& components,
                             PyObject* self) {
    return objects_to_list(components, component_to_python, self);
}

namespace {

// Legacy files carry only a grid and a tolerance; they replace the global ones when asked.
PyObject* legacy_config(const velt::Kvx6Stream& stream, bool set_config) {
    const int64_t grid = stream.file_config.grid;
    const int64_t tolerance = stream.file_config.tolerance;
    // The global configuration takes the integers as stored, while the returned dict shows them
    // converted to user units. The dict is built whether or not the globals are changed.
    if (set_config) {
        velt::config.grid = grid;
        velt::config.tolerance = tolerance;
    }
    return Py_BuildValue("{sdsd}", "grid", velt::to_user(grid), "tolerance",
                         velt::to_user(tolerance));
}

// Version-7 configuration of a stream opened for reading (applied when asked).
PyObject* read_config(velt::KvxStream& stream, bool set_config, velt::ErrorHandler& error) {
    PyObject* dict = read_kvx_stream_config(stream, set_config, error);
    // The reader may return a dict and still report an error; the dict is then dropped so that the
    // caller sees only the exception.
    if (raise_error_handler(error)) {
        Py_XDECREF(dict);
        return nullptr;
    }
    // Callers pass a null straight on to Python, which requires an exception to be set, so one is
    // supplied when the reader left none.
    if (!dict && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error deserializing config.");
    return dict;
}

}  // namespace

// Writes one Python object as an explicit record; false with a Python exception on failure.
bool kvx_write_python_object(velt::KvxStream& stream, PyObject* object) {
    velt::ErrorHandler error;
    if (const CoreValueKind* kind = core_value_kind_of(object)) {
        // A kind without a writer is no error: the object falls through and is stored as a native
        // value like objects of no known kind.
        if (kind->write_kvx) {
            kind->write_kvx(stream, object, true, error);
            return !raise_error_handler(error);
        }
    }
    // Everything else (solver objects included) is kept as a native value.
    std::shared_ptr<velt::Native> value = make_native(object);
    stream.write_object(value, error, true);
    return !raise_error_handler(error);
}

// The Python object of the record at `location`; null with a Python exception on failure.
PyObject* kvx_object_to_python(uint64_t location, uint8_t tag, velt::KvxStream& stream,
                               velt::ErrorHandler& error) {
    // Tags below 2 are not looked up. Tag 1 leaves `kind` null and ends in the unsupported-type
    // error, while tag 2 is the first to reach core_value_kind_for_tag. A kind that has no reader
    // ends in the same error.
    const CoreValueKind* kind = tag >= 2 ? core_value_kind_for_tag(tag) : nullptr;
    if (!kind || !kind->read_kvx) {
        PyErr_SetString(PyExc_RuntimeError, "Unsupported type in kvx stream.");
        return nullptr;
    }
    PyObject* object = kind->read_kvx(stream, location, error);
    // An object returned together with an error is released here, so a result never reaches Python
    // alongside an exception.
    if (raise_error_handler(error)) {
        Py_XDECREF(object);
        return nullptr;
    }
    // A null with neither a handler error nor a Python exception still needs an exception before
    // it is returned.
    if (!object && !PyErr_Occurred()) set_unrecognized_data();
    return object;
}

namespace {

// Python may call __init__ again on a live object, so this has to work on a stream that is already
// open as well as on a new one.
int kvx_stream_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", "mode", "set_config", nullptr};
    PyObject* filename = nullptr;
    const char* mode = "r";
    int set_config = 1;
    // PyUnicode_FSConverter stores a new bytes reference in `filename`. If a later argument fails
    // to parse, the parser calls the converter again to release it, so the early return has
    // nothing to free.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|sp:KvxStream", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &filename, &mode, &set_config))
        return -1;
    PyRef name(filename);
    // The whole string is compared, so "rb" is refused. After this check the first character alone
    // tells the two modes apart.
    if (std::strcmp(mode, "r") != 0 && std::strcmp(mode, "w") != 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'mode' must be one of 'r' or 'w'.");
        return -1;
    }
    KELVARA_TRY
    velt::ErrorHandler closing;
    // An earlier stream is closed before the new file is opened. If that close fails, its error is
    // raised and the new file is not touched.
    close_stream(self, closing);
    if (raise_error_handler(closing)) return -1;
    velt::ErrorHandler error;
    std::shared_ptr<velt::AbstractKvxStream> core;
    if (mode[0] == 'w')
        core = std::make_shared<velt::KvxContainer>(fs_path_of(name.get()), velt::AbstractKvxStream::Write,
                                                    error);
    else
        core = velt::open_kvx_stream(fs_path_of(name.get()), error);
    if (raise_error_handler(error) || !core) return -1;
    PyObject* config = nullptr;
    // Only reading yields a configuration; in write mode the pointer stays null and the `config`
    // attribute reads as None.
    if (mode[0] == 'r') {
        if (velt::KvxStream* current = current_stream(core.get()))
            config = read_config(*current, set_config != 0, error);
        else if (auto* legacy = dynamic_cast<velt::Kvx6Stream*>(core.get()))
            config = legacy_config(*legacy, set_config != 0);
        else
            PyErr_SetString(PyExc_RuntimeError, "This kvx file does not support this function.");
        if (!config) return -1;
    }
    // From here until the wrapper is attached `config` is a bare owned pointer, so a failure to
    // create the dict must release it by hand.
    PyObject* returned = PyDict_New();
    if (!returned) {
        Py_XDECREF(config);
        return -1;
    }
    // The core is attached only once the configuration and the dict exist, so the failing returns
    // above leave the object closed instead of half filled. Both references pass to the object's
    // fields, which is why nothing is released here.
    wrapper_attach(self, core);
    as_stream(self)->returned = returned;
    as_stream(self)->config = config;
    return 0;
    KELVARA_CATCH(-1)
}

void kvx_stream_dealloc(PyObject* self) {
    // Closing writes the file and may call Python code (stored values); an exception pending when
    // the stream is released (for example from a failed attribute assignment on a temporary
    // stream) is kept aside meanwhile, and one raised by the close itself is dropped.
    PyObject *type, *value, *traceback;
    // PyErr_Fetch takes ownership of the pending exception and clears the indicator; PyErr_Restore
    // hands the same three references back.
    PyErr_Fetch(&type, &value, &traceback);
    try {
        velt::ErrorHandler ignored;
        // Only the core is closed at this point; the rest of the object is left to wrapper_dealloc
        // at the end.
        if (velt::AbstractKvxStream* core = stream_core(self)) core->close(ignored);
    } catch (...) {
        // Deallocation reports nothing; the stream is released below all the same.
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    wrapper_dealloc<KvxStreamObject>(self);
}

PyObject* kvx_stream_close(PyObject* self, PyObject*) {
    KELVARA_TRY
    velt::ErrorHandler error;
    // The object lets go of its stream before the error is raised, so after a failed close there
    // is nothing left to retry on. An object that was never opened has no core to close and simply
    // returns None.
    close_stream(self, error);
    if (raise_error_handler(error)) return nullptr;
    Py_RETURN_NONE;
    KELVARA_CATCH(nullptr)
}

PyObject* kvx_stream_contents(PyObject* self, PyObject* args, PyObject* kwargs) {
    int only_explicit = 1;
    if (!parse_one_argument(args, kwargs, "|p:contents", "only_explicit", only_explicit)) return nullptr;
    velt::AbstractKvxStream* core = open_core(self);
    if (!core) return nullptr;
    // The index exists for streams opened for reading, of either format, since the check uses the
    // common base class.
    if (core->mode != velt::AbstractKvxStream::Read) {
        PyErr_SetString(PyExc_RuntimeError, "KvxStream not opened in read mode. Contents unavailable.");
        return nullptr;
    }
    KELVARA_TRY
    velt::ErrorHandler error;
    auto components = core->components(only_explicit != 0, error);
    if (raise_error_handler(error)) return nullptr;
    // A set, so a name reported more than once appears once and the order of the file is not kept.
    PyRef component_set(PySet_New(nullptr));
    if (!component_set) return nullptr;
    for (const std::string& name : components) {
        PyRef item(utf8_to_python(name));
        if (!item || PySet_Add(component_set.get(), item.get()) < 0) return nullptr;
    }
    auto technologies = core->technologies(only_explicit != 0, error);
    if (raise_error_handler(error)) return nullptr;
    PyRef set(PySet_New(nullptr));
    if (!set) return nullptr;
    for (const auto& [name, version] : technologies) {
        // Name and version together form the item, so ("A", "1") and ("A", "2") stay separate
        // entries. The s# format takes explicit lengths, so text with an embedded zero character
        // is not cut short.
        PyRef item(Py_BuildValue("(s#s#)", name.data(), static_cast<Py_ssize_t>(name.size()),
                                 version.data(), static_cast<Py_ssize_t>(version.size())));
        if (!item || PySet_Add(set.get(), item.get()) < 0) return nullptr;
    }
    // The O format adds its own references, so the PyRefs can still drop theirs on return.
    return Py_BuildValue("{sOsO}", "components", component_set.get(), "technologies", set.get());
    KELVARA_CATCH(nullptr)
}

// The return value tells success from a raised exception, while `given` tells whether there was a
// value. A missing argument and None are treated alike; an empty string counts as given.
bool optional_text(PyObject* object, const char* name, std::string& out, bool& given) {
    given = object != nullptr && object != Py_None;
    if (!given) return true;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(object) ? PyUnicode_AsUTF8AndSize(object, &size) : nullptr;
    if (!text) {
        // A str that cannot be encoded as UTF-8 has already set its own exception, which is kept;
        // the TypeError is for objects that are not a str.
        if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "Argument '%s' must be a str.", name);
        return false;
    }
    // The UTF-8 buffer belongs to the Python str, so the text is copied out.
    out.assign(text, static_cast<size_t>(size));
    return true;
}

PyObject* kvx_stream_load_component(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "only_explicit", nullptr};
    PyObject* name_object = nullptr;
    int only_explicit = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|Op:load_component", const_cast<char**>(keywords),
                                     &name_object, &only_explicit))
        return nullptr;
    std::string name;
    bool has_name = name_object != nullptr;
    if (has_name) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_Check(name_object) ? PyUnicode_AsUTF8AndSize(name_object, &size) : nullptr;
        if (!text) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "Argument 'name' must be a str.");
            return nullptr;
        }
        name.assign(text, static_cast<size_t>(size));
    }
    velt::AbstractKvxStream* core = open_core(self);
    if (!core) return nullptr;
    KELVARA_TRY
    velt::ErrorHandler error;
    // A name selects the component by itself and only_explicit is then not consulted; the flag
    // matters only when loading without a name.
    std::vector<std::shared_ptr<velt::Component>> components =
        has_name ? core->load_component(name, error) : core->load_components(only_explicit != 0, error);
    if (raise_error_handler(error)) return nullptr;
    return components_to_list(components, self);
    KELVARA_CATCH(nullptr)
}

PyObject* kvx_stream_load_technology(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "version", "only_explicit", nullptr};
    PyObject* name_object = nullptr;
    PyObject* version_object = nullptr;
    int only_explicit = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOp:load_technology",
                                     const_cast<char**>(keywords), &name_object, &version_object,
                                     &only_explicit))
        return nullptr;
    std::string name, version;
    bool has_name = false, has_version = false;
    if (!optional_text(name_object, "name", name, has_name)) return nullptr;
    if (!optional_text(version_object, "version", version, has_version)) return nullptr;
    velt::AbstractKvxStream* core = open_core(self);
    if (!core) return nullptr;
    KELVARA_TRY
    velt::ErrorHandler error;
    std::vector<std::shared_ptr<velt::Technology>> technologies;
    // Name and version together are looked up directly, without regard to only_explicit. Otherwise
    // the technologies are loaded and filtered by whichever value is given: name "A" alone keeps
    // versions "1" and "2" of A and drops B, and with neither value everything loaded is kept.
    if (has_name && has_version) {
        technologies = core->load_technology(name, version, error);
    } else {
        for (auto& technology : core->load_technologies(only_explicit != 0, error))
            if ((!has_name || technology->name == name) && (!has_version || technology->version == version))
                technologies.push_back(std::move(technology));
    }
    // Checked after the filter, for both branches; on an error whatever was collected is
    // discarded.
    if (raise_error_handler(error)) return nullptr;
    return technologies_to_list(technologies, self);
    KELVARA_CATCH(nullptr)
}

PyObject* kvx_stream_write(PyObject* self, PyObject* args) {
    velt::AbstractKvxStream* core = open_core(self);
    if (!core) return nullptr;
    velt::KvxStream* stream = current_stream(core);
    if (!stream) {
        PyErr_SetString(PyExc_RuntimeError, "KvxStream instance already closed.");
        return nullptr;
    }
    if (stream->mode != velt::AbstractKvxStream::Write) {
        PyErr_SetString(PyExc_RuntimeError, "KvxStream must be opened in write mode.");
        return nullptr;
    }
    KELVARA_TRY
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
        // Objects are written in argument order and the first failure stops the loop. Abandoning
        // the container then also gives up the objects written before it, including those from
        // earlier calls.
        if (!kvx_write_python_object(*stream, PyTuple_GET_ITEM(args, i))) {
            // A failed write ends the stream: the file it was to replace keeps what it held.
            if (auto* container = dynamic_cast<velt::KvxContainer*>(stream)) container->abandon();
            return nullptr;
        }
    }
    // Returns the stream itself as a new reference, so calls can be chained, as in
    // stream.write(a).write(b).
    Py_INCREF(self);
    return self;
    KELVARA_CATCH(nullptr)
}

PyObject* kvx_stream_data(PyObject* self, PyObject*) {
    velt::AbstractKvxStream* core = open_core(self);
    if (!core) return nullptr;
    velt::KvxStream* stream = current_stream(core);
    if (!stream) {
        PyErr_SetString(PyExc_RuntimeError,
                        "This KvxStream uses a older version of the kvx format. It does not support "
                        "this function.");
        return nullptr;
    }
    KELVARA_TRY
    velt::ErrorHandler error;
    // Walks a copy of the table, so the loop does not depend on explicit_objects staying unchanged
    // while records are read.
    std::vector<velt::KvxTableEntry> entries = stream->explicit_objects;
    // Unlike the load methods, this does not pass the objects to remember(), so the stream does
    // not keep them alive.
    return list_of(entries, [&](const velt::KvxTableEntry& entry) {
        return kvx_object_to_python(entry.location, entry.type, *stream, error);
    });
    KELVARA_CATCH(nullptr)
}

PyObject* kvx_stream_get_properties(PyObject* self, void*) {
    velt::AbstractKvxStream* core = open_core(self);
    if (!core) return nullptr;
    KELVARA_TRY
    core->ensure_properties();
    // ensure_properties() must come first, so that there is something to wrap even when the stream
    // has had no properties so far.
    return wrap_properties(core->properties);
    KELVARA_CATCH(nullptr)
}

int kvx_stream_set_properties(PyObject* self, PyObject* value, void*) {
    velt::AbstractKvxStream* core = open_core(self);
    if (!core) return -1;
    // Python passes a null value for `del stream.properties`, which therefore raises the same
    // TypeError as a value of the wrong type.
    if (!value || !PyObject_TypeCheck(value, &properties_type)) {
        PyErr_SetString(PyExc_TypeError, "Value must be an instance of 'Properties'.");
        return -1;
    }
    KELVARA_TRY
    velt::Properties* source = properties_core(value);
    if (!source) return -1;
    velt::Properties& own = core->ensure_properties();
    // The entries are copied, not shared: the stream keeps its own Properties object, and wrappers
    // handed out earlier are not redirected to the source. Assigning a stream's properties to
    // itself is skipped.
    if (&own != source) own.entries = source->entries;
    return 0;
    KELVARA_CATCH(-1)
}

PyObject* kvx_stream_get_id(PyObject* self, void* closure) {
    // The id counts as part of an open stream, so reading or setting it after closing raises an
    // error instead of reaching the general wrapper code.
    if (!open_core(self)) return nullptr;
    return wrapper_get_id(self, closure);
}

int kvx_stream_set_id(PyObject* self, PyObject* value, void* closure) {
    if (!open_core(self)) return -1;
    return wrapper_set_id(self, value, closure);
}

PyObject* kvx_stream_get_config(PyObject* self, void*) {
    // There is no check for an open stream here: closing clears the field, so a closed stream
    // gives None instead of raising. The dict returned is the stored one, not a copy.
    PyObject* config = as_stream(self)->config;
    if (!config) Py_RETURN_NONE;
    Py_INCREF(config);
    return config;
}

PyObject* kvx_stream_text(PyObject* self, bool repr) {
    velt::AbstractKvxStream* core = stream_core(self);
    KELVARA_TRY
    if (!core || core->closed) return PyUnicode_FromString(repr ? "KvxStream(...)" : "KvxStream closed");
    std::string text = core->to_string(repr);
    return utf8_to_python(text);
    KELVARA_CATCH(nullptr)
}
PyObject* kvx_stream_str(PyObject* self) { return kvx_stream_text(self, false); }
PyObject* kvx_stream_repr(PyObject* self) { return kvx_stream_text(self, true); }

// The flags must match each function's signature: those that take kwargs carry METH_KEYWORDS and
// pass through KELVARA_METHOD, since PyMethodDef stores a two-argument function pointer. The null
// entry ends the table.
PyMethodDef kvx_stream_methods[] = {
    {"close", kvx_stream_close, METH_NOARGS, "close(self)\n\nClose the stream."},
    {"contents", KELVARA_METHOD(kvx_stream_contents), METH_VARARGS | METH_KEYWORDS,
     "contents(self, only_explicit=True)\n\nIndex of the stream contents."},
    {"load_component", KELVARA_METHOD(kvx_stream_load_component), METH_VARARGS | METH_KEYWORDS,
     "load_component(self, name=None, only_explicit=True)\n\nLoad components from this stream."},
    {"load_technology", KELVARA_METHOD(kvx_stream_load_technology), METH_VARARGS | METH_KEYWORDS,
     "load_technology(self, name=None, version=None, only_explicit=True)\n\n"
     "Load technologies from this stream."},
    {"write", kvx_stream_write, METH_VARARGS,
     "write(self, *args)\n\nWrite objects to this kvx stream file."},
    {"data", kvx_stream_data, METH_NOARGS,
     "data(self)\n\nList of all objects stored in the kvx stream file."},
    {nullptr, nullptr, 0, nullptr},
};

// An entry without a setter is read-only, so assigning to `config` raises AttributeError in Python
// itself.
PyGetSetDef kvx_stream_getset[] = {
    {"properties", kvx_stream_get_properties, kvx_stream_set_properties,
     "Properties: Object properties.", nullptr},
    {"_id", kvx_stream_get_id, kvx_stream_set_id, "Internal object ID.", nullptr},
    {"config", kvx_stream_get_config, nullptr,
     "dict[str, object] | None: Configuration present in kvx files (read only).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject kvx_stream_type = make_type<KvxStreamObject>({
    .name = "kelvara.KvxStream",
    .doc = "KvxStream(filename, mode=\"r\", set_config=True)\n\n"
           "Create a KvxStream object for writing or loading kvx files.",
    .methods = kvx_stream_methods,
    .getset = kvx_stream_getset,
    .init = kvx_stream_init,
    .dealloc = kvx_stream_dealloc,
    .repr = kvx_stream_repr,
    .str = kvx_stream_str,
});

namespace {

// Runs during static initialisation and refers to kvx_stream_type by address; objects at namespace
// scope in one file are initialised in the order they are defined.
TypeRegistrar register_kvx_stream({type_order::KvxStream, "KvxStream", &kvx_stream_type, true, nullptr});

PyObject* write_kvx_function(PyObject*, PyObject* args) {
    // The objects to write are an open-ended positional list, so the filename is checked and
    // converted by hand instead of by a format string.
    if (PyTuple_GET_SIZE(args) < 1) {
        PyErr_SetString(PyExc_TypeError, "write_kvx() missing required argument 'filename' (pos 1)");
        return nullptr;
    }
    PyObject* converted = nullptr;
    if (!PyUnicode_FSConverter(PyTuple_GET_ITEM(args, 0), &converted)) return nullptr;
    PyRef name(converted);
    KELVARA_TRY
    velt::ErrorHandler error;
    velt::KvxContainer stream(fs_path_of(name.get()), velt::AbstractKvxStream::Write, error);
    if (raise_error_handler(error)) return nullptr;
    // Declared after the stream and so destroyed before it, while the reference it holds is still
    // valid. Each early return in the loop leaves the guard unfinished.
    AbandonUnlessFinished<velt::KvxContainer> unfinished{stream};
    // Item 0 is the filename, so write_kvx("f", a, b) writes items 1 and 2, and a call with only a
    // filename writes no objects.
    for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(args); ++i)
        if (!kvx_write_python_object(stream, PyTuple_GET_ITEM(args, i))) return nullptr;
    // Set only once every object is written, and before close(), so that the guard no longer
    // treats the stream as incomplete when the file is finished.
    unfinished.finished = true;
    stream.close(error);
    if (raise_error_handler(error)) return nullptr;
    Py_RETURN_NONE;
    KELVARA_CATCH(nullptr)
}

PyObject* load_kvx_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", "only_explicit", "set_config", nullptr};
    PyObject* converted = nullptr;
    int only_explicit = 1, set_config = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|pp:load_kvx", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &converted, &only_explicit, &set_config))
        return nullptr;
    PyRef name(converted);
    KELVARA_TRY
    velt::ErrorHandler error;
    auto core = velt::open_kvx_stream(fs_path_of(name.get()), error);
    if (raise_error_handler(error) || !core) return nullptr;
    // The configuration is read, and applied if asked, before anything is loaded. The dict itself
    // is not returned; it is only tested for failure. A stream of neither known class goes on
    // without a configuration here, whereas KvxStream refuses it.
    if (velt::KvxStream* stream = current_stream(core.get())) {
        PyRef config(read_config(*stream, set_config != 0, error));
        if (!config) return nullptr;
    } else if (auto* legacy = dynamic_cast<velt::Kvx6Stream*>(core.get())) {
        PyRef config(legacy_config(*legacy, set_config != 0));
        if (!config) return nullptr;
    }
    // Both lists are loaded while the stream is open, and the error is checked after each step so
    // that a later step does not run on a failed stream.
    auto components = core->load_components(only_explicit != 0, error);
    if (raise_error_handler(error)) return nullptr;
    auto technologies = core->load_technologies(only_explicit != 0, error);
    if (raise_error_handler(error)) return nullptr;
    core->close(error);
    if (raise_error_handler(error)) return nullptr;
    // The wrappers are made after the close. The vectors of shared pointers keep the native
    // objects alive until then, and no stream is given to remember them.
    PyRef component_list(components_to_list(components, nullptr));
    if (!component_list) return nullptr;
    PyRef list(technologies_to_list(technologies, nullptr));
    if (!list) return nullptr;
    return Py_BuildValue("{sOsO}", "components", component_list.get(), "technologies", list.get());
    KELVARA_CATCH(nullptr)
}

PyObject* load_full_kvx_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", "set_config", nullptr};
    PyObject* converted = nullptr;
    int set_config = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|p:load_full_kvx",
                                     const_cast<char**>(keywords), PyUnicode_FSConverter,
                                     &converted, &set_config))
        return nullptr;
    PyRef name(converted);
    KELVARA_TRY
    velt::ErrorHandler error;
    // Opens the container class directly instead of through open_kvx_stream, so there is no branch
    // for legacy streams here.
    velt::KvxContainer stream(fs_path_of(name.get()), velt::AbstractKvxStream::Read, error);
    if (raise_error_handler(error)) return nullptr;
    PyRef config(read_config(stream, set_config != 0, error));
    if (!config) return nullptr;
    std::vector<velt::KvxTableEntry> entries = stream.explicit_objects;
    // The tuple follows the order of the stream's table, so the position of an object in the
    // result is its position there. The first record that fails ends the call with its exception.
    return tuple_of(entries, [&](const velt::KvxTableEntry& entry) {
        return kvx_object_to_python(entry.location, entry.type, stream, error);
    });
    KELVARA_CATCH(nullptr)
}

PyObject* content_repr_function(PyObject*, PyObject* args, PyObject* kwargs) {
    int include_config = 1;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyObject* value = PyDict_GetItemString(kwargs, "include_config");
        // Rejects an unknown keyword and also extra ones: x=1 alone finds no value, and
        // include_config=False with x=1 makes two entries; both raise the error.
        if (!value || PyDict_GET_SIZE(kwargs) != 1) {
            PyErr_SetString(PyExc_RuntimeError, "Only 'include_config' accepted as keyword argument.");
            return nullptr;
        }
        // Any Python object is accepted for its truth value; -1 means that evaluating it raised,
        // and that exception is passed on.
        include_config = PyObject_IsTrue(value);
        if (include_config < 0) return nullptr;
    }
    KELVARA_TRY
    velt::ErrorHandler error;
    // The whole argument tuple is encoded as one value, so a call with a single object encodes a
    // one-item tuple and not the bare object.
    std::shared_ptr<velt::Native> value = make_native(args);
    std::string bytes = velt::kvx_bytes(value, false, include_config != 0, error);
    if (raise_error_handler(error)) return nullptr;
    // The length is passed explicitly because the encoded bytes may contain zeros.
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    KELVARA_CATCH(nullptr)
}

// Registered without METH_KEYWORDS, so Python itself refuses keyword arguments, including
// filename=, before the function runs.
FunctionRegistrar register_write_kvx(PyMethodDef{
    "write_kvx", write_kvx_function, METH_VARARGS,
    "write_kvx(filename, *args)\n\nSave a kvx file with kelvara or other objects."});
FunctionRegistrar register_load_kvx(PyMethodDef{
    "load_kvx", KELVARA_METHOD(load_kvx_function), METH_VARARGS | METH_KEYWORDS,
    "load_kvx(filename, only_explicit=True, set_config=True)\n\nLoad the contents of a kvx file."});
FunctionRegistrar register_load_full_kvx(PyMethodDef{
    "load_full_kvx", KELVARA_METHOD(load_full_kvx_function), METH_VARARGS | METH_KEYWORDS,
    "load_full_kvx(filename, set_config=True)\n\nLoad all the contents of a kvx file."});
FunctionRegistrar register_content_repr(PyMethodDef{
    "_content_repr", KELVARA_METHOD(content_repr_function), METH_VARARGS | METH_KEYWORDS,
    "_content_repr(*args, include_config=True)\n\nInternal use."});

}  // namespace

// The path holds its own copy of the text, so it stays valid after the caller releases the bytes
// object.
std::filesystem::path fs_path_of(PyObject* fs_bytes) {
    return std::filesystem::path(fs_bytes_text(fs_bytes));
}

}  // namespace kelvara
