#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "base/varint.h"
#include "timedomain/time_series.h"

namespace velt {

namespace {

// Top-level time series of a store document load through this loader.
[[maybe_unused]] const TopLevelLoader<TimeSeries> time_series_top_level_loader(TimeSeriesTag);
constexpr uint8_t time_series_version = 0;
const char invalid_time_series_data[] = "Invalid TimeSeries data.";

// a * b, false when the product does not fit in 64 bits.
bool series_product(uint64_t a, uint64_t b, uint64_t& product) { return !__builtin_mul_overflow(a, b, &product); }

constexpr double two_to_63 = 9223372036854775808.0;

// A stored time index (a float64 in native records): truncated toward zero; NaN and values outside
// the int64 range [-2^63, 2^63) are refused.
bool series_index_from_double(double stored, int64_t& index) {
    const double truncated = std::trunc(stored);
    if (!(truncated >= -two_to_63 && truncated < two_to_63)) return false;
    index = static_cast<int64_t>(truncated);
    return true;
}

// The float64 a time index is stored as: the nearest one, except that the indices from 2^63 - 512
// up, which round to 2^63 (outside the int64 range), take the largest float64 below it, so that a
// series saved can always be read.
double series_index_to_double(int64_t index) {
    const double stored = static_cast<double>(index);
    return stored < two_to_63 ? stored : std::nextafter(two_to_63, 0.0);
}

// The JSON time index. Integers must fit int64 exactly; a float stands for a decimal that did not
// parse as an integer, so one of magnitude 2^63 (what every integer just outside the range rounds
// to) is refused as well.
int64_t series_index_from_json(const nlohmann::json& value) {
    if (value.is_number_float() && !(std::trunc(value.get<double>()) > -two_to_63))
        throw std::runtime_error(invalid_time_series_data);
    try {
        return json_to_int64(value);
    } catch (const std::out_of_range&) {
        throw std::runtime_error(invalid_time_series_data);
    }
}

// A series without keys holds no values that could give it a length: the only one that can be made
// has length 1 (a stored one of any other length would stand for samples nothing holds).
bool series_shape_ok(uint64_t rows, uint64_t columns) { return rows > 0 || columns == 1; }

// Keys are unique: a repeated key would make every row after its first unreachable.
bool series_keys_unique(const std::vector<std::string>& keys) {
    std::vector<std::string_view> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

// A JSON size of the "shape" member as a count; negative or out-of-range values are invalid data.
uint64_t series_shape_count(const nlohmann::json& value) {
    int64_t count = 0;
    try {
        count = json_to_int64(value);
    } catch (const std::out_of_range&) {
        throw std::runtime_error(invalid_time_series_data);
    }
    if (count < 0) throw std::runtime_error(invalid_time_series_data);
    return static_cast<uint64_t>(count);
}

}  // namespace

void TimeSeries::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<TimeSeries>& series,
                           ErrorHandler& error) {
    const TimeSeries& s = *series;
    stream.write_base(out, s, time_series_version, error);
    write_varint(out, s.keys_.size());
    write_varint(out, s.columns_);
    out.reserve(out.size() + s.values_.size() * 16);
    for (const Complex& v : s.values_) {
        write_double(out, v.real());
        write_double(out, v.imag());
    }
    for (const std::string& key : s.keys_) write_string(out, key);
    write_double(out, s.time_step_);
    write_double(out, series_index_to_double(s.time_index_));
}

std::shared_ptr<TimeSeries> TimeSeries::read_kvx(KvxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_base(TimeSeriesTag, time_series_version, properties, error)) return nullptr;
    const uint64_t rows = stream.read_varint();
    const uint64_t columns = stream.read_varint();
    if (stream.truncated(error)) return nullptr;
    // A length is a signed 64-bit count everywhere else (JSON records, Python).
    if (columns > uint64_t(std::numeric_limits<int64_t>::max()) || !series_shape_ok(rows, columns)) {
        error.error(invalid_time_series_data);
        return nullptr;
    }
    // Values, one length byte per key at least, then the time step and index: all must be there
    // before anything is reserved.
    uint64_t samples = 0, value_bytes = 0, needed = 0;
    if (!series_product(rows, columns, samples) || !series_product(samples, 16, value_bytes) ||
        __builtin_add_overflow(value_bytes, rows, &needed) || __builtin_add_overflow(needed, 16, &needed)) {
        stream.check_count(std::numeric_limits<uint64_t>::max(), 1, error);
        return nullptr;
    }
    if (needed > stream.input.remaining()) {
        stream.input.set_failed();
        stream.truncated(error);
        return nullptr;
    }
    // Every value is read in below: the storage is not written first.
    SampleBuffer values(samples);
    for (Complex& v : values) {
        const double re = stream.read_double();
        v = Complex(re, stream.read_double());
    }
    std::vector<std::string> keys(rows);
    for (std::string& key : keys) {
        key = stream.read_string();
        if (stream.input.failed()) break;
    }
    const double time_step = stream.read_double();
    const double stored_index = stream.read_double();
    if (stream.truncated(error)) return nullptr;
    int64_t time_index = 0;
    if (!series_index_from_double(stored_index, time_index) || !series_keys_unique(keys)) {
        error.error(invalid_time_series_data);
        return nullptr;
    }
    auto series = std::make_shared<TimeSeries>(std::move(keys), columns, std::move(values), time_step, time_index);
    series->properties = std::move(properties);
    return series;
}

