// Module functions over the JSON store document: _export, _import, _dependencies, _store_type.
#include <filesystem>
#include <sstream>

#include "base/type_tag.h"
#include "core/native.h"
#include "python/core/config_import.h"
#include "python/core/py_native.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/errors.h"
#include "python/module/type_table.h"
#include "python/store/kvx_stream_type.h"
#include "store/store_document.h"

namespace kelvara {

namespace {

// Saves each object as a top-level object of the store; false with a Python exception.
bool store_save_python_objects(velt::Store& store, PyObject* args, velt::ErrorHandler& error) {
    // args is the caller's argument tuple, so the objects read from it are borrowed references
    // that stay alive for the whole call.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
        PyObject* object = PyTuple_GET_ITEM(args, i);
        // A kind that has no save function is treated like an object with no kind at all: both end
        // up in the native branch below.
        const CoreValueKind* kind = core_value_kind_of(object);
        if (kind && kind->save) {
            kind->save(store, object, true, error);
        } else {
            // Everything else (solver objects included) is kept as a native value.
            std::shared_ptr<velt::Native> value = make_native(object);
            // The store has no built-in way to write a native value, so the callback supplies the
            // JSON for it. The flag true marks the value as top-level, just as in the save call of
            // the other branch.
            store.save_object_with(
                value, true,
                [](const std::shared_ptr<velt::Native>& v, velt::Store& s, velt::ErrorHandler& e) {
                    return velt::native_to_json(s, v, e);
                },
                error);
        }
        // Checked after each object, so the first refusal ends the loop and its exception is the
        // one reported; later arguments are not saved.
        if (raise_error_handler(error)) return false;
    }
    // An empty tuple also arrives here, so calling with no objects is a success and not an error.
    return true;
}

// Null can mean two things: no Python conversion exists for the tag (no exception set here), or
// the conversion itself failed. converted_item tells them apart. The pointer is dereferenced at
// once, so callers must not pass an empty one.
PyObject* store_item_to_python(const std::shared_ptr<velt::BaseType>& core) {
    // Tags 0 and 1 are never looked up in the table and count as having no conversion.
    const CoreValueKind* kind = core->type_tag >= 2 ? core_value_kind_for_tag(core->type_tag) : nullptr;
    if (!kind || !kind->to_python) return nullptr;
    return kind->to_python(core);
}

// Adds the TypeError only when no exception is pending, so an error raised inside a conversion
// reaches the caller unchanged. A null result therefore comes with an exception in both cases.
PyObject* converted_item(const std::shared_ptr<velt::BaseType>& core) {
    PyObject* object = store_item_to_python(core);
    if (!object && !PyErr_Occurred())
        PyErr_Format(PyExc_TypeError, "Invalid object type found: %d.", int(core->type_tag));
    return object;
}

// Builds a new dictionary from object id to Python object. The first failure drops the partly
// filled dictionary.
PyObject* store_map_to_dict(const velt::Store::ObjectMap& map) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [id, core] : map) {
        // An id without an object is left out of the dictionary; this also keeps the null pointer
        // away from converted_item.
        if (!core) continue;
        PyRef object(converted_item(core));
        if (!object) return nullptr;
        PyRef key(utf8_to_python(id));
        // PyDict_SetItem takes its own references, so both PyRefs may release theirs at the end of
        // each pass.
        if (!key || PyDict_SetItem(dict.get(), key.get(), object.get()) < 0) return nullptr;
    }
    return dict.release();
}

// Works in both directions: a type name gives its number and a number gives its name. Other
// argument types raise TypeError.
PyObject* store_type_function(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* type_id = nullptr;
    if (!parse_one_argument(args, kwargs, "O:_store_type", "type_id", type_id)) return nullptr;
    KELVARA_TRY
    if (PyUnicode_Check(type_id)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(type_id, &size);
        if (!text) return nullptr;
        // The explicit size makes the lookup see the whole string, even if it contains a zero
        // character.
        velt::TypeTag tag = velt::type_tag_from_name(std::string_view(text, static_cast<size_t>(size)));
        // Void is how the lookup reports an unknown name, so it can't be returned as a valid
        // answer.
        if (tag == velt::Void) {
            PyErr_SetString(PyExc_ValueError, "Invalid 'type_id'.");
            return nullptr;
        }
        return PyLong_FromLong(tag);
    }
    if (PyLong_Check(type_id)) {
        long long value = PyLong_AsLongLong(type_id);
        // -1 is both a legal value and the failure marker. With an exception pending the integer
        // was too large for long long; without one, a real -1 goes on to the range check and gets
        // the ValueError.
        if (value == -1 && PyErr_Occurred()) return nullptr;
        // The range is tested on the signed value, before the cast to unsigned below could turn a
        // negative number into a large one. 0 and type_tag_count itself are both refused.
        if (value < 1 || value >= velt::type_tag_count) {
            PyErr_SetString(PyExc_ValueError, "Invalid 'type_id'.");
            return nullptr;
        }
        std::string name = velt::type_name(static_cast<unsigned>(value));
        return utf8_to_python(name);
    }
    PyErr_SetString(PyExc_TypeError, "Expected str or int type.");
    return nullptr;
    KELVARA_CATCH(nullptr)
}

