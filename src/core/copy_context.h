#pragma once
#include <memory>
#include <string>
#include <unordered_map>

struct _object;  // the interpreter's object type; the core never dereferences it

namespace velt {

class Technology;
class LayerSpec;
class ExtrusionSpec;
class MaskSpec;
class PortSpec;
class Component;
class Reference;
class Structure;
class Structure3D;
class Label;
class Port;
class Port3D;
class Terminal;
class Model;
class TimeStepper;
class Interpolator;

// The memo of one deep copy: per kind of object, the copy made for each source object, so an
// object reached along several paths is copied once and the copies keep the source's sharing.
// Made empty by the operation that starts a copy and passed to every clone below it.
struct CopyContext {
    template <class T>
    using Map = std::unordered_map<const void*, std::shared_ptr<T>>;

    // Borrowed memo dictionary of a Python __deepcopy__ that started the copy, or null.
    _object* python_memo = nullptr;
    // Why a copy failed where no host error says it (a hierarchy nested too deeply); empty
    // otherwise.
    std::string failure;

    Map<Technology> technologies{1};
    Map<LayerSpec> layer_specs{1};
    Map<ExtrusionSpec> extrusion_specs{1};
    Map<MaskSpec> mask_specs{1};
    Map<PortSpec> port_specs{1};
    Map<Component> components{1};
    Map<Reference> references{1};
    Map<Structure> structures{1};
    Map<Structure3D> structures_3d{1};
    Map<Label> labels{1};
    Map<Port> ports{1};
    Map<Port3D> ports_3d{1};
    Map<Terminal> terminals{1};
    Map<Model> models{1};
    Map<TimeStepper> time_steppers{1};
    Map<Interpolator> interpolators{1};

    CopyContext() = default;
    CopyContext(const CopyContext&) = delete;
    CopyContext& operator=(const CopyContext&) = delete;

    // The clone protocol: the copy recorded for `source`, else `make()` recorded and returned.
    // An entry recorded while `make` ran stays; the new copy is still returned. An empty result
    // of `make` is a failure and records nothing.
    template <class T, class Make>
    static std::shared_ptr<T> clone(Map<T>& map, const void* source, Make&& make) {
        auto found = map.find(source);
        if (found != map.end()) return found->second;
        std::shared_ptr<T> copy = make();
        if (copy) map.emplace(source, copy);
        return copy;
    }
};

}  // namespace velt
