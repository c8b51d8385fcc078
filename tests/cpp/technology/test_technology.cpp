/*
 * Exercises Technology through its text form, equality, cloning, in-place update, native records,
 * JSON and a whole stored document. Most tests start from a freshly built sample, change it, send
 * it through one operation and compare the outcome by value, and by pointer where object identity
 * or sharing matters. Stubs stand in for parametric data and media, because reading goes through
 * prototypes held in shared configuration. Guard objects install those prototypes, so a guard has
 * to be declared before the reading it serves and has to outlive it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <nlohmann/json.hpp>

#include "../hex_text.h"
#include "base/properties.h"
#include "core/config.h"
#include "core/copy_context.h"
#include "core/parametric_data.h"
#include "record_test_support.h"
#include "store/kvx_container.h"
#include "store/store_document.h"
#include "technology/mask_spec.h"
#include "technology/technology.h"

namespace test_technology {

using namespace velt;
using test_support::ByteMedium;
using test_support::MediumPrototype;

namespace {

// Parametric data over one text; `fail` makes every operation fail.
class TextData : public ParametricData {
  public:
    std::string text;
    // Consulted by deep_copy, which then returns null, and by to_json, which then returns false.
    // The other members ignore it, so reading is made to fail through the text "bad" instead.
    bool fail = false;
    explicit TextData(std::string t = {}, bool f = false) : text(std::move(t)), fail(f) {}

    std::string function_name() const override { return "f"; }
    // Copies the text alone. A copy exists only when `fail` is false, so the default flag in the
    // new object matches its source.
    std::shared_ptr<ParametricData> deep_copy(bool, CopyContext&) const override {
        return fail ? nullptr : std::make_shared<TextData>(text);
    }
    // The cast gives null for a null pointer as well as for another type, so both compare unequal.
    // `fail` takes no part.
    bool equals(const std::shared_ptr<ParametricData>& other, ErrorHandler&) const override {
        auto same = std::dynamic_pointer_cast<TextData>(other);
        return same && same->text == text;
    }
    bool write_kvx(ByteBuffer& out, KvxStream&, ErrorHandler&) const override {
        write_string(out, text);
        return true;
    }
    // Refuses the text "bad", which write_kvx stores like any other. A record can thus be written
    // in full and still fail on reading.
    std::shared_ptr<ParametricData> read_kvx(KvxStream& stream, ErrorHandler&) const override {
        std::string t = stream.read_string();
        if (t == "bad") return nullptr;
        return std::make_shared<TextData>(t);
    }
    bool to_json(nlohmann::json& out, Store&, ErrorHandler&) const override {
        if (fail) return false;
        out = text;
        return true;
    }
    // Needs a JSON string other than "bad"; a number, object or null yields a null pointer.
    std::shared_ptr<ParametricData> from_json(const nlohmann::json& value, Store&, ErrorHandler&) const override {
        if (!value.is_string() || value == "bad") return nullptr;
        return std::make_shared<TextData>(value.get<std::string>());
    }
};

// Installs TextData as the configured prototype for one scope. The member initializer saves the
// old prototype before the constructor body replaces it, and the destructor restores it even when
// a failed ASSERT leaves the test early.
struct DataPrototype {
    std::shared_ptr<ParametricData> saved = config.parametric_data_prototype;
    DataPrototype() { config.parametric_data_prototype = std::make_shared<TextData>(); }
    ~DataPrototype() { config.parametric_data_prototype = saved; }
};

// The second layer number is always 0 and the color is fixed, so two results differ only by number
// and description.
std::shared_ptr<LayerSpec> layer(uint32_t number, const char* description = "") {
    auto spec = std::make_shared<LayerSpec>();
    spec->layer = {number, 0};
    spec->description = description;
    spec->color = {1, 2, 3, 4};
    return spec;
}

// Spans 0 to `top`, with the reference at `top`. Without a mask, each call makes its own MaskSpec
// on layer (1, 0), so two extrusions share a mask only when the caller passes the same one to
// both.
std::shared_ptr<ExtrusionSpec> extrusion(int64_t top, std::shared_ptr<MaskSpec> mask = nullptr) {
    auto spec = std::make_shared<ExtrusionSpec>();
    spec->limits = {0, top};
    spec->reference = top;
    spec->mask_spec = mask ? std::move(mask) : std::make_shared<MaskSpec>(Layer{1, 0});
    return spec;
}

// The width goes into both the port and its single path profile, so a different width changes the
// port in two places.
std::shared_ptr<PortSpec> port(const char* description, int64_t width) {
    auto spec = std::make_shared<PortSpec>();
    spec->description = description;
    spec->width = width;
    spec->path_profiles.emplace(PortSpec::positional_key(0), PathProfile{width, 0, Layer{1, 0}});
    return spec;
}

// A technology with every part filled.
std::shared_ptr<Technology> sample() {
    // Every call builds new objects, so two samples are equal in value but share nothing.
    // parametric_data and pda_id stay unset; tests that need them set them.
    auto t = std::make_shared<Technology>();
    t->name = "Sample";
    t->version = "1.0";
    t->layers["CORE"] = layer(1, "core");
    t->layers["METAL"] = layer(5, "metal");
    t->extrusion_specs = {extrusion(22000), extrusion(50000, std::make_shared<MaskSpec>(Layer{5, 0}))};
    t->ports["Strip"] = port("strip", 50000);
    // Given larger layer first on purpose: the pair is expected back as ((2, 1), (5, 0)), which
    // shows that add_connection orders it.
    t->add_connection(Layer{5, 0}, Layer{2, 1});
    t->background_media.media[0] = std::make_shared<ByteMedium>("oxide");
    t->ensure_properties().entries["k"] = {int64_t{3}};
    return t;
}

using Written = test_support::WrittenRecord;

Written write(const std::shared_ptr<Technology>& object, ErrorHandler& error) {
    return test_support::write_beside(object, error);
}

std::shared_ptr<Technology> read(const Written& written, ErrorHandler& error) {
    return test_support::read_beside<Technology>(written, error);
}

// A new StoreDocument for each call keeps store state from carrying over between conversions.
nlohmann::json json_of(const Technology& t, ErrorHandler& error) {
    StoreDocument store(error);
    return Technology::to_json(t, store, error);
}

std::shared_ptr<Technology> json_read(const nlohmann::json& value, ErrorHandler& error) {
    StoreDocument store(error);
    return Technology::from_json(value, store, error);
}

}  // namespace

TEST(Technology, TextForms) {
    Technology empty;
    // An empty name falls back to a fixed phrase, and an empty version adds nothing, not even a
    // trailing space.
    EXPECT_EQ(empty.to_string(false), "Unnamed technology");
    empty.version = "2";
    EXPECT_EQ(empty.to_string(false), "Unnamed technology 2");
    MediumPrototype prototype;
    auto t = sample();
    EXPECT_EQ(t->to_string(false), "Sample 1.0");
    // The nested parts are spelled by their own to_string, so this pins only the frame around
    // them: field order, separators, and layers in key order.
    EXPECT_EQ(t->to_string(true),
              "Technology(name=\"Sample\", version=\"1.0\", layers={\"CORE\": " + t->layers["CORE"]->to_string(true) +
                  ", \"METAL\": " + t->layers["METAL"]->to_string(true) + "}, extrusion_specs=[" +
                  t->extrusion_specs[0]->to_string(true) + ", " + t->extrusion_specs[1]->to_string(true) +
                  "], ports={\"Strip\": " + t->ports["Strip"]->to_string(true) +
                  "}, connected_layers={((2, 1), (5, 0))}, background_medium=ByteMedium('oxide'))");
}

TEST(Technology, Equality) {
    MediumPrototype prototype;
    auto a = sample();
    // Each entry makes one named change to a fresh sample. The "layer name" entry keeps the same
    // layer object and the same number of layers, so only a comparison of the keys can notice it.
    const std::vector<std::pair<const char*, std::function<void(Technology&)>>> changes = {
        {"name", [](Technology& t) { t.name = "Other"; }},
        {"version", [](Technology& t) { t.version = "2"; }},
        {"extrusion count", [](Technology& t) { t.extrusion_specs.pop_back(); }},
        {"layer", [](Technology& t) { t.layers["CORE"] = layer(7, "core"); }},
        {"layer name", [](Technology& t) { t.layers["ZZZ"] = t.layers["CORE"]; t.layers.erase("CORE"); }},
        {"port", [](Technology& t) { t.ports["Strip"] = port("strip", 60000); }},
        {"connection", [](Technology& t) { t.add_connection(Layer{1, 0}, Layer{2, 0}); }},
        {"media", [](Technology& t) { t.background_media.media[1] = std::make_shared<ByteMedium>("x"); }},
        {"extrusion", [](Technology& t) { t.extrusion_specs[1] = extrusion(50001); }},
        {"parametric data", [](Technology& t) { t.parametric_data = std::make_shared<TextData>("a"); }},
    };
    for (const auto& [what, change] : changes) {
        auto b = sample();
        // Checked before the change as well, so that the inequality below can only come from the
        // change.
        EXPECT_TRUE(*a == *b) << what;
        change(*b);
        EXPECT_FALSE(*a == *b) << what;
    }
    // The pda_id, properties and ids take no part; parametric data compare by their own equality.
    auto b = sample();
    b->pda_id = "kit";
    b->properties.reset();
    EXPECT_TRUE(*a == *b);
    a->parametric_data = std::make_shared<TextData>("x");
    b->parametric_data = std::make_shared<TextData>("x");
    EXPECT_TRUE(*a == *b);
    b->parametric_data = std::make_shared<TextData>("y");
    EXPECT_FALSE(*a == *b);
}

TEST(Technology, CloneCopiesOncePerContext) {
    MediumPrototype prototype;
    auto t = sample();
    t->pda_id = "kit";
    // Puts one layer under two names, and the next line one mask in two extrusions, so the copy
    // can be checked for keeping the sharing instead of splitting it.
    t->layers["ALIAS"] = t->layers["CORE"];
    t->extrusion_specs[1]->mask_spec = t->extrusion_specs[0]->mask_spec;
    t->parametric_data = std::make_shared<TextData>("p");
    CopyContext context;
    auto copy = Technology::clone(t, context);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(*copy == *t);
    EXPECT_TRUE(copy->pda_id.empty());
    EXPECT_NE(copy->id_string(), t->id_string());
    // The context remembers what it has copied, so a second clone through it returns the first
    // copy.
    EXPECT_EQ(Technology::clone(t, context).get(), copy.get());
    EXPECT_NE(copy->layers["CORE"].get(), t->layers["CORE"].get());
    EXPECT_EQ(copy->layers["ALIAS"].get(), copy->layers["CORE"].get());
    EXPECT_EQ(copy->extrusion_specs[0]->mask_spec.get(), copy->extrusion_specs[1]->mask_spec.get());
    EXPECT_NE(copy->background_media.media[0].get(), t->background_media.media[0].get());
    EXPECT_NE(copy->parametric_data.get(), t->parametric_data.get());
    ASSERT_TRUE(copy->properties);
    EXPECT_NE(copy->properties.get(), t->properties.get());

    // Parametric data that cannot be copied: nothing, and no entry left behind.
    std::static_pointer_cast<TextData>(t->parametric_data)->fail = true;
    // A new context is needed here: the earlier one already holds a copy of `t` and would hand it
    // back without trying the parametric data again.
    CopyContext failing;
    EXPECT_FALSE(Technology::clone(t, failing));
    // An entry left here would let a later clone through the same context return a copy that was
    // never completed.
    EXPECT_EQ(failing.technologies.count(t.get()), 0u);
}

TEST(Technology, UpdateKeepsSurvivingObjects) {
    MediumPrototype prototype;
    auto t = sample();
    t->extrusion_specs.push_back(extrusion(70000));
    // These pointers keep the original objects alive through the update, so the address
    // comparisons below cannot be fooled by reused memory.
    std::shared_ptr<LayerSpec> core = t->layers["CORE"];
    std::vector<std::shared_ptr<ExtrusionSpec>> specs = t->extrusion_specs;
    std::vector<std::shared_ptr<MaskSpec>> masks;
    for (const auto& s : specs) masks.push_back(s->mask_spec);
    std::shared_ptr<PortSpec> strip = t->ports["Strip"];

    // Shrink: two extrusion specifications, a layer dropped and one added.
    auto updated = std::make_shared<Technology>();
    updated->name = "Updated";
    updated->layers["CORE"] = layer(11, "new core");
    updated->layers["SLAB"] = layer(3, "slab");
    updated->extrusion_specs = {extrusion(1000, std::make_shared<MaskSpec>(Layer{8, 0})), extrusion(2000)};
    updated->ports["Strip"] = port("new strip", 42);
    updated->parametric_data = std::make_shared<TextData>("u");
    // Taken before the update, because update_from moves contents between the two technologies and
    // `updated` no longer holds its own afterwards. Dereferencing the unique_ptr gives an lvalue
    // context that lives until the end of the statement.
    auto expected = Technology::clone(updated, *std::make_unique<CopyContext>());
    const std::string id = t->id_string();
    t->update_from(*updated);
    EXPECT_TRUE(*t == *expected);
    EXPECT_EQ(t->id_string(), id);
    EXPECT_EQ(t->layers.size(), 2u);
    // A name present on both sides keeps its LayerSpec object and receives the new content, so
    // pointers held elsewhere see layer 11.
    EXPECT_EQ(t->layers["CORE"].get(), core.get());
    EXPECT_EQ(core->description, "new core");
    EXPECT_EQ(core->layer, (Layer{11, 0}));
    EXPECT_EQ(t->ports["Strip"].get(), strip.get());
    EXPECT_EQ(strip->width, 42);
    ASSERT_EQ(t->extrusion_specs.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(t->extrusion_specs[i].get(), specs[i].get());
        EXPECT_EQ(t->extrusion_specs[i]->mask_spec.get(), masks[i].get());
    }
    EXPECT_TRUE(*masks[0] == MaskSpec(Layer{8, 0}));
    EXPECT_EQ(specs[0]->limits[1], 1000);
    // The update had no connections and no properties, so the old ones are gone: an update
    // replaces, it does not merge.
    EXPECT_TRUE(t->connected_layers.empty());
    EXPECT_FALSE(t->properties);
    // The replaced contents went to `updated`.
    EXPECT_EQ(updated->name, "Sample");
    // `t` had three extrusions and the update two. The first two objects stayed and traded
    // contents; the third moved over, which makes three here.
    EXPECT_EQ(updated->extrusion_specs.size(), 3u);
    EXPECT_EQ(updated->extrusion_specs[2].get(), specs[2].get());
    EXPECT_EQ(updated->layers.count("METAL"), 1u);

    // Grow: four specifications, the extra two objects appended.
    auto bigger = std::make_shared<Technology>();
    bigger->extrusion_specs = {extrusion(1), extrusion(2), extrusion(3), extrusion(4)};
    auto third = bigger->extrusion_specs[2];
    t->update_from(*bigger);
    ASSERT_EQ(t->extrusion_specs.size(), 4u);
    EXPECT_EQ(t->extrusion_specs[0].get(), specs[0].get());
    EXPECT_EQ(t->extrusion_specs[2].get(), third.get());
    EXPECT_EQ(specs[1]->limits[1], 2);
    // Two of the four were traded into the surviving objects and the other two moved to `t`,
    // leaving two behind.
    EXPECT_EQ(bigger->extrusion_specs.size(), 2u);
}

// A layer under two names, or a mask held by two extrusions, takes each new content once.
TEST(Technology, UpdateSwapsSharedObjectsOnce) {
    MediumPrototype prototype;
    auto t = std::make_shared<Technology>();
    auto shared_layer = layer(1, "old");
    t->layers["A"] = shared_layer;
    t->layers["B"] = shared_layer;
    auto shared_mask = std::make_shared<MaskSpec>(Layer{1, 0});
    t->extrusion_specs = {extrusion(10, shared_mask), extrusion(20, shared_mask)};

    auto updated = std::make_shared<Technology>();
    updated->layers["A"] = layer(7, "seven");
    updated->layers["B"] = layer(8, "eight");
    updated->extrusion_specs = {extrusion(30, std::make_shared<MaskSpec>(Layer{7, 0})),
                                extrusion(40, std::make_shared<MaskSpec>(Layer{8, 0}))};
    auto expected = Technology::clone(updated, *std::make_unique<CopyContext>());
    t->update_from(*updated);
    // Trading contents once per name would go wrong here: A would put "seven" into the shared
    // object, then B would overwrite it with "eight", and both names would show "eight". The
    // expected result has A as 7 and B as 8, and the same for the masks.
    EXPECT_TRUE(*t == *expected) << t->to_string(true);
    EXPECT_EQ(t->layers["A"].get(), shared_layer.get());
    EXPECT_EQ(t->extrusion_specs[0]->mask_spec.get(), shared_mask.get());

    // The other way round: the updated technology shares one object under two places.
    auto u = std::make_shared<Technology>();
    u->layers["A"] = layer(1);
    u->layers["B"] = layer(2);
    u->extrusion_specs = {extrusion(1, std::make_shared<MaskSpec>(Layer{1, 0})),
                          extrusion(2, std::make_shared<MaskSpec>(Layer{2, 0}))};
    auto kept_b = u->layers["B"];
    auto kept_mask = u->extrusion_specs[1]->mask_spec;
    auto sharing = std::make_shared<Technology>();
    auto one = layer(9, "nine");
    sharing->layers["A"] = one;
    sharing->layers["B"] = one;
    auto mask = std::make_shared<MaskSpec>(Layer{9, 0});
    sharing->extrusion_specs = {extrusion(5, mask), extrusion(6, mask)};
    expected = Technology::clone(sharing, *std::make_unique<CopyContext>());
    // Here a second trade would fetch the wrong content: after A takes "nine", the shared object
    // holds A's old layer 1, and B would receive that. Both names must end with layer 9, each in
    // its own object.
    u->update_from(*sharing);
    EXPECT_TRUE(*u == *expected) << u->to_string(true);
    EXPECT_EQ(u->layers["B"].get(), kept_b.get());
    EXPECT_EQ(u->extrusion_specs[1]->mask_spec.get(), kept_mask.get());
}

TEST(Technology, NativeRecords) {
    MediumPrototype media;
    DataPrototype data;
    auto t = sample();
    t->pda_id = "kit";
    t->parametric_data = std::make_shared<TextData>("args");
    t->layers["ALIAS"] = t->layers["CORE"];
    ErrorHandler error;
    Written written = write(t, error);
    ASSERT_EQ(error.level, 0) << error.message;
    auto back = read(written, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *t);
    EXPECT_TRUE(back->pda_id.empty());
    EXPECT_EQ(back->layers["ALIAS"].get(), back->layers["CORE"].get());  // one record, read once
    EXPECT_EQ(*back->connected_layers.begin(), (LayerConnection{Layer{2, 1}, Layer{5, 0}}));

    // Every cut fails cleanly; so do unreadable parametric data.
    for (size_t n = 0; n < written.record.size(); ++n) {
        // A new handler for each cut, so an error from one length cannot satisfy the check for the
        // next.
        ErrorHandler damaged;
        // Only the record is shortened; the stream bytes beside it stay whole. Lengths run from 0
        // to one byte short of the full record.
        EXPECT_FALSE(read(Written{written.stream_bytes, written.record.substr(0, n)}, damaged)) << n;
        EXPECT_EQ(damaged.level, ErrorHandler::Error) << n;
    }
    t->parametric_data = std::make_shared<TextData>("bad");
    EXPECT_FALSE(read(write(t, error), error));

    // Pairs: stored smaller layer first; a layer paired with itself is refused.
    t->parametric_data.reset();
    // Assigning the set directly bypasses the ordering in add_connection, so the pair really is
    // larger first in memory before it is written.
    t->connected_layers = {{Layer{5, 0}, Layer{2, 1}}};
    back = read(write(t, error), error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(*back->connected_layers.begin(), (LayerConnection{Layer{2, 1}, Layer{5, 0}}));
    t->connected_layers = {{Layer{1, 0}, Layer{1, 0}}};
    ErrorHandler same;
    EXPECT_FALSE(read(write(t, same), same));
    EXPECT_EQ(same.message, "A layer connection cannot name the same layer twice.");
    // add_connection refuses such a pair by returning false, so the direct assignment above was
    // needed to get one into a record.
    EXPECT_FALSE(t->add_connection(Layer{3, 3}, Layer{3, 3}));
}

TEST(Technology, JsonRecords) {
    MediumPrototype media;
    DataPrototype data;
    auto t = sample();
    t->parametric_data = std::make_shared<TextData>("args");
    ErrorHandler error;
    nlohmann::json value = json_of(*t, error);
    ASSERT_EQ(error.level, 0) << error.message;
    EXPECT_FALSE(value.contains("pda_id"));
    EXPECT_EQ(value["connected_layers"], nlohmann::json::parse("[[[2, 1], [5, 0]]]"));
    auto back = json_read(value, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *t);

    // The older key of the pairs; pairs are ordered on reading.
    nlohmann::json older = value;
    older.erase("connected_layers");
    older["connections"] = nlohmann::json::parse("[[[5, 0], [2, 1]]]");
    back = json_read(older, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(*back->connected_layers.begin(), (LayerConnection{Layer{2, 1}, Layer{5, 0}}));
    older.erase("connections");
    ErrorHandler quiet;
    // With both keys gone, the exception must name the older key, which shows that it is the last
    // one tried. ADD_FAILURE marks the test as failed if nothing was thrown.
    try {
        json_read(older, quiet);
        ADD_FAILURE() << "no key error";
    } catch (const nlohmann::json::out_of_range& e) {
        EXPECT_NE(std::string(e.what()).find("'connections'"), std::string::npos);
    }
    // The second text writes one number as 1.0. It still names the same layer, so it must be
    // refused with the same message.
    for (const char* pair : {"[[[1, 0], [1, 0]]]", "[[[1, 0], [1.0, 0]]]"}) {
        nlohmann::json same = value;
        same["connected_layers"] = nlohmann::json::parse(pair);
        ErrorHandler refused;
        EXPECT_FALSE(json_read(same, refused)) << pair;
        EXPECT_EQ(refused.message, "A layer connection cannot name the same layer twice.");
    }
    // Background media: both keys needed, null leaves a slot empty.
    nlohmann::json no_media = value;
    no_media["background_media"] = nlohmann::json::parse(R"({"optical": null, "electrical": null})");
    back = json_read(no_media, error);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->background_media.count(), 0u);
    // A missing key is not the same as null: null gives an empty slot, a missing key throws.
    no_media["background_media"].erase("electrical");
    EXPECT_THROW(json_read(no_media, quiet), nlohmann::json::out_of_range);
    // Parametric data that cannot be read or written.
    nlohmann::json bad = value;
    bad["parametric_data"] = "bad";
    ErrorHandler parse_error;
    EXPECT_FALSE(json_read(bad, parse_error));
    EXPECT_EQ(parse_error.message, "Error parsing technology parametric data.");
    t->parametric_data = std::make_shared<TextData>("x", true);
    ErrorHandler write_error;
    // A failure in the parametric data turns the whole result into JSON null, not an object with a
    // part left out.
    EXPECT_TRUE(json_of(*t, write_error).is_null());
    EXPECT_EQ(write_error.message, "Error serializing technology parametric data.");
    // A layer specification that cannot be read empties the result.
    nlohmann::json wrong_layer = value;
    // Layers are stored as [name, specification] pairs, so [0][1] is the specification of the
    // first layer. Changing its type tag makes it claim to be a MaskSpec.
    wrong_layer["layers"][0][1]["type"] = 8;
    ErrorHandler layer_error;
    EXPECT_FALSE(json_read(wrong_layer, layer_error));
    EXPECT_EQ(layer_error.message, "Expected type 'LayerSpec', found 'MaskSpec'.");
}

TEST(Technology, StoreDocumentRoundTrip) {
    MediumPrototype media;
    auto t = sample();
    ErrorHandler error;
    auto stream = std::make_shared<std::stringstream>();
    {
        // The inner scope destroys the writer before the stream is read back.
        StoreDocument writer(stream, Store::Write, error);
        writer.save_object(t, true, error);
        writer.write_document(error);
    }
    ASSERT_EQ(error.level, 0) << error.message;
    // Reads from a new stream over a copy of the written bytes, so reading starts at the beginning
    // and owes nothing to the writer's stream position.
    StoreDocument reader(std::make_shared<std::stringstream>(stream->str()), Store::Read, error);
    auto loaded = reader.load_by_type(error);
    ASSERT_EQ(loaded.size(), 1u) << error.message;
    // The loaded object comes back under a general type, so the cast also checks that a Technology
    // was restored.
    auto back = std::dynamic_pointer_cast<Technology>(loaded[0]);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == *t);
}

}  // namespace test_technology
