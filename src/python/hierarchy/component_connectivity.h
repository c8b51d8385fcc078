#pragma once
// The members of Component that declare and list virtual connections and nets, and those that
// report netlists, connectivity and ports found on the layout.
#include <string>
#include <vector>

#include "python/module/common.h"
#include "python/module/containers.h"
#include "python/module/member_accessors.h"
#include "hierarchy/component.h"

namespace kelvara {

extern PyMethodDef component_virtual_methods[];
extern PyGetSetDef component_virtual_getset[];
extern PyMethodDef component_netlist_methods[];

// A net member as (Reference or None, terminal name or (port name, terminal name), repetition
// index).
PyObject* net_member_to_python(const velt::VirtualNetMember& member);
// A list of lists of net members.
PyObject* nets_of_members_to_python(const std::vector<velt::VirtualNet>& nets);

}  // namespace kelvara
