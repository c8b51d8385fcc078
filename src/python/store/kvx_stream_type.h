#pragma once
#include <filesystem>
#include <memory>
#include <vector>

#include "python/module/common.h"
#include "hierarchy/component.h"

namespace kelvara {

// Native stream files opened for writing or reading.
extern PyTypeObject kvx_stream_type;

// The path named by a file-system-encoded bytes object (as the file-system path converter gives it).
std::filesystem::path fs_path_of(PyObject* fs_bytes);

// Drops a new output (a native stream or a store document, through its `abandon()`) unless the
// write was finished: anything short of a complete write (a refused value, an exception) leaves
// no partial file behind.
template <class Output>
struct AbandonUnlessFinished {
    Output& output;
    bool finished = false;
    ~AbandonUnlessFinished() {
        if (!finished) output.abandon();
    }
};

// A new list of the components' wrappers in order; each is also kept by the stream `self` while it
// stays open when one is given. Null with a Python error when a wrapper cannot be made.
PyObject* components_to_list(const std::vector<std::shared_ptr<velt::Component>>& components,
                             PyObject* self = nullptr);

}  // namespace kelvara
