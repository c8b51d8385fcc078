#pragma once
// File names given from Python: a str, bytes or path-like object as the file-system bytes the
// interpreter makes of it (PyUnicode_FSConverter, which refuses embedded NUL characters).
#include <string>

#include "python/module/common.h"

namespace kelvara {

// The bytes of a file name that PyUnicode_FSConverter converted (a bytes object).
inline std::string fs_bytes_text(PyObject* converted) {
    return std::string(PyBytes_AS_STRING(converted), static_cast<size_t>(PyBytes_GET_SIZE(converted)));
}

// The file-system bytes of a file name; false with the conversion's error pending.
inline bool parse_fs_path(PyObject* object, std::string& out) {
    PyObject* converted = nullptr;
    if (!PyUnicode_FSConverter(object, &converted)) return false;
    PyRef bytes(converted);
    out = fs_bytes_text(converted);
    return true;
}

// The same of a method's one file-name argument, by position or as `keyword`: `format` is
// "O&:<method>". False with the argument's error pending (MemoryError when the text cannot be
// held), so callers may read it before their own try block.
inline bool parse_fs_path_argument(PyObject* args, PyObject* kwargs, const char* format, const char* keyword,
                                   std::string& out) {
    const char* keywords[] = {keyword, nullptr};
    PyObject* converted = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), PyUnicode_FSConverter,
                                     &converted))
        return false;
    PyRef bytes(converted);
    KELVARA_TRY
    out = fs_bytes_text(converted);
    return true;
    KELVARA_CATCH(false)
}

}  // namespace kelvara
