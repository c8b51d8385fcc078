#pragma once
// Helpers shared by the tests of the closed-form shapes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/config.h"
#include "geometry/polygon.h"
#include "geometry/polygon_boolean.h"
#include "store/kvx_container.h"
#include "../hex_text.h"

namespace shape_test {

using test_support::hex;

struct ConfigGuard {
    velt::Config saved = velt::config;
    ConfigGuard() {
        velt::config.grid = 100;
        velt::config.tolerance = 500;
    }
    ~ConfigGuard() { velt::config = saved; }
};

// Area of the symmetric difference of two polygons, in square database units.
inline double xor_area(const velt::Polygon& a, const velt::Polygon& b) {
    double total = 0;
    for (velt::Polygon& p : velt::boolean_pair(a, b, velt::BooleanXor)) total += std::fabs(p.area().to_double());
    return total;
}

// The record bytes of a stream without properties (type tag first).
template <class T>
std::string record_bytes(const std::shared_ptr<T>& object) {
    velt::ErrorHandler error;
    velt::KvxContainer stream(false, false, error);
    velt::ByteBuffer out;
    T::write_kvx(stream, out, object, error);
    EXPECT_FALSE(error.failed()) << error.message;
    return out;
}

// Reads one record from bytes with a stream that stores no properties.
template <class T>
std::shared_ptr<T> read_record(const std::string& bytes, velt::ErrorHandler& error) {
    velt::KvxContainer stream(false, false, error);
    stream.input = velt::ByteReader(bytes);
    return T::read_kvx(stream, error);
}

}  // namespace shape_test