nlohmann::json TimeSeries::to_json(const TimeSeries& series, Store&, ErrorHandler&) {
    nlohmann::json values = nlohmann::json::array();
    values.get_ref<nlohmann::json::array_t&>().reserve(series.values_.size() * 2);
    for (const Complex& v : series.values_) {
        values.push_back(v.real());
        values.push_back(v.imag());
    }
    return {{"type", int(TimeSeriesTag)},
            {"type_version", "0.0"},
            {"shape", {series.keys_.size(), series.columns_, 2}},
            {"values", std::move(values)},
            {"keys", series.keys_},
            {"time_step", series.time_step_},
            {"time_index", series.time_index_},
            {"properties", Properties::to_json(series.properties)}};
}

std::shared_ptr<TimeSeries> TimeSeries::from_json(const nlohmann::json& value, Store&, ErrorHandler& error) {
    if (!expect_json_type(value, TimeSeriesTag, error)) return nullptr;
    const auto& key_list = value.at("keys").get_ref<const nlohmann::json::array_t&>();
    std::vector<std::string> keys;
    keys.reserve(key_list.size());
    for (const nlohmann::json& key : key_list) keys.push_back(key.get<std::string>());
    const double time_step = json_to_double(value.at("time_step"));
    const int64_t time_index = series_index_from_json(value.at("time_index"));
    const auto& numbers = value.at("values").get_ref<const nlohmann::json::array_t&>();
    const nlohmann::json& shape = value.at("shape");
    const uint64_t rows = series_shape_count(shape.at(0));
    const uint64_t columns = series_shape_count(shape.at(1));
    uint64_t samples = 0, count = 0;
    if (!series_product(rows, columns, samples) || !series_product(samples, 2, count) || count != numbers.size() ||
        rows != keys.size() || shape.at(2) != 2 || !series_shape_ok(rows, columns) || !series_keys_unique(keys))
        throw std::runtime_error(invalid_time_series_data);
    auto series = std::make_shared<TimeSeries>(std::move(keys), columns, time_step, time_index);
    for (uint64_t i = 0; i < samples; ++i)
        series->values_[i] = Complex(json_to_double(numbers[2 * i]), json_to_double(numbers[2 * i + 1]));
    read_json_properties(value, series->properties, error);
    return series;
}

}  // namespace velt
