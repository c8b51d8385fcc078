/*
 * Writes and reads interpolators in two forms, the binary kvx stream and JSON, each with a writer
 * and a reader that must stay in step. The binary form stores the sample count once and relies on
 * field order, so a change to `write_kvx` needs a new version number and a matching branch in
 * `read_kvx`. Both readers settle the sizes first, fill a fresh object, and return null after
 * reporting a size that does not fit. The sample table is not stored; it is rebuilt on first
 * evaluation.
 */
#include <limits>
#include <stdexcept>

#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "core/interpolator.h"

namespace velt {

namespace {

// Version 0 records have no dimension count and no parameter names, and those below 2 have no
// extrapolation byte; `read_kvx` fills in the defaults.
constexpr uint8_t interpolator_version = 2;

template <size_t N>
int32_t code_from_json(const nlohmann::json& value, const char* const (&names)[N]) {
    // Anything but a known name falls back to code 0, the first entry of the table, without an
    // error.
    if (!value.is_string()) return 0;
    const std::string& text = value.get_ref<const std::string&>();
    for (size_t i = 0; i < N; ++i)
        if (text == names[i]) return static_cast<int32_t>(i);
    return 0;
}

template <size_t N>
const char* code_to_json(const char* const (&names)[N], int32_t code) {
    // A code outside the table is written as the first name, so that the document holds only names
    // `code_from_json` knows.
    return code >= 0 && static_cast<size_t>(code) < N ? names[code] : names[0];
}

// Top-level objects of this class in a store document load through this loader.
[[maybe_unused]] const TopLevelLoader<Interpolator> interpolator_loader(InterpolatorTag);
}  // namespace

void Interpolator::write_kvx(KvxStream& stream, ByteBuffer& out,
                             const std::shared_ptr<Interpolator>& interpolator, ErrorHandler& error) {
    const Interpolator& self = *interpolator;
    stream.write_base(out, self, interpolator_version, error);
    const uint64_t n = self.samples(), d = self.dimensions();
    write_varint(out, n);
    write_varint(out, d);
    // Eigen stores the matrix by columns, so the coordinates of one sample lie together: with D =
    // 2 the order is x(0,0), x(1,0), x(0,1), x(1,1). `read_kvx` fills its matrix in the same
    // order.
    const double* coordinates = self.x.data();
    for (uint64_t i = 0; i < n * d; ++i) write_double(out, coordinates[i]);
    write_varint(out, self.y.size());
    for (const InterpolatorValue& value : self.y) {
        write_byte(out, value.real ? 1 : 0);
        // The number of samples is not repeated per output. Each must hold exactly n, or the
        // reader would take the bytes that follow at the wrong place.
        for (const std::complex<double>& sample : value.samples) {
            write_double(out, sample.real());
            // The flag byte before the samples tells the reader whether imaginary parts follow: a
            // sample takes 8 bytes when real and 16 when complex.
            if (!value.real) write_double(out, sample.imag());
        }
    }
    write_varint(out, self.parameter_names.size());
    for (const std::string& name : self.parameter_names) write_string(out, name);
    // Codes are narrowed to one byte, so only values from 0 to 255 survive the round trip.
    write_byte(out, static_cast<uint8_t>(self.method));
    write_byte(out, static_cast<uint8_t>(self.coords));
    write_byte(out, static_cast<uint8_t>(self.extrapolation));
    write_byte(out, self.scalar_value ? 1 : 0);
}

std::shared_ptr<Interpolator> Interpolator::read_kvx(KvxStream& stream, ErrorHandler& error) {
    auto result = std::make_shared<Interpolator>();
    if (!stream.read_base(InterpolatorTag, interpolator_version, result->properties, error)) return nullptr;
    const uint8_t version = stream.type_versions[InterpolatorTag];

    // Every count is checked against what is left of the input before anything is reserved.
    const uint64_t n = stream.read_varint();
    if (stream.truncated(error) || !stream.check_count(n, 1, error)) return nullptr;
    // A version 0 record has a single parameter and no count to read; reading one here would
    // consume the first coordinate.
    const uint64_t d = version == 0 ? 1 : stream.read_varint();
    if (stream.truncated(error)) return nullptr;
    // Samples without coordinates cannot be interpolated; the writer and the document refuse them.
    if (d == 0 && n > 0) {
        error.error("Invalid 'Interpolator' dimension.");
        return nullptr;
    }
    // Each sample brings d coordinates of 8 bytes, so one unit of d costs 8 * n bytes: 80 for ten
    // samples. This must pass before n * d sizes the matrix.
    if (d > 0 && n > 0 && !stream.check_count(d, 8 * n, error)) return nullptr;
    // Without samples nothing bounds D by the input; it must still be a matrix dimension.
    if (d > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        stream.input.set_failed();
        error.error("Invalid count in kvx stream: corrupted or invalid file.");
        return nullptr;
    }
    // Eigen leaves the entries unset on a resize; the loop below fills every one.
    result->x.resize(static_cast<Eigen::Index>(d), static_cast<Eigen::Index>(n));
    double* coordinates = result->x.data();
    for (uint64_t i = 0; i < n * d; ++i) coordinates[i] = stream.read_double();

    const uint64_t m = stream.read_varint();
    // An output takes at least its flag byte and n real samples, so 1 + 8 * n is the least size of
    // one: 81 bytes for ten samples.
    if (stream.truncated(error) || !stream.check_count(m, 1 + 8 * n, error)) return nullptr;
    result->y.resize(m);
    for (InterpolatorValue& value : result->y) {
        value.real = stream.read_byte() != 0;
        // The earlier check assumed real outputs; a complex one needs twice the room, which is
        // known only once its flag is read.
        if (stream.truncated(error) || !stream.check_count(n, value.real ? 8 : 16, error)) return nullptr;
        value.samples.resize(n);
        for (std::complex<double>& sample : value.samples) {
            double real = stream.read_double();
            double imag = value.real ? 0.0 : stream.read_double();
            sample = {real, imag};
        }
    }

    if (version != 0) {
        const uint64_t k = stream.read_varint();
        if (stream.truncated(error)) return nullptr;
        // Names are optional, but when given there must be one per parameter.
        if (k != 0 && k != d) {
            error.error("parameter_names size must match the number of dimensions in x.");
            return nullptr;
        }
        // Equality with d is not enough before the reserve: without samples, d itself was not held
        // against the input size.
        if (!stream.check_count(k, 1, error)) return nullptr;
        result->parameter_names.reserve(k);
        for (uint64_t i = 0; i < k; ++i) result->parameter_names.push_back(stream.read_string());
    }
    result->method = stream.read_byte();
    result->coords = stream.read_byte();
    // The byte is read only where the record has it; otherwise `scalar_value` below would be taken
    // from the wrong position.
    result->extrapolation = version >= 2 ? int32_t{stream.read_byte()} : int32_t{Extrapolate};
    result->scalar_value = stream.read_byte() != 0;
    // The reads since the last check are tested together here, so a record that ends early does
    // not come back as a half-filled object.
    if (stream.truncated(error)) return nullptr;
    return result;
}

nlohmann::json Interpolator::to_json(const Interpolator& interpolator, Store&, ErrorHandler&) {
    const uint64_t n = interpolator.samples(), d = interpolator.dimensions();
    nlohmann::json x = nlohmann::json::array();
    for (uint64_t j = 0; j < n; ++j) {
        nlohmann::json sample = nlohmann::json::array();
        // Coordinates are wrapped in a list even for a single parameter, as `from_json` takes the
        // dimension from the length of the first sample.
        for (uint64_t k = 0; k < d; ++k)
            sample.push_back(interpolator.x(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(j)));
        x.push_back(std::move(sample));
    }
    nlohmann::json y = nlohmann::json::array();
    for (const InterpolatorValue& value : interpolator.y) {
        nlohmann::json samples = nlohmann::json::array();
        for (const std::complex<double>& sample : value.samples) {
            // No flag is written for the kind of an output: a bare number marks a real sample and
            // a pair a complex one, and `from_json` decides by the first.
            if (value.real)
                samples.push_back(sample.real());
            else
                samples.push_back({sample.real(), sample.imag()});
        }
        y.push_back(std::move(samples));
    }
    return {
        {"type", static_cast<int>(InterpolatorTag)},
        {"type_version", "0.0"},
        {"scalar_value", interpolator.scalar_value ? 1 : 0},
        {"method", code_to_json(method_names, interpolator.method)},
        {"coords", code_to_json(coords_names, interpolator.coords)},
        {"extrapolation", code_to_json(extrapolation_names, interpolator.extrapolation)},
        {"parameter_names", interpolator.parameter_names},
        {"x", std::move(x)},
        {"y", std::move(y)},
        {"properties", Properties::to_json(interpolator.properties)},
    };
}

std::shared_ptr<Interpolator> Interpolator::from_json(const nlohmann::json& value, Store&,
                                                      ErrorHandler& error) {
    if (!expect_json_type(value, InterpolatorTag, error)) return nullptr;
    auto result = std::make_shared<Interpolator>();

    // `at` throws when a key is absent, so a missing field leaves by exception, not through
    // `error`.
    result->scalar_value = bool_from_json(value.at("scalar_value"));

    result->method = code_from_json(value.at("method"), method_names);
    result->coords = code_from_json(value.at("coords"), coords_names);
    result->extrapolation = code_from_json(value.at("extrapolation"), extrapolation_names);

    const nlohmann::json& x = value.at("x");
    const uint64_t n = x.size();
    uint64_t d = 0;
    if (n > 0) {
        bool first = true;
        bool mismatch = false;
        // A first pass only measures: the first sample sets d and the others must match it. The
        // matrix is sized from that, and the second pass writes without checking its row, so a
        // longer sample must be refused before it. The callback cannot return from this function,
        // hence the flag.
        for_each_json_item(x, [&](const nlohmann::json& sample) {
            if (first) {
                d = sample.size();
                first = false;
            } else if (sample.size() != d) {
                mismatch = true;
            }
        });
        if (d == 0) {
            error.error("Invalid 'Interpolator' dimension.");
            return nullptr;
        }
        if (mismatch) {
            error.error("All 'Interpolator' samples must have the same dimension.");
            return nullptr;
        }
    }
    result->x.resize(static_cast<Eigen::Index>(d), static_cast<Eigen::Index>(n));
    Eigen::Index column = 0;
    for_each_json_item(x, [&](const nlohmann::json& sample) {
        Eigen::Index row = 0;
        // The row counter starts again for every sample, and the column moves on after it.
        for_each_json_item(sample, [&](const nlohmann::json& coordinate) {
            result->x(row++, column) = json_to_double(coordinate);
        });
        ++column;
    });

    // Each output in turn: its size, then its samples (the first failure stops the reading).
    const nlohmann::json& y = value.at("y");
    bool size_mismatch = false;
    result->y.reserve(y.size());
    for_each_json_item(y, [&](const nlohmann::json& output) {
        // Once one output has the wrong size the remaining ones are skipped; the error is reported
        // once, after the loop.
        if (size_mismatch || output.size() != n) {
            size_mismatch = true;
            return;
        }
        InterpolatorValue item;
        if (output.size() > 0) {
            // The first sample settles the kind for the whole output: [1, 2] reads as real, [[1,
            // 0], [2, 0]] as complex even though its imaginary parts are zero. An empty output has
            // no sample to ask and keeps the default, complex.
            item.real = output.at(0).is_number();
            item.samples.reserve(n);
            for (const nlohmann::json& sample : output) {
                if (item.real)
                    item.samples.emplace_back(json_to_double(sample), 0.0);
                else
                    item.samples.emplace_back(json_to_double(sample.at(0)), json_to_double(sample.at(1)));
            }
        }
        result->y.push_back(std::move(item));
    });
    if (size_mismatch) {
        error.error("Size of 'Interpolator' values must match the number of samples.");
        return nullptr;
    }

    result->parameter_names = value.at("parameter_names").get<std::vector<std::string>>();
    // The same rule as in `read_kvx`: no names at all, or exactly one per parameter.
    if (!result->parameter_names.empty() && result->parameter_names.size() != d) {
        error.error("parameter_names size must match the number of parameters in x.");
        return nullptr;
    }

    read_json_properties(value, result->properties, error);
    return result;
}

}  // namespace velt
