#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../cpp/hierarchy/connectivity_test_support.h"
#include "hierarchy/netlist_cache.h"
#include "python_helpers.h"

namespace test_netlist_keys {

using testing_support::take_error;

// A content key whose serialisation fails drops the Python error pending at that moment (what
// the failed write left), and a key formed without failure leaves a pending error alone, so that
// an error raised by the computation still reaches the caller.
TEST(NetlistKeys, FailedSerialisationDropsOnlyItsOwnError) {
    auto component = hierarchy_test::board("c");
    std::string key;
    PyErr_SetString(PyExc_RuntimeError, "raised by the computation");
    EXPECT_TRUE(velt::connectivity_key(*component, key, true));
    EXPECT_EQ(take_error(), "RuntimeError: raised by the computation");

    component->structures[{7, 0}].push_back(std::make_shared<hierarchy_test::UnwritableStructure>());
    PyErr_SetString(PyExc_RuntimeError, "left by the failed write");
    key.clear();
    EXPECT_FALSE(velt::connectivity_key(*component, key, true));
    EXPECT_EQ(take_error(), "");
}

}  // namespace test_netlist_keys
