// Name tables, name records and properties of the OASIS reader. Names used before their record
// get placeholders beginning with a NUL byte (no name read from a file can), and property strings
// are kept as placeholders until the end of the file, when every bag is rewritten in place.
#include <algorithm>

#include "base/byte_stream.h"
#include "layout/gdsii_reader.h"
#include "layout/oasis_reader.h"

namespace velt::layout {

namespace {

// Joins a NUL byte, a fixed prefix, the kind and the counter: kind "PROPERTY_STRING" with counter
// 7 ends in "PROPERTY_STRING_7". Both callers here raise the counter first, and it is one counter
// for name tables and property strings alike, so two placeholders do not share a text. The NUL is
// built by the count-and-character constructor because a literal that starts with NUL would be
// taken as an empty C string.
std::string placeholder_text(const std::string& kind, uint64_t counter) {
    std::string text(1, '\0');
    text += "KELVARA_OAS_";
    text += kind;
    text += "_";
    text += std::to_string(counter);
    return text;
}

}  // namespace

// Checks the numbering mode, the entry bound, the number and, where asked, the value before
// storing the name. On false the error has been reported, but the mode, the count or the value map
// may already have changed, so a failed insert cannot simply be tried again.
bool OasNameTable::insert(bool implicit, uint64_t number, const std::string& name,
                          std::unordered_map<std::string, std::string>& placeholder_map, ErrorHandler& error) {
    // Callers derive an implicit number from entry_count, so one table cannot hold both kinds: an
    // explicit record in between would raise the count and shift the implicit numbers after it.
    const uint32_t wanted = implicit ? Implicit : Explicit;
    if (mode != Unset && mode != wanted) {
        error.error(table_name + " table mixes implicit and explicit records");
        return false;
    }
    mode = wanted;
    if (++entry_count > oas_bounds::table_entries) {
        error.error(table_name + " table exceeds the configured entry bound");
        return false;
    }
    if (names.count(number)) {
        error.error(table_name + " table repeats reference " + std::to_string(number));
        return false;
    }
    // The value-to-number map is filled only for tables that ask for unique values. There, "A"
    // under 7 and again under 9 is an error; elsewhere both entries stand.
    if (unique_values) {
        auto [it, inserted] = values.emplace(name, number);
        if (!inserted) {
            error.error(table_name + " table assigns one value to multiple references");
            return false;
        }
    }
    names.emplace(number, name);
    // A number used before its record already has a placeholder in someone's data, so that
    // placeholder is now mapped to the name. The entry in placeholders stays, and
    // name_or_placeholder goes on returning it.
    auto placeholder = placeholders.find(number);
    if (placeholder != placeholders.end()) placeholder_map[placeholder->second] = name;
    return true;
}

// Looks at placeholders before names on purpose. Once number 3 has been handed out as a
// placeholder, later uses get the same text even after its record has arrived, so one property
// name does not end up under two keys in the same bag.
std::string OasNameTable::name_or_placeholder(uint64_t number, uint64_t& placeholder_counter) {
    auto placeholder = placeholders.find(number);
    if (placeholder != placeholders.end()) return placeholder->second;
    auto name = names.find(number);
    if (name != names.end()) return name->second;
    // The number is added after the counter: the eighth placeholder of a reader, made for
    // reference 12, ends in "_8_12".
    std::string text = placeholder_text(table_name, ++placeholder_counter) + "_" + std::to_string(number);
    placeholders.emplace(number, text);
    return text;
}

// Meaningful only after the last name record has been read, since an entry in placeholders is not
// removed when its name arrives; it counts as resolved when names holds the same number. With 9
// and 4 both unresolved, the report names 4.
bool OasNameTable::check_references(ErrorHandler& error) const {
    // The smallest unresolved number, so that the report does not depend on hash order.
    bool missing = false;
    uint64_t first = 0;
    for (const auto& [number, text] : placeholders) {
        if (names.count(number)) continue;
        if (!missing || number < first) first = number;
        missing = true;
    }
    if (!missing) return true;
    error.error(table_name + " reference " + std::to_string(first) + " has no name-table entry");
    return false;
}

// Appends source's values behind target's under the same name: {A: [1]} merged with {A: [2], B:
// [3]} gives {A: [1, 2], B: [3]}. The values are copied, so source keeps its own. A null source
// changes nothing and leaves a null target null.
void merge_properties(std::shared_ptr<Properties>& target, const std::shared_ptr<Properties>& source) {
    if (!source) return;
    if (!target) target = std::make_shared<Properties>();
    for (const auto& [name, values] : source->entries) {
        PropertyList& list = target->entries[name];
        list.insert(list.end(), values.begin(), values.end());
    }
}

// Equal texts share one placeholder, so repeated values add nothing to the maps. Unlike the
// placeholder of a name table, this one is mapped to its text at once, because the text is already
// known.
std::string OasReader::property_string_placeholder(const std::string& text) {
    auto found = property_strings_.find(text);
    if (found != property_strings_.end()) return found->second;
    std::string placeholder = placeholder_text("PROPERTY_STRING", ++placeholder_counter_);
    placeholder_map_[placeholder] = text;
    property_strings_.emplace(text, placeholder);
    return placeholder;
}

// Handles the name records with ids 3 to 12, 30 and 31; the caller must pass no others, since the
// last branch takes whatever is left as a PROPSTRING. Each successful path ends in defer_record,
// so that PROPERTY records that follow can still attach to this record.
bool OasReader::parse_name(InputStream& stream, const OasRecordContext& context) {
    // The previous record is finished before the cell state and the modal variables are reset, and
    // a failure in it is reported under its own context. The flush inside defer_record then finds
    // nothing pending.
    if (!flush_pending()) return false;
    in_cell_ = false;
    reset_modal(false);
    const uint64_t id = context.record;
    // Used for records whose properties are not kept. It counts one per bag, so a record followed
    // by three properties adds 1, and one with none adds nothing.
    auto ignored = [this](std::shared_ptr<Properties> properties) {
        if (properties) ++ignored_properties_;
        return true;
    };
    if (id == 11 || id == 12) {
        std::string name;
        // The name is followed by two intervals. Their values are dropped, but they must be
        // decoded to bring the stream to the next record.
        if (!read_string(stream, 'n', name, "OASIS LAYERNAME string") || !skip_layer_interval(stream) ||
            !skip_layer_interval(stream))
            return fail_record(context);
        sink_.add_warning("LAYERNAME metadata was ignored");
        return defer_record(context, ignored);
    }
    if (id == 30 || id == 31) {
        // The number starts as the count of entries so far, which is what an implicit record gets.
        // Only id 31 carries a number of its own and overwrites it.
        uint64_t attribute = 0, number = xnames_.entry_count;
        std::string text;
        if (!read_unsigned(stream, attribute, error_, "OASIS XNAME attribute") ||
            !read_string(stream, 'b', text, "OASIS XNAME string") ||
            (id == 31 && !read_unsigned(stream, number, error_, "OASIS XNAME reference")))
            return fail_record(context);
        // Attribute and text are stored as one value with a NUL between them. The decimal digits
        // contain no NUL, so attribute 1 with text "2x" stays distinct from attribute 12 with text
        // "x".
        std::string value = std::to_string(attribute);
        value.push_back('\0');
        value += text;
        if (!xnames_.insert(id == 30, number, value, placeholder_map_, error_)) return fail_record(context);
        sink_.add_warning("XNAME metadata was ignored");
        return defer_record(context, ignored);
    }
    OasNameTable* table = nullptr;
    char kind = 'n';
    if (id <= 4) {
        table = &cellnames_;
    } else if (id <= 6) {
        table = &textstrings_;
        kind = 'a';
    } else if (id <= 8) {
        table = &propnames_;
    } else {
        table = &propstrings_;
        kind = 'b';
    }
    // From 3 to 10 the odd ids are the implicit forms. XNAME, handled above, is the other way
    // round, with 30 implicit and 31 explicit.
    const bool implicit = (id & 1) != 0;
    std::string name;
    uint64_t number = table->entry_count;
    if (!read_string(stream, kind, name, "OASIS " + table->table_name + " string") ||
        (!implicit && !read_unsigned(stream, number, error_, "OASIS name reference")))
        return fail_record(context);
    if (!table->insert(implicit, number, name, placeholder_map_, error_)) return fail_record(context);
    if (table == &cellnames_) {
        // The sequence number is taken while the record is parsed, not when the action runs at the
        // next flush. The lambda copies name and sequence because both locals are gone by then.
        const uint64_t sequence = sequence_++;
        return defer_record(context, [this, name, sequence](std::shared_ptr<Properties> properties) {
            cellname_records_.push_back(CellnameEntry{name, std::move(properties), sequence});
            return true;
        });
    }
    return defer_record(context, ignored);
}

// False comes in two kinds. With record_error set, the message already names the record and the
// caller must just return; otherwise it is a bare decoding error that the caller still has to pass
// through fail_record.
bool OasReader::read_property_value(InputStream& stream, const OasRecordContext& context, PropertyValue& value,
                                    bool& record_error) {
    record_error = false;
    uint64_t type = 0;
    if (!read_unsigned(stream, type, error_, "OASIS property value type")) return false;
    if (type > 15) {
        report_record_error(error_, label_, context, "property value type exceeds 15");
        record_error = true;
        return false;
    }
    if (type <= 7) {
        static constexpr OasRealTexts texts{"OASIS property integer real",
                                            "OASIS property reciprocal real",
                                            "OASIS property ratio numerator",
                                            "OASIS property ratio denominator",
                                            "OASIS property float",
                                            "OASIS property double",
                                            "OASIS property real",
                                            "OASIS property reciprocal has a zero denominator",
                                            "OASIS property ratio has a zero denominator",
                                            false};
        ExactRational exact;
        if (!read_real_of_type(stream, type, exact, error_, texts, stream.position())) return false;
        const double result = rational_to_double(exact);
        // The constant is the largest finite double, so the test holds for an infinite result, as
        // when a ratio is too large for the type.
        if (result > 1.7976931348623157e308 || result < -1.7976931348623157e308) {
            error_.error("OASIS property real is not finite in the supported representation");
            return false;
        }
        value = result;
        return true;
    }
    if (type == 8) {
        uint64_t n = 0;
        if (!read_unsigned(stream, n, error_, "OASIS unsigned property value")) return false;
        // Integers are stored signed, so an unsigned value must fit int64_t; INT64_MAX itself is
        // accepted.
        if (n > uint64_t(INT64_MAX)) {
            report_record_error(error_, label_, context, "unsigned property value exceeds INT64_MAX");
            record_error = true;
            return false;
        }
        value = int64_t(n);
        return true;
    }
    if (type == 9) {
        int64_t n = 0;
        if (!read_signed(stream, n, error_, "OASIS signed property value")) return false;
        value = n;
        return true;
    }
    if (type <= 12) {
        std::string text;
        const char kind = type == 10 ? 'a' : type == 11 ? 'b' : 'n';
        if (!read_string(stream, kind, text, "OASIS property string")) return false;
        value = property_string_placeholder(text);
        return true;
    }
    uint64_t reference = 0;
    if (!read_unsigned(stream, reference, error_, "OASIS PROPSTRING reference")) return false;
    // The use is recorded with its type, 13 to 15 here, whether or not the string is known yet.
    propstring_uses_.push_back(PropstringUse{reference, uint8_t(type)});
    // A string already known goes through property_string_placeholder, so the stored value is a
    // placeholder here too; name_or_placeholder could return the plain text instead.
    auto known = propstrings_.names.find(reference);
    if (known != propstrings_.names.end())
        value = property_string_placeholder(known->second);
    else
        value = propstrings_.name_or_placeholder(reference, placeholder_counter_);
    return true;
}

// Adds one PROPERTY record to the bag of the pending record, which flush_pending later hands on.
// Paths that have called report_record_error return false directly, since fail_record would wrap
// the finished message in the record's name and place a second time.
bool OasReader::oasis_property(InputStream& stream, const OasRecordContext& context) {
    if (!pending_) {
        report_record_error(error_, label_, context, "PROPERTY has no associable preceding record");
        return false;
    }
    if (++property_records_ > oas_bounds::properties) {
        report_record_error(error_, label_, context, "property count exceeds the configured bound");
        return false;
    }
    std::string name;
    PropertyList values;
    // Record 29 has no body: it repeats both the last name and the last value list, so both must
    // have been set before.
    if (context.record == 29) {
        if (!modal_.has_last_property_name) {
            report_undefined_modal(error_, "last-property-name");
            return fail_record(context);
        }
        if (!modal_.has_last_value_list) {
            report_undefined_modal(error_, "last-value-list");
            return fail_record(context);
        }
        name = modal_.last_property_name;
        values = modal_.last_value_list;
    } else {
        uint8_t info = 0;
        // Bit 0x04 says a name is given, 0x02 that it is a reference, 0x08 that the last values
        // are reused; the high four bits count the values. For example, 0x24 means an inline name
        // and two values, while 0xF6 means a name reference and a separate count, as 15 is the
        // escape.
        if (!stream.read_exact(&info, 1, error_, "OASIS info byte")) return fail_record(context);
        if (!(info & 0x04)) {
            if (!modal_.has_last_property_name) {
                report_undefined_modal(error_, "last-property-name");
                return fail_record(context);
            }
            name = modal_.last_property_name;
        } else if (info & 0x02) {
            uint64_t reference = 0;
            if (!read_unsigned(stream, reference, error_, "OASIS PROPNAME reference")) return fail_record(context);
            name = propnames_.name_or_placeholder(reference, placeholder_counter_);
        } else if (!read_string(stream, 'n', name, "OASIS property name")) {
            return fail_record(context);
        }
        const uint64_t uuuu = info >> 4;
        if (info & 0x08) {
            if (uuuu != 0) {
                report_record_error(error_, label_, context, "PROPERTY value reuse has a nonzero UUUU field");
                return false;
            }
            if (!modal_.has_last_value_list) {
                report_undefined_modal(error_, "last-value-list");
                return fail_record(context);
            }
            values = modal_.last_value_list;
        } else {
            uint64_t count = uuuu;
            if (uuuu == 15 && !read_unsigned(stream, count, error_, "OASIS property value count"))
                return fail_record(context);
            // The subtraction cannot wrap, because the check further down keeps property_values_
            // within the bound. Adding count to the total instead could overflow for a huge count.
            if (count > oas_bounds::property_values - property_values_) {
                report_record_error(error_, label_, context, "property values exceed the configured bound");
                return false;
            }
            // Room grows with the values actually read: a count alone reserves little.
            values.reserve(std::min<uint64_t>(count, 4096));
            for (uint64_t i = 0; i < count; ++i) {
                PropertyValue value;
                bool record_error = false;
                if (!read_property_value(stream, context, value, record_error))
                    return record_error ? false : fail_record(context);
                values.push_back(std::move(value));
            }
        }
        // The modal variables change only once the whole record has been read. The list is copied
        // here, before its elements are moved out below.
        modal_.has_last_property_name = true;
        modal_.last_property_name = name;
        modal_.has_last_value_list = true;
        modal_.last_value_list = values;
    }
    // Reused lists did not pass the count check above, so the total is tested again here. A short
    // record that repeats a long list is charged for its full length.
    if (values.size() > oas_bounds::property_values - property_values_) {
        report_record_error(error_, label_, context, "property values exceed the configured bound");
        return false;
    }
    property_values_ += values.size();
    // The first PROPERTY after a record creates its bag and registers it. The position in
    // registered_ is kept as an index, which stays valid when later registrations make the
    // container grow.
    if (!pending_properties_) {
        pending_properties_ = std::make_shared<Properties>();
        pending_registration_ = registered_.size();
        registered_.push_back(Registered{pending_properties_, {}});
    }
    PropertyValue stored;
    // A single value is stored as a scalar; any other number becomes an array, so a property
    // without values is kept as an empty array.
    if (values.size() == 1) {
        stored = std::move(values[0]);
    } else {
        std::vector<PropertyScalar> array;
        array.reserve(values.size());
        for (PropertyValue& value : values) {
            std::visit(
                [&](auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (!std::is_same_v<T, std::vector<PropertyScalar>>) array.push_back(std::move(v));
                },
                value);
        }
        stored = std::move(array);
    }
    // The value is copied into the registration first and moved into the bag second; the other
    // order would register an emptied value.
    registered_[pending_registration_].entries.emplace_back(name, stored);
    pending_properties_->entries[name].push_back(std::move(stored));
    return true;
}

// Makes one lookup and returns text that is not in the map unchanged, so it can be applied to any
// string, placeholder or not.
std::string OasReader::resolve(const std::string& text) const {
    auto found = placeholder_map_.find(text);
    return found == placeholder_map_.end() ? text : found->second;
}

}  // namespace velt::layout
