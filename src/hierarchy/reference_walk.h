#pragma once
// A depth-first walk over the references of a hierarchy that keeps its own stack, so deep
// hierarchies do not exhaust the call stack.
#include <memory>
#include <vector>

#include "hierarchy/component.h"
#include "hierarchy/reference.h"

namespace velt {

// Follows the references of `start` depth first, in order. `enter(component, ok)` is called with
// the share of each placed component reached and returns the component whose references to
// follow next (null: none), or clears `ok` to stop the walk; the result is false when it was
// stopped. Lists are read by position at each step, so references added or removed while the
// walk runs count as they stand.
template <class Enter>
bool walk_references(const Component* start, Enter&& enter) {
    struct Frame {
        const Component* component;
        size_t next;
    };
    std::vector<Frame> stack{{start, 0}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next >= frame.component->references.size()) {
            stack.pop_back();
            continue;
        }
        const std::shared_ptr<Reference> reference = frame.component->references[frame.next++];
        if (!reference || !reference->component) continue;
        bool ok = true;
        const Component* next = enter(reference->component, ok);
        if (!ok) return false;
        if (next) stack.push_back({next, 0});
    }
    return true;
}

}  // namespace velt
