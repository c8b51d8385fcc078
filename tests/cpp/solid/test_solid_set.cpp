#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "solid_test_support.h"

namespace test_solid_set {

using namespace velt;
using test_support::make_medium;
using test_support::tetrahedron;

namespace {

using Solid = std::shared_ptr<Structure3D>;

std::vector<Solid> solids(size_t count) {
    std::vector<Solid> out;
    for (size_t i = 0; i < count; ++i) out.push_back(tetrahedron());
    return out;
}

std::vector<Solid> listed(const SolidSet& set) { return {set.begin(), set.end()}; }

TEST(SolidSet, CopiesShareStorageButNeverSeeEachOthersInsertions) {
    auto s = solids(5);
    SolidSet a{s[0], s[1], s[0]};
    EXPECT_EQ(listed(a), (std::vector<Solid>{s[0], s[1]}));

    SolidSet grown = a;
    EXPECT_TRUE(grown.insert(s[2]).second);
    // The extension appended to the shared list instead of copying it.
    EXPECT_EQ(&*grown.begin(), &*a.begin());

    SolidSet other = a;  // a second extension of the same set must copy
    EXPECT_TRUE(other.insert(s[3]).second);
    EXPECT_FALSE(other.insert(s[3]).second);
    // A member another set appended past this set's length is not in this set.
    EXPECT_EQ(a.count(s[2]), 0u);
    EXPECT_TRUE(a.insert(s[2]).second);
    a.insert(s[4]);

    EXPECT_EQ(listed(grown), (std::vector<Solid>{s[0], s[1], s[2]}));
    EXPECT_EQ(listed(other), (std::vector<Solid>{s[0], s[1], s[3]}));
    EXPECT_EQ(listed(a), (std::vector<Solid>{s[0], s[1], s[2], s[4]}));
    EXPECT_EQ(grown.count(s[4]) + other.count(s[2]) + other.count(s[4]), 0u);

    a.clear();
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(grown.size(), 3u);
}

TEST(SolidSet, SameMembersIsByIdentityInAnyOrder) {
    auto s = solids(3);
    SolidSet ab{s[0], s[1]}, ba{s[1], s[0]}, ac{s[0], s[2]};
    SolidSet abc = ab;
    abc.insert(s[2]);
    EXPECT_TRUE(ab.same_members(ba));
    EXPECT_FALSE(ab.same_members(ac));
    EXPECT_FALSE(ab.same_members(abc));
    EXPECT_FALSE(SolidSet{tetrahedron()}.same_members(SolidSet{tetrahedron()}));
    EXPECT_TRUE(SolidSet{}.same_members(SolidSet{}));
}

TEST(SolidSet, EntriesNoSetReadsAreReleased) {
    auto s = solids(2);
    SolidSet base{s[0]};
    std::weak_ptr<Structure3D> appended;
    {
        auto extra = tetrahedron();
        appended = extra;
        SolidSet grown = base;
        grown.insert(std::move(extra));
        SolidSet longer = grown;
        longer.insert(s[1]);
    }
    EXPECT_TRUE(appended.expired());
    // The list is usable again from its shorter end.
    SolidSet next = base;
    next.insert(s[1]);
    EXPECT_EQ(&*next.begin(), &*base.begin());
    EXPECT_EQ(listed(next), (std::vector<Solid>{s[0], s[1]}));
}

TEST(SolidSet, SolidsHoldingTheSharedListAreReleasedWithIt) {
    // A union of members of a list that is itself appended to that list: dropping the last
    // longer set must free both, though each holds the other's storage.
    std::weak_ptr<Structure3D> inner_alive, member_alive;
    {
        auto member = tetrahedron();
        member_alive = member;
        SolidSet base{member, tetrahedron()};
        auto inner = std::make_shared<ConstructiveSolid>(base, SolidSet{}, 1, make_medium());
        inner_alive = inner;
        SolidSet outer = base;
        outer.insert(inner);
        SolidSet outermost = outer;
        outermost.insert(std::make_shared<ConstructiveSolid>(outer, SolidSet{}, 1, make_medium()));
        // From here the solids live only in the list.
        inner.reset();
        member.reset();
    }
    EXPECT_TRUE(inner_alive.expired());
    EXPECT_TRUE(member_alive.expired());
}

TEST(SolidSet, IterationSurvivesAppendsThroughAnotherSet) {
    auto s = solids(3);
    SolidSet set{s[0], s[1], s[2]};
    SolidSet grown = set;
    std::vector<Solid> seen;
    for (const auto& member : set) {
        // Enough appends to need new chunks while `member` and the loop's iterator are in use.
        for (int k = 0; k < 40; ++k) grown.insert(tetrahedron());
        seen.push_back(member);
    }
    EXPECT_EQ(seen, s);
    EXPECT_EQ(grown.size(), 123u);
    EXPECT_EQ(set.size(), 3u);
}

}  // namespace

TEST(SolidSet, ReleasingALongChainOfSolidsThatHoldTheListDoesNotRecurse) {
    // Each solid holds every entry before it, as `u = u + (u * x)` repeated builds them.
    std::weak_ptr<Structure3D> first;
    {
        SolidSet chain{tetrahedron()};
        first = *chain.begin();
        for (int i = 0; i < 200000; ++i)
            chain.insert(std::make_shared<ConstructiveSolid>(chain, SolidSet{}, 1, nullptr));
    }
    EXPECT_TRUE(first.expired());
}

}  // namespace test_solid_set
