#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "core/layer.h"

namespace velt {

class Structure;
struct CopyContext;

// An electrical end point of a component: a template shape where a conductor may be contacted
// and the layer on which routing from it starts. It makes no layout geometry of its own.
//
// A terminal holds a structure, except one read from a JSON record whose structure is null;
// every operation accepts that one without failing.
class Terminal : public BaseType {
  public:
    std::shared_ptr<Structure> structure;
    Layer routing_layer{};

    Terminal() : BaseType(TerminalTag) {}
    Terminal(const Layer& routing_layer, std::shared_ptr<Structure> structure);

    // Same routing layer and equal structures (both absent, or equal by kind and geometry).
    bool operator==(const Terminal& other) const;
    bool operator!=(const Terminal& other) const { return !(*this == other); }

    // Type tag, routing layer, a presence byte and the structure's own key.
    bool append_content_key(std::string& key, ContentKeyMemo& memo) const override;
    std::string to_string(bool repr) const override;
    // A new terminal without properties, owning a placed copy of the structure.
    Terminal transformed(int64_t tx, int64_t ty, bool x_reflection, double rotation, double magnification,
                         ErrorHandler& error) const;
    // The copy recorded in the context for this terminal, else a new one recorded there; its
    // structure comes through the context's structure map, so shared structures stay shared.
    std::shared_ptr<Terminal> clone(CopyContext& context) const;

    // The structure (and the name, centred on it, when shown) as an SVG fragment when `partial`,
    // else as a whole SVG page.
    std::string to_svg(bool partial, const std::string& name, bool solid, ErrorHandler& error) const;

    // Records.
    KELVARA_RECORD_ENTRY_POINTS(Terminal);
};

}  // namespace velt
