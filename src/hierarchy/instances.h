#pragma once
// Names of what a component places: instances (every repetition of every reference with a
// component, numbered from 0 in reference order, row by row and the column fastest), their ports
// and terminals, and the ends of virtual connections addressed by instance index.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/hash.h"

namespace velt {

class Reference;

// One repetition of one reference, named by the identity of the Reference object (never by
// equality of two references).
struct InstanceKey {
    const Reference* reference = nullptr;
    uint64_t repetition_index = 0;

    bool operator==(const InstanceKey& other) const = default;
};

struct InstanceKeyHash {
    size_t operator()(const InstanceKey& key) const {
        uint64_t seed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key.reference));
        hash_combine(seed, key.repetition_index);
        return static_cast<size_t>(seed);
    }
};

// Instance key to instance index.
using InstanceMap = std::unordered_map<InstanceKey, uint64_t, InstanceKeyHash>;
// Indexed by instance index: the reference and the repetition index of each instance.
using InstanceList = std::vector<std::pair<std::shared_ptr<Reference>, uint64_t>>;

// One port of one instance and the number of modes it carries.
struct InstancePort {
    uint64_t instance = 0;
    std::string port;
    uint32_t modes = 0;

    bool operator==(const InstancePort& other) const = default;
};

struct InstancePortHash {
    size_t operator()(const InstancePort& key) const {
        uint64_t seed = key.instance;
        hash_combine(seed, std::hash<std::string>{}(key.port));
        hash_combine(seed, key.modes);
        return static_cast<size_t>(seed);
    }
};

// A port of an instance, addressed by instance index.
struct InstanceEndpoint {
    uint64_t instance = 0;
    std::string port;

    bool operator==(const InstanceEndpoint& other) const = default;
};

// The instance index that stands for the component's own boundary.
constexpr uint64_t boundary_instance = UINT64_MAX;

// A terminal of an instance (or of the boundary), owned by the port `port` when `port_terminal`
// is set. The port name of a terminal without port takes no part in equality, hash or order.
struct InstanceTerminal {
    uint64_t instance = 0;
    std::string terminal;
    std::string port;
    bool port_terminal = false;

    bool operator==(const InstanceTerminal& other) const {
        return instance == other.instance && port_terminal == other.port_terminal && terminal == other.terminal &&
               (!port_terminal || port == other.port);
    }
    // Terminals without port first; then by instance (the boundary last), terminal name and,
    // for port terminals, port name; names byte by byte.
    bool operator<(const InstanceTerminal& other) const {
        if (port_terminal != other.port_terminal) return !port_terminal;
        if (instance != other.instance) return instance < other.instance;
        const int by_terminal = terminal.compare(other.terminal);
        if (by_terminal != 0) return by_terminal < 0;
        return port_terminal && port.compare(other.port) < 0;
    }
};

struct InstanceTerminalHash {
    size_t operator()(const InstanceTerminal& key) const {
        uint64_t seed = key.instance;
        hash_combine(seed, std::hash<std::string>{}(key.terminal));
        if (key.port_terminal) hash_combine(seed, std::hash<std::string>{}(key.port));
        return static_cast<size_t>(seed);
    }
};

}  // namespace velt
