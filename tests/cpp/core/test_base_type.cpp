/*
 * Pins down how type tags map to names, how a BaseType owns its id and properties, and what the
 * text helpers return for awkward input. An id comes into being on the first request for it, so
 * has_id is asked before id_string or object_id wherever absence matters. Copy, assignment, move
 * and swap each treat tag, id and properties differently, and the tests separate these cases. The
 * text tests compare exact output, including rejected Base64, which comes back as an empty string.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/base_type.h"
#include "base/properties.h"
#include "base/text_format.h"
#include "base/type_tag.h"

namespace test_base_type {

namespace {

TEST(TypeTag, NamesBothWays) {
    EXPECT_EQ(velt::type_name(0), "Void");
    EXPECT_EQ(velt::type_name(26), "Component");
    EXPECT_EQ(velt::type_name(36), "PathLengthMatching");
    EXPECT_EQ(velt::type_name(37), "");
    EXPECT_EQ(velt::type_name(256 + 13), "Circle");  // only the low byte counts
    EXPECT_EQ(velt::type_tag_from_name("Component"), velt::ComponentTag);
    // Lookup is case-sensitive, and a name without a match gives the same tag as "Void", so a
    // caller cannot tell the two apart from the result.
    EXPECT_EQ(velt::type_tag_from_name("component"), velt::Void);
    EXPECT_EQ(velt::type_tag_from_name("Void"), velt::Void);
    EXPECT_EQ(velt::type_tag_from_name(""), velt::Void);
    // The round trip also requires distinct names: two tags sharing one would make the lookup
    // return the wrong tag for one of them.
    for (unsigned tag = 1; tag < velt::type_tag_count; ++tag)
        EXPECT_EQ(velt::type_tag_from_name(velt::type_name(tag)), tag);
}

TEST(BaseType, TextFormIsTheTypeName) {
    EXPECT_EQ(velt::BaseType(11).to_string(true), "Technology");
    EXPECT_EQ(velt::BaseType(37).to_string(false), "");
}

TEST(BaseType, IdsAreLazyVersion4AndNotCopied) {
    velt::BaseType object(velt::TechnologyTag);
    EXPECT_FALSE(object.has_id());
    std::string id = object.id_string();
    EXPECT_EQ(id, object.id_string());
    ASSERT_EQ(id.size(), 36u);
    // Hyphens sit at indexes 8, 13, 18 and 23, so index 14 is the version digit and index 19 holds
    // the variant bits 10xx, which leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (char c : id) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c)));

    velt::BaseType copy(object);
    EXPECT_FALSE(copy.has_id());
    EXPECT_NE(copy.id_string(), id);

    // A move hands the id over and leaves the source without one. The source stays usable and
    // draws a different id when asked again.
    velt::BaseType moved(std::move(object));
    EXPECT_EQ(moved.id_string(), id);
    EXPECT_FALSE(object.has_id());
    EXPECT_NE(object.id_string(), id);
}

TEST(BaseType, AssignmentCopiesOnlyProperties) {
    velt::BaseType source(velt::CircleTag), target(velt::PolygonTag);
    source.ensure_properties().entries["a"] = {int64_t{1}};
    std::string target_id = target.id_string();
    target = source;
    EXPECT_EQ(target.type_tag, velt::PolygonTag);
    EXPECT_EQ(target.id_string(), target_id);
    ASSERT_TRUE(target.properties);
    // Different pointers with equal contents show a deep copy, so later edits to one object's
    // properties do not reach the other.
    EXPECT_NE(target.properties, source.properties);
    EXPECT_EQ(*target.properties, *source.properties);

    velt::BaseType empty(velt::CircleTag);
    // Assigning from an object without properties clears the target's instead of keeping the old
    // ones.
    target = empty;
    EXPECT_FALSE(target.properties);
}

TEST(BaseType, SwapExchangesEverything) {
    velt::BaseType a(velt::CircleTag), b(velt::PolygonTag);
    std::string id_a = a.id_string();
    a.swap(b);
    EXPECT_EQ(a.type_tag, velt::PolygonTag);
    EXPECT_EQ(b.type_tag, velt::CircleTag);
    EXPECT_EQ(b.id_string(), id_a);
    EXPECT_FALSE(a.has_id());
    a.swap(a);
    EXPECT_EQ(a.type_tag, velt::PolygonTag);
}

TEST(BaseType, IdsFollowTheObjectAndEndWithIt) {
    // An object made where a destroyed one lived starts without an id.
    alignas(velt::BaseType) unsigned char storage[sizeof(velt::BaseType)];
    auto* first = new (storage) velt::BaseType(velt::CircleTag);
    std::string old_id = first->id_string();
    first->~BaseType();
    // Reusing the address matters: an id looked up by address would turn up again here unless
    // destruction had dropped it.
    auto* second = new (storage) velt::BaseType(velt::CircleTag);
    EXPECT_FALSE(second->has_id());
    EXPECT_NE(second->id_string(), old_id);
    second->~BaseType();

    // A given id moves and swaps with its object and can be replaced.
    velt::ObjectId given{};
    given[0] = 0xAB;
    velt::BaseType a(velt::CircleTag), b(velt::PolygonTag);
    a.set_id(given);
    EXPECT_EQ(a.object_id(), given);
    a.swap(b);
    EXPECT_EQ(b.object_id(), given);
    EXPECT_FALSE(a.has_id());
    velt::BaseType moved(std::move(b));
    EXPECT_EQ(moved.object_id(), given);
    EXPECT_FALSE(b.has_id());
    given[0] = 0xCD;
    // The reference is taken before set_id and read after it, so the new id has to be written in
    // place; replacing the storage would leave callers with a stale reference.
    const velt::ObjectId& seen = moved.object_id();
    moved.set_id(given);
    EXPECT_EQ(seen, given);

    // Many threads asking the same object for its id all get the one id.
    velt::BaseType shared(velt::CircleTag);
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    // Each thread writes its own preallocated slot, so creating the shared object's id is the
    // contended step.
    for (size_t i = 0; i < ids.size(); ++i) threads.emplace_back([&, i] { ids[i] = shared.id_string(); });
    for (auto& thread : threads) thread.join();
    for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
}

TEST(BaseType, NoContentKeyByDefault) {
    velt::BaseType object(velt::TechnologyTag);
    std::string key = "abc";
    velt::ContentKeyMemo memo;
    EXPECT_FALSE(object.append_content_key(key, memo));
    EXPECT_EQ(key, "abc");
}

TEST(TextFormat, GeneralNotationAndEscapes) {
    // Six significant digits with trailing zeros dropped. The exponent form starts below 1e-4 and
    // at 1e6, so 0.001 stays plain while 1e-5 and 1234567 do not.
    const struct {
        double value;
        const char* text;
    } numbers[] = {{1.5, "1.5"}, {3.0, "3"}, {1e20, "1e+20"}, {0.1, "0.1"}, {2.0 / 3.0, "0.666667"},
                   {0.001, "0.001"}, {1e-5, "1e-05"}, {1234567.0, "1.23457e+06"}, {-0.0001, "-0.0001"}};
    for (const auto& n : numbers) EXPECT_EQ(velt::format_g(n.value), n.text);
    EXPECT_EQ(velt::format_fixed6(0.5), "0.500000");
    // The explicit length of 7 keeps the embedded zero byte, which a plain C string would cut off.
    EXPECT_EQ(velt::escape_repr(std::string("a\\\"\n\xff\0'", 7)), "a\\\\\\\"\\x0a\\xff\\x00'");
    // The form feed is dropped because XML 1.0 cannot carry it, while the tab is allowed and
    // stays.
    EXPECT_EQ(velt::escape_xml("a<b&\"c\f\t"), "a&lt;b&amp;&quot;c\t");
}

TEST(TextFormat, Base64) {
    EXPECT_EQ(velt::base64_encode(""), "");
    EXPECT_EQ(velt::base64_decode(""), "");
    EXPECT_EQ(velt::base64_decode("===="), "");
    EXPECT_EQ(velt::base64_decode("QUJDR"), "");  // m % 4 == 1
    // Six digits carry 36 bits: four whole bytes, with the last 4 bits discarded.
    EXPECT_EQ(velt::base64_decode("QUJDRE").size(), 4u);
    for (const char* padded : {"QQ=", "QQ==", "QQ==="}) EXPECT_EQ(velt::base64_decode(padded), "A");
    EXPECT_EQ(velt::base64_decode("QU JD"), "");
    EXPECT_EQ(velt::base64_decode("QU\nJD"), "");
    EXPECT_EQ(velt::base64_decode("-_-_").size(), 3u);
    std::string all;
    // 256 bytes leave one over after 85 groups of three, so the short final group is covered along
    // with every byte value.
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(velt::base64_decode(velt::base64_encode(all)), all);
}

}  // namespace

}  // namespace test_base_type
