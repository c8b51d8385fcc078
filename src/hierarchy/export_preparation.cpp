/*
 * Collects the components that go into a layout file and settles their names.
 * prepare_export_components first tries the sources as they are; if a pre-export function is given
 * or a name is empty or repeated, it exports copies and renames those. The export map doubles as
 * the visited set of both walks, so a component shared by several top components is listed once.
 * Names are handed out through a NamesMap in list order, so an earlier component has first claim
 * to a name.
 */
#include "hierarchy/export_preparation.h"

#include <unordered_set>
#include <utility>

#include "core/copy_context.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "hierarchy/reference_walk.h"

namespace velt {

namespace {

// A pointer that does not own the component (releasing it does nothing).
std::shared_ptr<Component> unowned(Component* component) {
    // The aliasing constructor with an empty owner gives a pointer whose use count is 0, so the
    // sources must outlive the list and map.
    return std::shared_ptr<Component>(std::shared_ptr<Component>(), component);
}

}  // namespace

void collect_export_components(Component* component, std::vector<std::shared_ptr<Component>>& export_list,
                               ExportMap& export_map) {
    auto enter = [&](Component* c) -> Component* {
        // Null tells the walk that this component was entered before, which also ends reference
        // cycles.
        if (export_map.count(c)) return nullptr;
        auto held = unowned(c);
        export_map.emplace(c, held);
        export_list.push_back(std::move(held));
        return c;
    };
    if (component && enter(component))
        walk_references(component, [&](const std::shared_ptr<Component>& c, bool&) { return enter(c.get()); });
}

bool copy_export_hierarchy(Component* component, std::vector<std::shared_ptr<Component>>& export_list,
                           ExportMap& export_map, CopyContext& context, const PreExportFunction& pre_export) {
    auto enter = [&](Component* c, bool& ok) -> Component* {
        if (export_map.count(c)) return nullptr;
        std::shared_ptr<Component> copy = c->copy(false, false, context);
        if (!copy || (pre_export && !pre_export(copy))) {
            ok = false;
            return nullptr;
        }
        // The map is keyed by the source while the walk goes on through the copy. A failed copy is
        // never entered, but earlier ones stay in the list and map.
        export_map.emplace(c, copy);
        export_list.push_back(copy);
        // The copy's references, as the function left them, are followed next.
        return copy.get();
    };
    if (!component) return true;
    bool ok = true;
    Component* first = enter(component, ok);
    if (!ok) return false;
    // A null first with ok still true means that an earlier top component already brought this one
    // in, which is a success.
    return !first ||
           walk_references(first, [&](const std::shared_ptr<Component>& c, bool& ok_) { return enter(c.get(), ok_); });
}

std::string unique_component_name(const Component& component, NamesMap& names) {
    std::string name = component.name.empty() ? std::string("C_0") : component.name;
    auto found = names.find(name);
    if (found == names.end()) {
        names.emplace(name, &component);
        return name;
    }
    // Asking again for the holder of a name returns it unchanged. Without this, a shared
    // dependency already renamed "A_1" would become "A_1_1" on the next visit.
    if (found->second == &component) return name;
    const std::string base = component.name.empty() ? std::string("C") : component.name;
    for (uint64_t k = 1;; ++k) {
        std::string candidate = base + "_" + std::to_string(k);
        // The emplace tests and claims the name in one step. Components named A, A and A_1, in
        // that order, end as A, A_1 and A_1_1, as the second has taken the third's name.
        if (names.emplace(candidate, &component).second) return candidate;
    }
}

bool prepare_export_components(const std::vector<Component*>& top_components,
                               std::vector<std::shared_ptr<Component>>& export_list, ExportMap& export_map,
                               const PreExportFunction& pre_export, ErrorHandler& error) {
    if (!pre_export) {
        for (Component* top : top_components) collect_export_components(top, export_list, export_map);
        std::unordered_set<std::string> seen;
        bool unique = true;
        for (const auto& component : export_list) {
            if (component->name.empty() || !seen.insert(component->name).second) {
                unique = false;
                break;
            }
        }
        if (unique) return true;
        // Both must be emptied: sources left in the map would count as visited, and the copying
        // walk would skip them.
        export_list.clear();
        export_map.clear();
    }

    CopyContext context;
    for (Component* top : top_components)
        if (!copy_export_hierarchy(top, export_list, export_map, context, pre_export)) return false;

    NamesMap names;
    std::vector<std::string> renamed;
    for (const auto& component : export_list) {
        std::string name = unique_component_name(*component, names);
        if (name == component->name) continue;
        // The list holds copies at this point, so the user's components keep their names.
        component->name = name;
        renamed.push_back(std::move(name));
    }
    // The warning is withheld when an error is already recorded.
    if (!renamed.empty() && !error.failed()) {
        std::string text =
            "The following components have been renamed in the layout because all names must be non-empty and "
            "unique: '";
        for (size_t i = 0; i < renamed.size(); ++i) {
            if (i) text += "', '";
            text += renamed[i];
        }
        text += "'.";
        error.warning(std::move(text));
    }
    return true;
}

std::vector<std::shared_ptr<Component>> ordered_dependencies(const Component& component) {
    DependencySet set;
    std::vector<std::shared_ptr<Component>> order;
    component.collect_dependencies(set, &order);
    return order;
}

std::vector<std::shared_ptr<Component>> set_unique_names(const std::vector<std::shared_ptr<Component>>& components) {
    NamesMap names;
    std::vector<std::shared_ptr<Component>> renamed;
    auto name_one = [&](const std::shared_ptr<Component>& component) {
        std::string name = unique_component_name(*component, names);
        // A component reached again through another parent gets its current name back and returns
        // here, so it is not listed twice.
        if (name == component->name) return;
        component->name = std::move(name);
        renamed.push_back(component);
    };
    for (const auto& component : components) {
        if (!component) continue;
        name_one(component);
        for (const auto& dependency : ordered_dependencies(*component)) name_one(dependency);
    }
    return renamed;
}

std::string layout_file_name(const std::string& name, const std::string& extension) {
    std::string result;
    // Bytes above 0x7E are dropped, so a multi-byte UTF-8 character vanishes whole. The name
    // "a/b:1" with ".gds" gives "ab1.gds".
    for (unsigned char byte : name)
        if (byte >= 0x20 && byte <= 0x7E && byte != '/' && byte != ':' && byte != '\\') result += char(byte);
    if (result.empty()) result = "component";
    return result + extension;
}

}  // namespace velt
