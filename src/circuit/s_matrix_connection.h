#pragma once
#include <complex>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velt {

// A port mode of one circuit instance: (instance index, port-mode name such as "P1@0").
struct InstancePortKey {
    uint64_t instance = 0;
    std::string name;

    bool operator==(const InstancePortKey& other) const = default;
};

using InstanceElementKey = std::pair<InstancePortKey, InstancePortKey>;  // (input, output)

struct InstancePortKeyHash {
    size_t operator()(const InstancePortKey& key) const;
};
struct InstanceElementKeyHash {
    size_t operator()(const InstanceElementKey& key) const;
};

// The elements of every instance of a circuit, each with one value per frequency.
using InstanceElementTable =
    std::unordered_map<InstanceElementKey, std::vector<std::complex<double>>, InstanceElementKeyHash>;

// Port `port_a` of instance `instance_a` joined to port `port_b` of `instance_b` over `modes`
// modes (port names without mode suffix).
struct PortConnection {
    uint64_t instance_a = 0;
    std::string port_a;
    uint64_t instance_b = 0;
    std::string port_b;
    uint64_t modes = 0;
};

// Eliminates every connected pair of port modes, connection by connection, mode by mode, leaving
// the elements between the unconnected port modes. Every instance index must be below
// `num_instances` and every element must hold `frequency_count` values (the caller checks both).
// Touches no shared state, so calls on different tables may run at the same time. Throws
// std::bad_alloc when the instance groups or the tables cannot be allocated.
void connect_instance_elements(InstanceElementTable& table, const std::vector<PortConnection>& connections,
                               uint64_t num_instances, size_t frequency_count);

}  // namespace velt
