/*
 * Tests an extrusion spec on its own: the text of its reference, equality, cloning, and its native
 * and JSON records. Native records are written beside a container that holds the mask and media
 * they point to and are read back from the two joined together, while JSON records go through a
 * temporary StoreDocument. Damaged native records end in an ErrorHandler message and a null
 * result, but missing JSON keys come out as nlohmann::json exceptions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "../hex_text.h"
#include "base/properties.h"
#include "core/copy_context.h"
#include "record_test_support.h"
#include "store/kvx_container.h"
#include "store/store_document.h"
#include "technology/extrusion_spec.h"
#include "technology/mask_spec.h"

namespace test_extrusion_spec {

using namespace velt;
using test_support::ByteMedium;
using test_support::hex;
using test_support::MediumPrototype;

namespace {

std::shared_ptr<ExtrusionSpec> spec(int64_t bottom, int64_t top, int64_t reference, double angle = 0,
                                    std::shared_ptr<MaskSpec> mask = std::make_shared<MaskSpec>(Layer{1, 0})) {
    auto result = std::make_shared<ExtrusionSpec>();
    result->limits = {bottom, top};
    result->reference = reference;
    result->sidewall_angle = angle;
    result->mask_spec = std::move(mask);
    return result;
}

// A record written beside the stream that holds its mask and media.
using Written = test_support::WrittenRecord;

// The record is kept apart from the container's bytes, so a test can inspect or shorten it without
// touching the mask and media it refers to.
Written write(const std::shared_ptr<ExtrusionSpec>& object, ErrorHandler& error) {
    return test_support::write_beside(object, error);
}

std::shared_ptr<ExtrusionSpec> read(const Written& written, ErrorHandler& error) {
    return test_support::read_beside<ExtrusionSpec>(written, error);
}

// A failed conversion shows up as a test failure here, so callers need no handler of their own.
nlohmann::json json_of(const ExtrusionSpec& s) {
    ErrorHandler error;
    StoreDocument store(error);
    nlohmann::json value = ExtrusionSpec::to_json(s, store, error);
    EXPECT_EQ(error.level, 0) << error.message;
    return value;
}

std::shared_ptr<ExtrusionSpec> json_read(const nlohmann::json& value, ErrorHandler& error) {
    StoreDocument store(error);
    return ExtrusionSpec::from_json(value, store, error);
}

}  // namespace

TEST(ExtrusionSpec, ReferenceKindsAndTexts) {
    // The middle is halved toward zero: (-3 + 0) / 2 is -1, so -1 counts as the middle and -2 is
    // explicit. When the limits coincide, bottom wins over top and middle. A reference may lie
    // outside the limits, as 700000 does, and is then printed in user units as 7.
    const struct {
        int64_t bottom, top, reference;
        uint8_t kind;
        const char* ending;
    } cases[] = {
        {0, 25000, 0, ExtrusionSpec::ReferenceBottom, "reference=\"bottom\")"},
        {0, 25000, 25000, ExtrusionSpec::ReferenceTop, "reference=\"top\")"},
        {-3, 0, -1, ExtrusionSpec::ReferenceMiddle, "reference=\"middle\")"},
        {-3, 0, -2, ExtrusionSpec::ReferenceExplicit, "reference=-2e-05)"},
        {5, 5, 5, ExtrusionSpec::ReferenceBottom, "reference=\"bottom\")"},
        {0, 10, 700000, ExtrusionSpec::ReferenceExplicit, "reference=7)"},
    };
    for (const auto& c : cases) {
        auto s = spec(c.bottom, c.top, c.reference);
        EXPECT_EQ(s->reference_kind(), c.kind) << c.reference;
        std::string text = s->to_string(true);
        // Only the end of the text is compared, because the reference is printed last.
        EXPECT_EQ(text.substr(text.size() - std::strlen(c.ending)), c.ending);
    }
    auto example = spec(0, 25000, 25000, 8);
    EXPECT_EQ(example->to_string(true),
              "ExtrusionSpec(mask_spec=MaskSpec((1, 0)), medium={}, limits=(0, 0.25), sidewall_angle=8, "
              "reference=\"top\")");
    EXPECT_EQ(example->to_string(false), "ExtrusionSpec for range 0 to 0.25");
}

TEST(ExtrusionSpec, EqualityAndClone) {
    // Puts a ByteMedium prototype into the global config and restores the previous one on leaving
    // the test, even after a failed ASSERT.
    MediumPrototype prototype;
    auto a = spec(0, 22000, 22000, 8);
    a->media.media[0] = std::make_shared<ByteMedium>("si");
    auto b = spec(0, 22000, 22000, 8);
    b->media.media[0] = std::make_shared<ByteMedium>("si");
    b->ensure_properties().entries["k"] = {int64_t{1}};
    // The masks and media of a and b are separate objects here, so this also shows that they are
    // compared by value and not by address.
    EXPECT_TRUE(*a == *b);  // properties take no part
    // Angles are compared exactly: a difference of 1e-12 is enough to make two specs unequal.
    b->sidewall_angle = 8 + 1e-12;
    EXPECT_FALSE(*a == *b);
    // Each field is put back before the next is changed, so every check below sees a single
    // difference.
    b->sidewall_angle = 8;
    b->mask_spec = std::make_shared<MaskSpec>(Layer{2, 0});
    EXPECT_FALSE(*a == *b);
    b->mask_spec = a->mask_spec;
    b->reference = 0;
    EXPECT_FALSE(*a == *b);
    b->reference = 22000;
    b->media.media[1] = std::make_shared<ByteMedium>("metal");
    EXPECT_FALSE(*a == *b);

    // One copy per source and context; a shared mask is copied once; media stay shared.
    CopyContext context;
    // Shares its mask with a, so that the last check can show the context handing out the same
    // mask copy for both specs.
    auto other = spec(-5, 5, 0, 0, a->mask_spec);
    a->ensure_properties().entries["k"] = {int64_t{2}};
    auto copy = ExtrusionSpec::clone(a, context);
    EXPECT_NE(copy.get(), a.get());
    EXPECT_TRUE(*copy == *a);
    // A second clone in the same context returns the first copy, which keeps shared objects shared
    // in the copied structure.
    EXPECT_EQ(ExtrusionSpec::clone(a, context).get(), copy.get());
    EXPECT_NE(copy->mask_spec.get(), a->mask_spec.get());
    EXPECT_EQ(copy->media.media[0].get(), a->media.media[0].get());
    ASSERT_TRUE(copy->properties);
    // Properties are copied and not shared, so editing those of the copy leaves the source as it
    // was.
    EXPECT_NE(copy->properties.get(), a->properties.get());
    EXPECT_EQ(ExtrusionSpec::clone(other, context)->mask_spec.get(), copy->mask_spec.get());
}

TEST(ExtrusionSpec, NativeRecords) {
    MediumPrototype prototype;
    ErrorHandler error;
    // A named reference and no angle: no angle bytes, no reference.
    auto plain = spec(-3, 0, -1);
    Written written = write(plain, error);
    ASSERT_EQ(error.level, 0) << error.message;
    ASSERT_GE(written.record.size(), 6u);
    // Tag, properties location, shape, media, -3, 0, then the mask's location.
    EXPECT_EQ(hex(written.record.substr(0, 6)), "09 00 03 00 07 00");
    auto back = read(written, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *plain);
    EXPECT_EQ(back->sidewall_angle, 0.0);
    // Needed beside the comparison above, because -0.0 == 0.0 holds: an angle left out of the
    // record has to come back as positive zero.
    EXPECT_FALSE(std::signbit(back->sidewall_angle));

    // An explicit reference and an angle, with media: kept bit for bit.
    auto angled = spec(-7, 220000, 12345, -1.0 / 3.0, std::make_shared<MaskSpec>(Layer{4, 2}));
    angled->media.media[0] = std::make_shared<ByteMedium>("si");
    angled->media.media[1] = std::make_shared<ByteMedium>("metal");
    written = write(angled, error);
    // The shape byte is 4 for an explicit reference with an angle.
    EXPECT_EQ(static_cast<uint8_t>(written.record[2]), 4);
    back = read(written, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *angled);
    EXPECT_EQ(std::memcmp(&back->sidewall_angle, &angled->sidewall_angle, sizeof(double)), 0);
    EXPECT_EQ(back->reference, 12345);

    // A mask location of 0 reads as nothing, naming the mask.
    auto maskless = spec(0, 1, 0);
    maskless->mask_spec = nullptr;
    written = write(maskless, error);
    ErrorHandler missing;
    EXPECT_FALSE(read(written, missing));
    EXPECT_EQ(missing.message, "MaskSpec required, but no location provided. Invalid kvx file.");
    // Every cut of the record fails cleanly.
    written = write(angled, error);
    // The cut record stays the last thing in the reader's input, so every prefix, the empty one
    // included, runs into the end of the data. A new handler each time keeps one failure from
    // hiding a cut that reports nothing.
    for (size_t n = 0; n < written.record.size(); ++n) {
        Written cut{written.stream_bytes, written.record.substr(0, n)};
        ErrorHandler damaged;
        EXPECT_FALSE(read(cut, damaged)) << n;
        EXPECT_EQ(damaged.level, ErrorHandler::Error) << n;
    }
}

TEST(ExtrusionSpec, JsonRecords) {
    MediumPrototype prototype;
    auto s = spec(-3, 0, -1, 12.5, std::make_shared<MaskSpec>(Layer{3, 1}));
    s->media.media[0] = std::make_shared<ByteMedium>("si");
    s->ensure_properties().entries["k"] = {std::string("v")};
    nlohmann::json value = json_of(*s);
    // JSON keeps the number even for a named reference, while the native record stores a named one
    // only through its shape byte.
    EXPECT_EQ(value["reference"], -1);  // the coordinate, not the kind
    EXPECT_EQ(value["limits"], nlohmann::json::array({-3, 0}));
    EXPECT_EQ(value["type"], 9);
    ErrorHandler error;
    auto back = json_read(value, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *s);
    ASSERT_TRUE(back->properties);

    nlohmann::json wrong = value;
    // 8 is the type number of MaskSpec and 7, used further down, that of LayerSpec, as the
    // messages show.
    wrong["type"] = 8;
    EXPECT_FALSE(json_read(wrong, error));
    EXPECT_EQ(error.message, "Expected type 'ExtrusionSpec', found 'MaskSpec'.");
    ErrorHandler quiet;
    nlohmann::json no_media = value;
    no_media.erase("media");
    // A direct call to from_json lets exceptions from missing keys through, so the caller has to
    // catch them.
    EXPECT_THROW(json_read(no_media, quiet), nlohmann::json::out_of_range);
    nlohmann::json half_media = value;
    half_media["media"].erase("electrical");
    EXPECT_THROW(json_read(half_media, quiet), nlohmann::json::out_of_range);
    nlohmann::json short_limits = value;
    short_limits["limits"] = nlohmann::json::array({1});
    // With one entry in limits, reading the second is out of range and throws like a missing key.
    EXPECT_THROW(json_read(short_limits, quiet), nlohmann::json::out_of_range);
    // A mask that cannot be read empties the result without a message of its own.
    nlohmann::json bad_mask = value;
    bad_mask["mask_spec"]["type"] = 7;
    ErrorHandler mask_error;
    // The nested mask fails its own type check, and its message stays in the handler while the
    // spec just returns null.
    EXPECT_FALSE(json_read(bad_mask, mask_error));
    EXPECT_EQ(mask_error.message, "Expected type 'MaskSpec', found 'LayerSpec'.");
}

}  // namespace test_extrusion_spec
