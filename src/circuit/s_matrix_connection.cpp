#include "circuit/s_matrix_connection.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <set>
#include <unordered_set>

#include "base/checked_math.h"
#include "core/hash.h"

namespace velt {

size_t InstancePortKeyHash::operator()(const InstancePortKey& key) const {
    uint64_t seed = key.instance;
    hash_combine(seed, std::hash<std::string>()(key.name));
    return static_cast<size_t>(seed);
}

size_t InstanceElementKeyHash::operator()(const InstanceElementKey& key) const {
    InstancePortKeyHash port_hash;
    uint64_t seed = port_hash(key.first);
    hash_combine(seed, port_hash(key.second));
    return static_cast<size_t>(seed);
}

namespace {

using Complex = std::complex<double>;
using Values = std::vector<Complex>;

// Plain complex product, without the special handling of infinities.
inline Complex times(const Complex& a, const Complex& b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Which instances are joined: an n × n byte matrix, entry (i, j) = 1 when instances i and j are
// in the same group. Zero pages of the allocation are only touched where entries are set.
class InstanceGroups {
  public:
    explicit InstanceGroups(uint64_t n) : n_(n) {
        if (n > 0 && n > SIZE_MAX / n) throw std::bad_alloc();
        const size_t bytes = static_cast<size_t>(n * n);
        entries_.reset(static_cast<uint8_t*>(std::calloc(bytes ? bytes : 1, 1)));
        if (!entries_) throw std::bad_alloc();
        for (uint64_t i = 0; i < n; ++i) at(i, i) = 1;
    }

    bool joined(uint64_t i, uint64_t j) const { return entries_.get()[i * n_ + j] != 0; }

    void join(uint64_t a, uint64_t b) {
        if (joined(a, b)) return;
        std::vector<uint64_t> group_a, group_b;
        for (uint64_t k = 0; k < n_; ++k) {
            if (joined(a, k)) group_a.push_back(k);
            if (joined(b, k)) group_b.push_back(k);
        }
        for (uint64_t k : group_a)
            for (uint64_t j : group_b) at(j, k) = at(k, j) = 1;
    }

  private:
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    uint8_t& at(uint64_t i, uint64_t j) { return entries_.get()[i * n_ + j]; }

    uint64_t n_;
    std::unique_ptr<uint8_t, Free> entries_;
};

// The mode number of `name` when it is `port` + "@" + a decimal number written without leading
// zeros, as the connection names its port modes.
bool mode_of(const std::string& name, const std::string& port, uint64_t& mode) {
    if (name.size() <= port.size() + 1 || name.compare(0, port.size(), port) != 0 || name[port.size()] != '@')
        return false;
    const size_t first = port.size() + 1;
    if (name[first] == '0' && name.size() > first + 1) return false;
    return parse_decimal_u64(std::string_view(name).substr(first), mode);
}

class Connector {
  public:
    Connector(InstanceElementTable& table, uint64_t num_instances, size_t frequency_count)
        : table_(table),
          groups_(num_instances),
          by_instance_(num_instances),
          zero_(frequency_count),
          frequency_count_(frequency_count) {
        for (const auto& entry : table_) index(&entry.first);
    }

    void apply(const PortConnection& connection) {
        groups_.join(connection.instance_a, connection.instance_b);
        if (connection.modes == 0) return;
        // Modes whose port modes no element names change nothing but that every ordered pair of
        // the group is written; once that is done such modes are skipped, so that a huge mode
        // count costs no more than the modes actually used.
        const std::set<uint64_t> used = used_modes(connection);
        bool pairs_written = false;
        uint64_t m = 0;
        while (m < connection.modes) {
            const bool is_used = used.count(m) != 0;
            if (is_used || !pairs_written) {
                eliminate(connection, m);
                pairs_written = !is_used;
            }
            if (is_used) {
                ++m;
            } else {
                auto next = used.upper_bound(m);
                m = next == used.end() ? connection.modes : *next;
            }
        }
    }

  private:
    using KeySet = std::unordered_set<const InstanceElementKey*>;

    // Element keys are kept per instance of either half, so that an elimination visits only the
    // elements of the group it joins. Keys are nodes of the table and stay put until erased.
    void index(const InstanceElementKey* key) {
        by_instance_[key->first.instance].insert(key);
        by_instance_[key->second.instance].insert(key);
    }
    void unindex(const InstanceElementKey* key) {
        by_instance_[key->first.instance].erase(key);
        by_instance_[key->second.instance].erase(key);
    }

    // The element keys with a half in the group of `instance`, each once.
    std::vector<const InstanceElementKey*> group_keys(uint64_t instance) const {
        std::vector<const InstanceElementKey*> keys;
        for (uint64_t k = 0; k < by_instance_.size(); ++k) {
            if (!groups_.joined(instance, k)) continue;
            for (const InstanceElementKey* key : by_instance_[k])
                if (key->first.instance == k || !groups_.joined(instance, key->first.instance)) keys.push_back(key);
        }
        return keys;
    }

    std::set<uint64_t> used_modes(const PortConnection& c) const {
        std::set<uint64_t> used;
        auto note = [&](const InstancePortKey& key) {
            uint64_t mode;
            if (key.instance == c.instance_a && mode_of(key.name, c.port_a, mode) && mode < c.modes) used.insert(mode);
            if (key.instance == c.instance_b && mode_of(key.name, c.port_b, mode) && mode < c.modes) used.insert(mode);
        };
        for (const InstanceElementKey* key : group_keys(c.instance_a)) {
            note(key->first);
            note(key->second);
        }
        return used;
    }

    const Values& element(const InstancePortKey& x, const InstancePortKey& y) const {
        auto found = table_.find(InstanceElementKey(x, y));
        return found == table_.end() ? zero_ : found->second;
    }

    void eliminate(const PortConnection& c, uint64_t m) {
        const InstancePortKey a{c.instance_a, c.port_a + "@" + std::to_string(m)};
        const InstancePortKey b{c.instance_b, c.port_b + "@" + std::to_string(m)};
        const size_t f = frequency_count_;
        const Values& aa = element(a, a);
        const Values& bb = element(b, b);
        const Values& ab = element(a, b);
        const Values& ba = element(b, a);
        Values d(f), one_minus_ab(f), one_minus_ba(f);
        for (size_t k = 0; k < f; ++k) {
            one_minus_ab[k] = 1.0 - ab[k];
            one_minus_ba[k] = 1.0 - ba[k];
            d[k] = 1.0 / (one_minus_ab[k] * one_minus_ba[k] - aa[k] * bb[k]);
        }

        // Port keys of the joined group; A and B are left out, as their elements go below.
        const std::vector<const InstanceElementKey*> group = group_keys(c.instance_a);
        std::unordered_set<InstancePortKey, InstancePortKeyHash> seen;
        std::vector<InstancePortKey> keys;
        auto collect = [&](const InstancePortKey& key) {
            if (key == a || key == b || !groups_.joined(c.instance_a, key.instance)) return;
            if (seen.insert(key).second) keys.push_back(key);
        };
        for (const InstanceElementKey* key : group) {
            collect(key->first);
            collect(key->second);
        }

        // Per output q: X = (1 - E(A,B)) E(q,A) + E(A,A) E(q,B), Y = (1 - E(B,A)) E(q,B) + E(B,B) E(q,A).
        const size_t count = keys.size();
        std::vector<Values> x(count, Values(f)), y(count, Values(f));
        for (size_t i = 0; i < count; ++i) {
            const Values& qa = element(keys[i], a);
            const Values& qb = element(keys[i], b);
            for (size_t k = 0; k < f; ++k) {
                x[i][k] = times(one_minus_ab[k], qa[k]) + times(aa[k], qb[k]);
                y[i][k] = times(one_minus_ba[k], qb[k]) + times(bb[k], qa[k]);
            }
        }
        // Every new value from the table as it stands, then all written at once.
        std::vector<std::pair<InstanceElementKey, Values>> updated;
        updated.reserve(count * count);
        for (size_t j = 0; j < count; ++j) {
            const Values& bp = element(b, keys[j]);
            const Values& ap = element(a, keys[j]);
            for (size_t i = 0; i < count; ++i) {
                const Values& qp = element(keys[i], keys[j]);
                Values value(f);
                for (size_t k = 0; k < f; ++k)
                    value[k] = qp[k] + times(d[k], times(bp[k], x[i][k]) + times(ap[k], y[i][k]));
                updated.emplace_back(InstanceElementKey(keys[i], keys[j]), std::move(value));
            }
        }
        // Every element touching A or B was in the group before the new values came in.
        for (const InstanceElementKey* key : group) {
            const auto& [input, output] = *key;
            if (!(input == a || input == b || output == a || output == b)) continue;
            auto found = table_.find(*key);
            unindex(key);
            table_.erase(found);
        }
        for (auto& [key, value] : updated) {
            auto [entry, inserted] = table_.try_emplace(std::move(key));
            entry->second = std::move(value);
            if (inserted) index(&entry->first);
        }
    }

    InstanceElementTable& table_;
    InstanceGroups groups_;
    std::vector<KeySet> by_instance_;
    const Values zero_;
    size_t frequency_count_;
};

}  // namespace

void connect_instance_elements(InstanceElementTable& table, const std::vector<PortConnection>& connections,
                               uint64_t num_instances, size_t frequency_count) {
    Connector connector(table, num_instances, frequency_count);
    for (const PortConnection& connection : connections) connector.apply(connection);
}

}  // namespace velt
