#pragma once
// Entry functions of the fuzz harnesses. Each takes one input of any bytes and must return
// without crashing, hanging or allocating without bound, whatever the input; errors are reported
// the way the readers and geometry functions report them and are otherwise ignored. The fuzzers
// and the regression test that replays saved inputs call the same functions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_entries {

using Entry = void (*)(const uint8_t* data, size_t size);

// Native kvx bytes: every record listed in the stream's object tables, read by its type and
// written back.
void kvx_stream(const uint8_t* data, size_t size);
// Native bytes of versions 1 to 6: the listed components and technologies loaded, then every
// listed location read as each record kind.
void kvx6_stream(const uint8_t* data, size_t size);
// Legacy (version 1 to 6) records of planar and 3D structures and ports, read from a record
// area of any bytes; paths that come out are outlined.
void kvx6_shapes(const uint8_t* data, size_t size);
// A JSON store document: every top-level object loaded by its type and written back.
void store_document(const uint8_t* data, size_t size);
// One time-series or time-stepper record: the first byte picks the form (even: native record
// bytes, odd: a JSON record), the rest is the record. Series read are written back and printed.
void time_records(const uint8_t* data, size_t size);
// One time-domain model: the first byte picks the form (even: native kvx bytes, every model listed;
// odd: a JSON record). Models read are stepped, resampled, reset and written back.
void time_domain_model_records(const uint8_t* data, size_t size);
// A mask expression text: parsed, built, printed in both forms and its infix form parsed again.
void mask_expression(const uint8_t* data, size_t size);
// Paths read from native kvx bytes: their outlines, lengths and bounds.
void path_outline(const uint8_t* data, size_t size);
// Polygon sets decoded from the bytes (coordinates over the whole range the bindings accept).
void boolean(const uint8_t* data, size_t size);
void offset(const uint8_t* data, size_t size);
void heal(const uint8_t* data, size_t size);
void intersection_test(const uint8_t* data, size_t size);
// GDSII bytes read into components.
void gdsii_reader(const uint8_t* data, size_t size);
// OASIS bytes read into components.
void oasis_reader(const uint8_t* data, size_t size);
// GDSII or OASIS bytes (recognised by their first bytes) streamed into a viewport scene builder,
// whose staged geometry is then read back into an in-memory scene.
void viewport_layout_stream(const uint8_t* data, size_t size);
// Sidecar bytes opened as a file-backed viewport scene (for the source they name), then every
// accessor read, which checks each chunk of bulk data on first use.
void viewport_sidecar(const uint8_t* data, size_t size);
// `.qxvl` direct-field bytes mapped for a fixed in-memory scene (size and digests set to match),
// then every value of a field that loads read.
void viewport_direct_field(const uint8_t* data, size_t size);
// The `.qxvl` file the writer makes for that scene: the seed of viewport_direct_field.
std::string viewport_direct_field_written();
// Touchstone file bytes read into flat arrays and named into an S matrix.
void touchstone_reader(const uint8_t* data, size_t size);
// The results read back from a KLayout dump (the bytes up to the first NUL byte, parsed strictly as
// JSON), with the schematic placements of the rest (JSON too) merged into LVS results.
void verification_results(const uint8_t* data, size_t size);
// A Calibre ASCII results database; the first byte, when there is one, sets the marker limit.
void calibre_results_database(const uint8_t* data, size_t size);

struct Harness {
    const char* name;
    Entry entry;
};

// Every harness by its name (the name of its corpus and regression folders).
const std::vector<Harness>& harnesses();

}  // namespace fuzz_entries
