#include "technology/technology.h"

#include "base/properties.h"
#include "base/text_format.h"

namespace velt {

std::string Technology::id_string() {
    return pda_id.empty() ? BaseType::id_string() : pda_id;
}

std::string Technology::to_string(bool repr) const {
    if (!repr) {
        std::string text = name.empty() ? "Unnamed technology" : name;
        if (!version.empty()) text += " " + version;
        return text;
    }
    return "Technology(name=\"" + name + "\", version=\"" + version + "\")";
}

bool Technology::operator==(const Technology& other) const {
    return name == other.name && version == other.version;
}

Technology basic_technology() {
    Technology technology;
    technology.name = "Basic Technology";
    technology.version = "2.0.0";
    return technology;
}

}  // namespace velt
