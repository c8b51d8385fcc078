/*
 * Copies property bags, prints them as text and appends GDSII properties to them. Printing walks
 * the entries and hands each value to a helper, which in turn uses a second helper for the scalars
 * of an array. Both helpers choose the form by variant index, so their cases must follow the order
 * of alternatives in the header.
 */
#include "base/properties.h"

#include "base/text_format.h"

namespace velt {

// The map assignment copies every list, so later changes to either bag leave the other as it was.
std::shared_ptr<Properties> Properties::copy(const Properties& source) {
    auto result = std::make_shared<Properties>();
    result->entries = source.entries;
    return result;
}

namespace {

void write_scalar_text(std::ostream& out, const PropertyScalar& scalar) {
    switch (scalar.index()) {
        case 0: out << std::get<0>(scalar); break;
        case 1: out << format_g(std::get<1>(scalar)); break;
        default:
            out << "b\"";
            escape_repr(std::get<2>(scalar), out);
            out << '"';
    }
}

void write_value_text(std::ostream& out, const PropertyValue& value) {
    switch (value.index()) {
        case 0: out << std::get<0>(value); break;
        case 1: out << format_g(std::get<1>(value)); break;
        case 2:
            out << "b\"";
            escape_repr(std::get<2>(value), out);
            out << '"';
            break;
        default: {
            out << '[';
            bool first = true;
            for (const PropertyScalar& scalar : std::get<3>(value)) {
                if (!first) out << ", ";
                first = false;
                write_scalar_text(out, scalar);
            }
            out << ']';
        }
    }
}

}  // namespace

std::string Properties::to_string(bool repr) const {
    TextStream out;
    if (!repr) {
        out << "Properties with " << entries.size() << (entries.size() == 1 ? " value" : " values");
        return out.str();
    }
    out << "Properties(";
    if (!entries.empty()) {
        out << "**{";
        bool first = true;
        for (const auto& [key, list] : entries) {
            if (!first) out << ", ";
            first = false;
            out << '"';
            escape_repr(key, out);
            out << "\": ";
            // A single value prints without list brackets: one integer 5 gives `"a": 5`, an empty
            // list `"a": []`. One array value of 1 and 2 therefore prints the same `[1, 2]` as two
            // separate integers.
            if (list.size() == 1) {
                write_value_text(out, list.front());
            } else {
                out << '[';
                for (size_t i = 0; i < list.size(); ++i) {
                    if (i) out << ", ";
                    write_value_text(out, list[i]);
                }
                out << ']';
            }
        }
        out << '}';
    }
    out << ')';
    return out.str();
}

void properties_add_gds_property(std::shared_ptr<Properties>& slot, int64_t attribute,
                                 std::string value) {
    if (!slot) slot = std::make_shared<Properties>();
    PropertyList& list = slot->entries["S_GDS_PROPERTY"];
    // Each call adds one array value of two scalars, so a repeated attribute adds another pair and
    // replaces nothing.
    list.emplace_back(std::vector<PropertyScalar>{attribute, std::move(value)});
}

}  // namespace velt