PyObject* import_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", "byte_repr", "set_config", nullptr};
    PyObject* filename = nullptr;
    PyObject* byte_repr = nullptr;
    int set_config = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O&Op:_import", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &filename, &byte_repr, &set_config))
        return nullptr;
    // The converter hands over a new reference, so it is given an owner before the first return
    // that follows.
    PyRef name(filename);
    bool has_bytes = byte_repr && byte_repr != Py_None;
    // The two sides are equal when both sources are given or when neither is. A byte_repr of None
    // counts as not given.
    if (has_bytes == (filename != nullptr)) {
        PyErr_SetString(PyExc_RuntimeError, "One (and only one) of 'filename' or 'byte_repr' must be set.");
        return nullptr;
    }
    if (has_bytes && !PyBytes_Check(byte_repr)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'byte_repr' must be a bytes instance.");
        return nullptr;
    }
    KELVARA_TRY
    velt::ErrorHandler error;
    std::unique_ptr<velt::StoreDocument> store;
    if (has_bytes) {
        // Copies the bytes with their length, so zero bytes survive and the stream does not depend
        // on the Python object.
        auto stream = std::make_shared<std::stringstream>(std::string(
            PyBytes_AS_STRING(byte_repr), static_cast<size_t>(PyBytes_GET_SIZE(byte_repr))));
        store = std::make_unique<velt::StoreDocument>(stream, velt::Store::Read, error);
    } else {
        store = std::make_unique<velt::StoreDocument>(fs_path_of(name.get()), velt::Store::Read, error);
    }
    if (raise_error_handler(error)) return nullptr;
    PyRef config(import_config_json(*store, set_config != 0, error));
    std::vector<std::shared_ptr<velt::BaseType>> objects;
    if (!error.failed()) objects = store->load_by_type(error);
    store->write_document(error);
    // Store errors are raised before the null config is examined, so a broken document reports its
    // own message and not the general config one.
    if (raise_error_handler(error)) return nullptr;
    if (!config) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error deserializing config.");
        return nullptr;
    }
    PyRef list(list_of(objects, converted_item));
    if (!list) return nullptr;
    // PyTuple_Pack takes its own references to both; the result is (objects, config).
    return PyTuple_Pack(2, list.get(), config.get());
    KELVARA_CATCH(nullptr)
}

PyObject* export_function(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* filename = nullptr;
    // The positional arguments are the objects to export, in any number, so the single keyword is
    // checked by hand. The size test rejects a call that has filename together with another
    // keyword.
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        filename = PyDict_GetItemString(kwargs, "filename");
        if (!filename || PyDict_GET_SIZE(kwargs) != 1) {
            PyErr_SetString(PyExc_RuntimeError, "Only 'filename' is accepted as a keyword argument.");
            return nullptr;
        }
    }
    PyRef name;
    // Passing None is the same as leaving filename out: the document goes to memory.
    if (filename && filename != Py_None) {
        PyObject* converted = nullptr;
        if (!PyUnicode_FSConverter(filename, &converted)) return nullptr;
        name = PyRef(converted);
    }
    KELVARA_TRY
    velt::ErrorHandler error;
    std::shared_ptr<std::stringstream> memory;
    std::unique_ptr<velt::StoreDocument> store;
    if (name) {
        store = std::make_unique<velt::StoreDocument>(fs_path_of(name.get()), velt::Store::Write, error);
    } else {
        // memory keeps a second owner of the stream, so the text can be read back after the
        // document has been written.
        memory = std::make_shared<std::stringstream>();
        store = std::make_unique<velt::StoreDocument>(memory, velt::Store::Write, error);
    }
    if (raise_error_handler(error)) return nullptr;
    // A refused object (or an exception) drops the document: a file keeps what it held.
    AbandonUnlessFinished<velt::StoreDocument> unfinished{*store};
    // The guard is declared after store and so is destroyed before it; on this return it abandons
    // a document that still exists.
    if (!store_save_python_objects(*store, args, error)) return nullptr;
    unfinished.finished = true;
    velt::Store::ObjectMap saved;
    store->write_document(error, &saved);
    if (raise_error_handler(error)) return nullptr;
    PyRef dict(store_map_to_dict(saved));
    if (!dict) return nullptr;
    // A file export returns only the dictionary; an export to memory returns (dictionary, bytes).
    if (name) return dict.release();
    std::string bytes = memory->str();
    PyRef data(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    if (!data) return nullptr;
    return PyTuple_Pack(2, dict.get(), data.get());
    KELVARA_CATCH(nullptr)
}

// Saves the arguments just as an export does, but into a document that is given no file or stream;
// the map of saved objects is the only result.
PyObject* dependencies_function(PyObject*, PyObject* args) {
    KELVARA_TRY
    velt::ErrorHandler error;
    velt::StoreDocument store(error);
    if (raise_error_handler(error)) return nullptr;
    if (!store_save_python_objects(store, args, error)) return nullptr;
    velt::Store::ObjectMap saved;
    store.write_document(error, &saved);
    if (raise_error_handler(error)) return nullptr;
    return store_map_to_dict(saved);
    KELVARA_CATCH(nullptr)
}

FunctionRegistrar register_store_type(PyMethodDef{
    "_store_type", KELVARA_METHOD(store_type_function), METH_VARARGS | METH_KEYWORDS,
    "_store_type(type_id)\n\nConvert between string and numerical types for kelvara objects."});
FunctionRegistrar register_import(PyMethodDef{
    "_import", KELVARA_METHOD(import_function), METH_VARARGS | METH_KEYWORDS,
    "_import(filename=None, byte_repr=None, set_config=False)\n\n"
    "Load the contents of a Kelvara file or byte string."});
FunctionRegistrar register_export(PyMethodDef{
    "_export", KELVARA_METHOD(export_function), METH_VARARGS | METH_KEYWORDS,
    "_export(*args, filename=None)\n\nExport Kelvara objects."});
// Registered without METH_KEYWORDS, so Python itself refuses keyword arguments and the function
// needs no check for them.
FunctionRegistrar register_dependencies(PyMethodDef{
    "_dependencies", dependencies_function, METH_VARARGS,
    "_dependencies(*args)\n\nCollect the objects an export of ``args`` would reference."});

}  // namespace

}  // namespace kelvara
