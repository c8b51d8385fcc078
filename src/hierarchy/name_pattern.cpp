#include "hierarchy/name_pattern.h"

#include <exception>

#include <boost/regex.hpp>

namespace velt {

namespace {

// ECMAScript grammar; '.' never matches a line break and '^', '$' hold only at the ends, as
// ECMAScript has them without its multiline flag. The matcher is the non-recursive one: its
// state lives on the heap and runaway matches end with an exception instead of a stack overflow.
constexpr boost::regex::flag_type grammar = boost::regex::ECMAScript | boost::regex::no_mod_s | boost::regex::no_mod_m;

}  // namespace

struct NamePattern::Compiled {
    boost::regex expression;
};

NamePattern::NamePattern(std::string text, std::unique_ptr<Compiled> compiled)
    : text_(std::move(text)), compiled_(std::move(compiled)) {}

NamePattern::~NamePattern() = default;

std::optional<std::string> NamePattern::check(const std::string& text) {
    try {
        boost::regex expression(text, grammar);
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

std::shared_ptr<const NamePattern> NamePattern::compile(const std::string& text, ErrorHandler& error) {
    try {
        auto compiled = std::make_unique<Compiled>(Compiled{boost::regex(text, grammar)});
        return std::shared_ptr<const NamePattern>(new NamePattern(text, std::move(compiled)));
    } catch (const std::exception& e) {
        error.error("Invalid regular expression '" + text + "': " + e.what());
        return nullptr;
    }
}

bool NamePattern::full_match(const std::string& name, ErrorHandler& error) const {
    try {
        return boost::regex_match(name, compiled_->expression);
    } catch (const std::exception& e) {
        error.error("Unable to match the regular expression '" + text_ + "' against a name of " +
                    std::to_string(name.size()) + " bytes: " + e.what());
        return false;
    }
}

}  // namespace velt
