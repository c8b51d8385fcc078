#pragma once
// Binding results as numpy arrays, beside new_return_array and create_return_array of the
// converters: every one answers MemoryError "Unable to create return array." (in place of numpy's
// own error) when the array cannot be made.
#include <complex>
#include <vector>

#include "python/module/converters.h"

namespace kelvara {

// A new 1-D complex128 array with copies of the values.
inline PyObject* complex_vector_to_numpy(const std::vector<std::complex<double>>& values) {
    return return_array(complex_array(values.data(), values.size()));
}

}  // namespace kelvara
