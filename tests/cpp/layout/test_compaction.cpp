/*
 * Tests lattice detection, spill files, sorting, content keys and the compacting builder, mostly
 * by comparing two routes to one answer. Origin sets go through the in-memory detector and the
 * file-backed sort, and both must report the same lattices and leftovers. The builder tests feed
 * placements and shapes to cells, build the components once at the end, and compare the resulting
 * references, shapes, warnings and error text. Many of them push the origin count just past the
 * memory budget, so that the spilled path meets the same expectations. Temporary directories are
 * counted afterwards to show that no spill file remains.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/properties.h"
#include "core/config.h"
#include "geometry/circle.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "layout/compaction_keys.h"
#include "layout/import_builder.h"
#include "layout/lattices.h"
#include "layout/spill_files.h"
#include "technology/technology.h"

namespace test_compaction {

namespace {

namespace fs = std::filesystem;
using velt::ErrorHandler;
using velt::IntVec2;
using velt::layout::CompactVeltBuilder;
using velt::layout::Lattice;
using velt::layout::OriginRecord;
using velt::layout::SpillFile;
using Placement = velt::layout::detail::Placement;
using EventLayer = velt::layout::detail::Layer;

using LatticeTuple = std::tuple<int64_t, int64_t, uint32_t, uint32_t, int64_t, int64_t>;
using Point = std::pair<int64_t, int64_t>;

// Turns a lattice into an ordered, comparable value. The expected tuples in the tests follow this
// order: start x, start y, columns, rows, step x, step y.
LatticeTuple tuple_of(const Lattice& l) { return {l.x0, l.y0, l.columns, l.rows, l.step_x, l.step_y}; }

// A directory of its own under the system temporary directory, removed with what it holds.
struct TempDir {
    // Declare a TempDir before the spill files or builders that use it: locals are destroyed in
    // reverse order, so those files are closed before the directory goes.
    fs::path path;
    TempDir() {
        std::random_device device;
        // Two random draws in the name keep test processes running side by side out of each
        // other's directory, which matters because the tests assert exact file counts.
        path = fs::temp_directory_path() / ("compaction_test_" + std::to_string(device()) + std::to_string(device()));
        fs::create_directory(path);
    }
    ~TempDir() { fs::remove_all(path); }
    // Counts direct entries only, without descending, which is enough because the spill files are
    // created right in this directory.
    size_t file_count() const { return size_t(std::distance(fs::directory_iterator(path), fs::directory_iterator())); }
};

// What one detection run reports. Lattices form a set because none may come twice, while leftovers
// form a multiset because the same origin can be left over several times.
struct Found {
    std::set<LatticeTuple> lattices;
    std::multiset<Point> leftovers;
};

// Runs both detection passes over one list. They share the used marks, so an origin taken by the
// first pass is not a leftover for the second, and whatever is still unmarked at the end becomes a
// leftover.
Found in_memory(const std::vector<IntVec2>& origins) {
    std::vector<char> used(origins.size(), 0);
    std::vector<Lattice> lattices;
    // Fewer than four origins cannot make a lattice, so three collinear origins skip detection and
    // are all left over.
    if (origins.size() >= 4) {
        velt::layout::detect_lattices(origins, used, lattices, false);
        velt::layout::detect_lattices(origins, used, lattices, true);
    }
    Found found;
    // insert reports false in second when the tuple is already there, so this also catches a
    // lattice delivered twice, which the set alone would hide.
    for (const Lattice& l : lattices) EXPECT_TRUE(found.lattices.insert(tuple_of(l)).second);
    for (size_t i = 0; i < origins.size(); ++i)
        if (!used[i]) found.leftovers.insert({origins[i][0], origins[i][1]});
    return found;
}

// The two file passes, as the spilled compaction runs them.
Found from_files(const std::vector<IntVec2>& origins, const std::string& directory) {
    ErrorHandler error;
    Found found;
    SpillFile input = SpillFile::create(directory);
    // The records go to disk in the order given. Sorting them is the job of compaction_sort, so
    // callers may pass origins in any order.
    for (const IntVec2& p : origins) EXPECT_TRUE(input.write_one(OriginRecord{p[0], p[1]}));
    const velt::layout::LatticeCallback callback = [&](const Lattice& l) {
        EXPECT_TRUE(found.lattices.insert(tuple_of(l)).second);
        return true;
    };
    // Both start as empty handles that compaction_sort fills. The first takes the leftovers of
    // pass one and is then the input of pass two, with first_count telling that pass how many
    // records to read.
    SpillFile first, second;
    uint64_t first_count = 0, second_count = 0;
    EXPECT_TRUE(velt::layout::compaction_sort(input, origins.size(), false, false, callback, first, first_count, error,
                                              directory));
    EXPECT_TRUE(velt::layout::compaction_sort(first, first_count, true, false, callback, second, second_count, error,
                                              directory));
    EXPECT_FALSE(error.failed()) << error.message;
    // Reads exactly as many records as the second pass counted, so a count larger than the file
    // shows up as a failed read.
    for (uint64_t i = 0; i < second_count; ++i) {
        OriginRecord p;
        EXPECT_TRUE(second.read_one(p));
        found.leftovers.insert({p.x, p.y});
    }
    return found;
}

// Lists the points row by row with x running fastest, starting at (0, 0). For grid(3, 3, 10, 10)
// the last point is (20, 20).
std::vector<IntVec2> grid(int columns, int rows, int64_t step_x, int64_t step_y) {
    std::vector<IntVec2> points;
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i) points.push_back({i * step_x, j * step_y});
    return points;
}

TEST(LatticeDetection, EdgeCasesInMemoryAndOnFiles) {
    struct Case {
        const char* name;
        std::vector<IntVec2> origins;
        std::set<LatticeTuple> lattices;
        std::multiset<Point> leftovers;
    };
    std::vector<IntVec2> missing_corner = grid(3, 3, 10, 10);
    // Drops (20, 20), the last point of the grid. The two full rows at y 0 and 10 still make a 3 x
    // 2 lattice, and the two points left at y 20 are too few for one.
    missing_corner.pop_back();
    // In the duplicate case one (0, 0) joins the row of four and its copy stays over. In the
    // two-step case the steps are 1, 1, 2, 2, so no run at one step is longer than three origins.
    // In the overflow case both gaps on y 0 equal INT64_MAX, so the span would be twice that; the
    // fourth origin (0, 7) brings the set to four, so that in_memory does run the detection.
    const std::vector<Case> cases = {
        {"2 x 2", {{0, 0}, {10, 0}, {0, 5}, {10, 5}}, {{0, 0, 2, 2, 10, 5}}, {}},
        {"three collinear", {{0, 0}, {10, 0}, {20, 0}}, {}, {{0, 0}, {10, 0}, {20, 0}}},
        {"one row of four", {{0, 0}, {10, 0}, {20, 0}, {30, 0}}, {{0, 0, 4, 1, 10, 0}}, {}},
        {"one column of four", {{0, 0}, {0, 10}, {0, 20}, {0, 30}}, {{0, 0, 1, 4, 0, 10}}, {}},
        {"missing corner", missing_corner, {{0, 0, 3, 2, 10, 10}}, {{0, 20}, {10, 20}}},
        {"duplicate", {{0, 0}, {0, 0}, {10, 0}, {20, 0}, {30, 0}}, {{0, 0, 4, 1, 10, 0}}, {{0, 0}}},
        {"two steps",
         {{0, 0}, {1, 0}, {2, 0}, {4, 0}, {6, 0}},
         {},
         {{0, 0}, {1, 0}, {2, 0}, {4, 0}, {6, 0}}},
        // Lines 0, 5, 10 stack at step 5; the run on line 20 opens a group of its own.
        {"line groups",
         {{0, 0}, {7, 0}, {0, 5}, {7, 5}, {0, 10}, {7, 10}, {0, 20}, {7, 20}},
         {{0, 0, 2, 3, 7, 5}},
         {{0, 20}, {7, 20}}},
        // The span of a lattice must fit int64: a refused lattice leaves its origins.
        {"span overflow",
         {{INT64_MIN, 0}, {-1, 0}, {INT64_MAX - 1, 0}, {0, 7}},
         {},
         {{INT64_MIN, 0}, {-1, 0}, {INT64_MAX - 1, 0}, {0, 7}}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both routes are held to the same expectation, so a difference between them fails even
        // when only one of them is wrong.
        for (const Found& found : {in_memory(c.origins), from_files(c.origins, dir.path.string())}) {
            EXPECT_EQ(found.lattices, c.lattices);
            EXPECT_EQ(found.leftovers, c.leftovers);
        }
    }
    // The spill files were locals of from_files or temporaries of the sort, so each is gone once
    // its call has returned.
    EXPECT_EQ(dir.file_count(), 0u);
}

// Every origin is covered once by the lattices and leftovers of both paths, which agree.
TEST(LatticeDetection, RandomOriginSetsAgreeBetweenThePaths) {
    TempDir dir;
    // The fixed seed repeats the same thirty rounds on each run, so a failure can be reproduced.
    std::mt19937_64 random(20261216);
    for (int round = 0; round < 30; ++round) {
        std::vector<IntVec2> origins;
        const int lattices = int(random() % 4);
        for (int l = 0; l < lattices; ++l) {
            // Starts fall in -100 to 99, with steps of 1 to 7 and sides of 1 to 6. The lattices
            // therefore often overlap, and some, such as 1 x 3, are too small to be reported.
            const int64_t x0 = int64_t(random() % 200) - 100, y0 = int64_t(random() % 200) - 100;
            const int64_t sx = 1 + int64_t(random() % 7), sy = 1 + int64_t(random() % 7);
            const int columns = 1 + int(random() % 6), rows = 1 + int(random() % 6);
            for (const IntVec2& p : grid(columns, rows, sx, sy)) origins.push_back({x0 + p[0], y0 + p[1]});
        }
        const int scattered = int(random() % 40);
        for (int i = 0; i < scattered; ++i)
            origins.push_back({int64_t(random() % 60) - 30, int64_t(random() % 60) - 30});
        // Adds up to five copies of origins already present. The check for an empty list also
        // guards the modulo, since a round can draw no lattice and no scattered point.
        for (int i = 0; i < 5 && !origins.empty(); ++i) origins.push_back(origins[random() % origins.size()]);
        // Shuffling hides the order in which the origins were made, so the result must not depend
        // on it.
        std::shuffle(origins.begin(), origins.end(), random);

        const Found memory = in_memory(origins), files = from_files(origins, dir.path.string());
        EXPECT_EQ(memory.lattices, files.lattices);
        EXPECT_EQ(memory.leftovers, files.leftovers);
        // Starts from the leftovers and adds each point of each lattice. As a multiset it keeps
        // multiplicity, so an origin covered twice or missed makes the final comparison fail.
        std::multiset<Point> covered = memory.leftovers;
        for (const LatticeTuple& t : memory.lattices) {
            auto [x0, y0, columns, rows, sx, sy] = t;
            // Widening one factor first keeps the product from wrapping in 32 bits.
            EXPECT_GE(uint64_t(columns) * rows, 4u);
            for (uint32_t i = 0; i < columns; ++i)
                for (uint32_t j = 0; j < rows; ++j) covered.insert({x0 + i * sx, y0 + j * sy});
        }
        std::multiset<Point> expected;
        for (const IntVec2& p : origins) expected.insert({p[0], p[1]});
        EXPECT_EQ(covered, expected);
    }
    EXPECT_EQ(dir.file_count(), 0u);
}

TEST(SpillFiles, NamesModesAndRemoval) {
    TempDir dir;
    std::string path;
    {
        SpillFile file = SpillFile::create(dir.path.string());
        ASSERT_TRUE(file);
        path = file.path();
        const std::string prefix = dir.path.string() + "/kelvara_";
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test.
        ASSERT_EQ(path.rfind(prefix, 0), 0u);
        EXPECT_EQ(path.substr(path.size() - 4), ".tmp");
        // What remains between the prefix and the four characters of the suffix must be digits
        // with at least one underscore among them.
        const std::string middle = path.substr(prefix.size(), path.size() - prefix.size() - 4);
        const size_t underscore = middle.find('_');
        ASSERT_NE(underscore, std::string::npos);
        EXPECT_EQ(middle.find_first_not_of("0123456789_"), std::string::npos);
        struct stat info;
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // Masks off the file type bits. The file must be readable and writable by its owner alone,
        // whatever the directory allows.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // Moving keeps one owner.
        SpillFile moved = std::move(file);
        // After the move the old handle tests false while the file still exists. The new owner
        // removes it when the block ends, which the checks after the block confirm.
        EXPECT_FALSE(file);
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(dir.file_count(), 0u);

    SpillFile anonymous = SpillFile::create("");
    // A handle can be valid without having a name, so an empty path does not mean that creation
    // failed.
    EXPECT_TRUE(anonymous);
    EXPECT_TRUE(anonymous.path().empty());

    // Cleared first, so that the ENOENT checked below can only come from this failed create.
    errno = 0;
    EXPECT_FALSE(SpillFile::create((dir.path / "missing").string()));
    EXPECT_EQ(errno, ENOENT);
}

// A forked process names its files apart from its parent: the spill files a child leaves behind
// do not take the names the parent tries next.
TEST(SpillFiles, ForkedProcessNamesApart) {
    TempDir dir;
    // Created before the fork, so the child starts with a copy of whatever naming state the parent
    // has built up by then.
    SpillFile before = SpillFile::create(dir.path.string());
    ASSERT_TRUE(before);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Eight files, one per attempt of the parent's next create, left behind: _exit runs no
        // destructor.
        std::vector<SpillFile> files;
        for (int i = 0; i < 8; ++i) {
            files.push_back(SpillFile::create(dir.path.string()));
            // The child reports through its exit status, because a test assertion failing in the
            // child would not reach the parent's results.
            if (!files.back()) ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    // Waiting for the child guarantees that its files exist before they are counted and before the
    // parent creates its next one.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // One file made by the parent before the fork and eight left behind by the child.
    ASSERT_EQ(dir.file_count(), 9u);
    SpillFile after = SpillFile::create(dir.path.string());
    EXPECT_TRUE(after);
}

TEST(SpillFiles, ExternalSortAcrossRunsAndOfNothing) {
    TempDir dir;
    ErrorHandler error;
    // Orders by y and then x. Both fields take part, so two records that tie are identical and the
    // expected order has no ambiguity.
    const auto less = [](const OriginRecord& a, const OriginRecord& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; };
    SpillFile input = SpillFile::create(dir.path.string());
    std::mt19937_64 random(7);
    std::vector<OriginRecord> records;
    // Only 50 x 50 different records are possible, so a thousand draws are very likely to contain
    // repeats, and the sort must keep each copy.
    for (int i = 0; i < 1000; ++i) records.push_back({int64_t(random() % 50), int64_t(random() % 50) - 25});
    ASSERT_TRUE(input.write(records.data(), records.size()));
    // Runs of 7 records: many carries and merges.
    SpillFile sorted = velt::layout::external_sort<OriginRecord>(input, records.size(), 7, less, error, "test sort",
                                                                 dir.path.string());
    ASSERT_TRUE(sorted) << error.message;
    // One slot more than needed: a read that still returns only 1000 shows that the sorted file
    // holds no extra record.
    std::vector<OriginRecord> back(records.size() + 1);
    ASSERT_EQ(sorted.read(back.data(), back.size()), records.size());
    back.pop_back();
    std::stable_sort(records.begin(), records.end(), less);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(back[i].x, records[i].x);
        EXPECT_EQ(back[i].y, records[i].y);
    }
    // The input and the result are the only files left.
    EXPECT_EQ(dir.file_count(), 2u);

    // Sorting nothing succeeds and gives a valid file with no records, which callers must tell
    // apart from the empty handle of a failure.
    SpillFile none = velt::layout::external_sort<OriginRecord>(input, 0, 7, less, error, "test sort", dir.path.string());
    ASSERT_TRUE(none);
    OriginRecord record;
    EXPECT_FALSE(none.read_one(record));

    // A short input fails with the context's message.
    SpillFile missing = velt::layout::external_sort<OriginRecord>(input, 5000, 7, less, error, "test sort",
                                                                  dir.path.string());
    // The input holds 1000 records and 5000 were asked for. The failure shows both as an empty
    // handle and as text in the error handler, prefixed by the context string passed in.
    EXPECT_FALSE(missing);
    EXPECT_EQ(error.message, "test sort: unable to read sort input");
}

// Without the last merges, the reader merges the runs as it reads: the same records in order, for
// no run, one run, and many runs with carries.
TEST(SpillFiles, LastRunMergedWhileReading) {
    TempDir dir;
    ErrorHandler error;
    const auto less = [](const OriginRecord& a, const OriginRecord& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; };
    std::mt19937_64 random(11);
    // The counts sit around the run size of 7: no record, part of a run, one full run, one record
    // into a second run, and 143 runs.
    for (size_t count : {0, 5, 7, 8, 1000}) {
        SpillFile input = SpillFile::create(dir.path.string());
        std::vector<OriginRecord> records;
        for (size_t i = 0; i < count; ++i) records.push_back({int64_t(random() % 50), int64_t(random() % 50) - 25});
        ASSERT_TRUE(input.write(records.data(), records.size()));
        // Declared before the reader, which works on these files while it merges, so that the
        // reader is destroyed first.
        std::vector<SpillFile> runs;
        ASSERT_TRUE(velt::layout::external_sort_runs<OriginRecord>(input, count, 7, less, error, "test sort",
                                                                   dir.path.string(), false, runs))
            << error.message;
        // One file per bit of the run count that the carry left, and the last run.
        const size_t run_count = (count + 6) / 7;
        // Earlier runs merge like carries in a binary counter, and the last run stays apart. For
        // 1000 records there are 143 runs; 142 is 128 + 8 + 4 + 2, so four merged files and the
        // last run make five. For 8 records there are two runs and two files. With no records one
        // file is still expected.
        EXPECT_EQ(runs.size(), run_count <= 1 ? 1 : size_t(std::popcount(run_count - 1)) + 1);
        velt::layout::MergingReader<OriginRecord, decltype(less)> reader(runs, less, error, "test sort");
        std::stable_sort(records.begin(), records.end(), less);
        for (const OriginRecord& expected : records) {
            OriginRecord got;
            ASSERT_TRUE(reader.next(got));
            EXPECT_EQ(got.x, expected.x);
            EXPECT_EQ(got.y, expected.y);
        }
        OriginRecord extra;
        // Once the expected records are used up, next must return false without setting an error,
        // so the end of the data can be told from a failed read.
        EXPECT_FALSE(reader.next(extra));
        EXPECT_FALSE(error.failed()) << error.message;
    }
    EXPECT_EQ(dir.file_count(), 0u);
}

// A signed word, an unsigned one and a signed one, as the sort runs of the spill files order theirs.
struct ThreeWordRecord {
    int64_t a;
    uint64_t b;
    int64_t c;
};
// Gives the same order in two forms, a comparison and a list of unsigned words. The two must
// agree, because the radix sort works from the words while the expected order comes from the
// comparison.
struct ThreeWordLess {
    bool operator()(const ThreeWordRecord& p, const ThreeWordRecord& q) const {
        return std::tie(p.a, p.b, p.c) < std::tie(q.a, q.b, q.c);
    }
    static constexpr int key_words = 3;
    // Word 0 is the most significant. Signed fields are mapped first, because the raw bits of -1
    // would rank above those of 0 when read as unsigned; the field b is unsigned already and
    // passes unchanged.
    uint64_t key_word(const ThreeWordRecord& r, int word) const {
        return word == 0 ? velt::layout::signed_key_word(r.a) : word == 1 ? r.b : velt::layout::signed_key_word(r.c);
    }
};

// The radix sort of sorted runs orders as the comparison does: narrow and full ranges, extremes,
// many equal keys, and ranges of every size around the switch to comparisons.
TEST(SpillFiles, RadixSortOrdersAsTheComparison) {
    std::mt19937_64 random(20261218);
    const int64_t low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
    for (int round = 0; round < 60; ++round) {
        // The first twenty rounds use sizes 0, 7, 14 up to 133, to cover the empty range and small
        // ones. Later rounds draw up to 19999 records.
        const size_t size = round < 20 ? size_t(round * 7) : size_t(random() % 20000);
        const int kind = round % 4;
        std::vector<ThreeWordRecord> records(size);
        for (ThreeWordRecord& r : records) {
            const int64_t pick[] = {low, high, 0, -1, 1};
            // Kind 0 has narrow ranges on both sides of zero, with a in -1 to 1, so many records
            // share their leading words.
            if (kind == 0) r = {int64_t(random() % 3) - 1, random() % 4, int64_t(random() % 1000) - 500};
            if (kind == 1) r = {int64_t(random()), random(), int64_t(random())};
            // Kind 2 takes only extreme or near-zero values, where a wrong mapping of the sign
            // would change the order.
            if (kind == 2) r = {pick[random() % 5], random() % 2 ? ~uint64_t(0) : 0, pick[random() % 5]};
            // Kind 3 keeps a constant, puts b in a small range far from zero, and leaves the low
            // 20 bits of c zero, so that much of each key does not tell records apart.
            if (kind == 3) r = {7, 1000000 + random() % 300, int64_t(random() % (1 << 20)) << 20};
        }
        std::vector<ThreeWordRecord> expected = records;
        // An unstable sort is enough here, since records that compare equal are equal in all three
        // fields.
        std::sort(expected.begin(), expected.end(), ThreeWordLess{});
        velt::layout::radix_sort_records(records.data(), records.data() + records.size(), ThreeWordLess{});
        for (size_t i = 0; i < size; ++i) {
            ASSERT_EQ(records[i].a, expected[i].a) << round << " " << i;
            ASSERT_EQ(records[i].b, expected[i].b) << round << " " << i;
            ASSERT_EQ(records[i].c, expected[i].c) << round << " " << i;
        }
    }
}

TEST(CompactionKeys, ByteStrings) {
    // Builds a property set from name and value pairs. Values given under a repeated name are
    // appended to that name's list.
    auto bag = [](std::vector<std::pair<std::string, velt::PropertyValue>> items) {
        auto properties = std::make_shared<velt::Properties>();
        for (auto& [name, value] : items) properties->entries[name].push_back(value);
        return properties;
    };
    using velt::layout::properties_key_string;
    const std::string eight_zeros(8, '\0');
    // A missing property set and an empty one must give the same key, or equal shapes would be
    // split over two keys.
    EXPECT_EQ(properties_key_string(nullptr), eight_zeros);
    EXPECT_EQ(properties_key_string(std::make_shared<velt::Properties>()), eight_zeros);
    // The order in which the names were added must not matter, while the type of a value must: the
    // integer 1 and the double 1.0 give different keys below.
    EXPECT_EQ(properties_key_string(bag({{"b", int64_t(1)}, {"a", 2.0}})),
              properties_key_string(bag({{"a", 2.0}, {"b", int64_t(1)}})));
    EXPECT_NE(properties_key_string(bag({{"a", int64_t(1)}})), properties_key_string(bag({{"a", 1.0}})));
    const std::string one_int = properties_key_string(bag({{"ab", int64_t(-2)}}));
    // The length is passed explicitly because the text contains zero bytes, at which a plain
    // literal would end. Its terms add up to 35 bytes: the name ab takes two of them, and the
    // value -2 fills the last eight, highest byte first.
    EXPECT_EQ(one_int, std::string("\0\0\0\0\0\0\0\1" "\0\0\0\0\0\0\0\2" "ab" "\0\0\0\0\0\0\0\1" "\0"
                                   "\xff\xff\xff\xff\xff\xff\xff\xfe", 8 + 8 + 2 + 8 + 1 + 8));

    const std::string area = velt::layout::area_key_string(true, false, velt::Layer{1, 2}, {{0, 0}, {3, -1}}, nullptr);
    // The coordinate -1 is written as eight 0xff bytes, its two's complement form. They are
    // appended in pieces here.
    EXPECT_EQ(area, std::string("\1\0", 2) + std::string("\0\0\0\0\0\0\0\1\0\0\0\0\0\0\0\2\0\0\0\0\0\0\0\2", 24) +
                        std::string(16, '\0') + std::string("\0\0\0\0\0\0\0\3", 8) + std::string(7, '\xff') + "\xff" +
                        eight_zeros);

    using velt::layout::placement_key_string;
    const std::string placed = placement_key_string("A", 0.0, 1.0, false, nullptr);
    EXPECT_EQ(placed[0], '\2');
    // Zero and minus zero compare equal as doubles but differ in the sign bit, and the key keeps
    // that difference.
    EXPECT_NE(placed, placement_key_string("A", -0.0, 1.0, false, nullptr));
    EXPECT_EQ(placed, std::string("\2", 1) + std::string("\0\0\0\0\0\0\0\1A", 9) + eight_zeros +
                          std::string("\x3f\xf0\0\0\0\0\0\0", 8) + std::string("\0", 1) + eight_zeros);
}

TEST(CompactionKeys, CompositeNamesHashTheContent) {
    // FNV-1a with the builder's own start value.
    auto fnv = [](const std::string& bytes) {
        uint64_t h = 0x14650fb0739d0383ULL;
        // Reading the bytes as unsigned keeps values above 127 from being sign-extended into the
        // upper bits of the hash.
        for (unsigned char b : bytes) {
            h ^= b;
            h *= 0x100000001b3ULL;
        }
        // Sixteen hex digits and the terminating zero. The padding in the format keeps the name
        // length fixed even when the hash starts with zeros.
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
        return "_KELVARA_COMPACT_" + std::string(text);
    };
    // The string of forty zero bytes checks that length counts: the xor with zero changes nothing,
    // but each multiplication still moves the hash on.
    for (const std::string& content : {std::string(), std::string("abc"), std::string(40, '\0')})
        EXPECT_EQ(velt::layout::composite_cell_name(content), fnv(content));
}

// The builder with compaction on, fed events directly.
struct Builder {
    // The members are declared in this order because builder is constructed last, from the three
    // before it, and destroyed first. The tests read its failures from error, so that must outlive
    // it.
    velt::layout::LayerFilter layers;
    std::vector<std::string> cells;
    ErrorHandler error;
    CompactVeltBuilder builder;

    // The requested names select the cells to build. The tests that pass none get each cell they
    // declared.
    explicit Builder(std::string temp_dir = "", std::vector<std::string> requested = {})
        : cells(std::move(requested)),
          builder(std::make_shared<velt::Technology>(), layers, cells, true, std::move(temp_dir), error) {
        builder.set_units({1, 1});
    }
    // Adds one placement of the named child to the parent cell, whose number comes from
    // begin_cell. The child need not be declared yet, or at all. The result is false when the
    // origin cannot be stored, as when no spill file can be created.
    bool place(uint64_t cell, const std::string& name, IntVec2 origin) {
        Placement p;
        p.cell = cell;
        p.name = name;
        p.origin = origin;
        return builder.placement(std::move(p));
    }
    // A square in grid units (the default grid is 100 internal units).
    bool square(uint64_t cell, int64_t x, int64_t y, int64_t size = 2) {
        // Results appear in internal units, so squares placed 10 apart give an array spacing of
        // 1000.
        x *= 100;
        y *= 100;
        size *= 100;
        std::vector<IntVec2> points{{x, y}, {x + size, y}, {x + size, y + size}, {x, y + size}};
        return builder.polygon(cell, false, EventLayer{1, 0}, points, {}, nullptr, 0);
    }
};

// (origin, columns, rows, spacing, child name) of every reference of a component.
using ReferenceTuple = std::tuple<int64_t, int64_t, uint32_t, uint32_t, int64_t, int64_t, std::string>;
// Uses a multiset, so the tests do not depend on the order of the references and still notice
// repeats. A plain reference appears as one column and one row with zero spacing.
std::multiset<ReferenceTuple> references_of(const velt::Component& component) {
    std::multiset<ReferenceTuple> out;
    for (const auto& r : component.references)
        out.insert({r->origin[0], r->origin[1], r->repetition.columns, r->repetition.rows, r->repetition.spacing[0],
                    r->repetition.spacing[1], r->component->name});
    return out;
}

TEST(Compaction, PlacementLatticesBecomeArrayReferences) {
    struct Case {
        std::vector<IntVec2> origins;
        std::multiset<ReferenceTuple> references;
    };
    // Three collinear origins stay three single references, since a lattice needs four. In the
    // last case the repeated (0, 0) remains as a single reference beside the array of four.
    const std::vector<Case> cases = {
        {{{0, 0}, {10, 0}, {0, 5}, {10, 5}}, {{0, 0, 2, 2, 10, 5, "C"}}},
        {{{0, 0}, {10, 0}, {20, 0}}, {{0, 0, 1, 1, 0, 0, "C"}, {10, 0, 1, 1, 0, 0, "C"}, {20, 0, 1, 1, 0, 0, "C"}}},
        {{{0, 0}, {0, 0}, {10, 0}, {20, 0}, {30, 0}}, {{0, 0, 4, 1, 10, 0, "C"}, {0, 0, 1, 1, 0, 0, "C"}}},
    };
    for (const Case& c : cases) {
        Builder b;
        const uint64_t top = b.builder.begin_cell("TOP");
        b.builder.begin_cell("C");
        for (const IntVec2& origin : c.origins) ASSERT_TRUE(b.place(top, "C", origin));
        // Placements of one child in one parent with the same transform share a key, so repeated
        // origins add to that key and make no new one.
        ASSERT_EQ(b.builder.compaction_key_records().size(), 1u);
        const velt::layout::ComponentMap built = b.builder.build_components();
        ASSERT_FALSE(b.error.failed()) << b.error.message;
        EXPECT_EQ(references_of(*built.at("TOP")), c.references);
    }

    // A missing child loses its origins with one warning; the other keys are compacted.
    Builder b;
    const uint64_t top = b.builder.begin_cell("TOP");
    b.builder.begin_cell("C");
    // The four origins of GONE would form a row of their own, so only the missing child can be the
    // reason that they yield no reference.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(b.place(top, "GONE", {i, 0}));
        ASSERT_TRUE(b.place(top, "C", {10 * i, 0}));
    }
    const velt::layout::ComponentMap built = b.builder.build_components();
    EXPECT_EQ(references_of(*built.at("TOP")), (std::multiset<ReferenceTuple>{{0, 0, 4, 1, 10, 0, "C"}}));
    EXPECT_EQ(b.builder.warnings(), (std::vector<std::string>{"cell 'GONE' missing in layout"}));
}

TEST(Compaction, CompositeCellsShareEqualContent) {
    Builder b;
    const uint64_t first = b.builder.begin_cell("A");
    const uint64_t second = b.builder.begin_cell("B");
    const uint64_t third = b.builder.begin_cell("C");
    // A and B: one 4 x 4 lattice of squares at (100, 200) and (0, 0); the same content.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            // The offset of 100 and 200 grid units must end up in the reference's origin and not
            // in the composite's content, or the two cells could not share it.
            ASSERT_TRUE(b.square(first, 100 + 10 * i, 200 + 10 * j));
            ASSERT_TRUE(b.square(second, 10 * i, 10 * j));
        }
    // C: two lattices of one shape at (0, 0) and (1000, 0), and a 4 x 5 lattice of another.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            ASSERT_TRUE(b.square(third, 10 * i, 10 * j));
            ASSERT_TRUE(b.square(third, 1000 + 10 * i, 10 * j));
        }
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 5; ++j) ASSERT_TRUE(b.square(third, 5000 + 10 * i, 20 * j, 4));
    const velt::layout::ComponentMap built = b.builder.build_components();
    ASSERT_FALSE(b.error.failed()) << b.error.message;
    ASSERT_EQ(built.size(), 6u);  // three cells and three composites
    const auto& a = *built.at("A");
    const auto& bb = *built.at("B");
    ASSERT_EQ(a.references.size(), 1u);
    ASSERT_EQ(bb.references.size(), 1u);
    // Compares the component pointers: both cells must refer to the same object, and not to two
    // equal copies.
    EXPECT_EQ(a.references[0]->component, bb.references[0]->component);
    const auto& shared = *a.references[0]->component;
    EXPECT_EQ(shared.name.rfind("_KELVARA_COMPACT_", 0), 0u);
    // The prefix has 17 characters and the hash 16 hex digits.
    EXPECT_EQ(shared.name.size(), 17u + 16u);
    EXPECT_EQ(shared.structure_count(), 1u);
    EXPECT_EQ(references_of(a), (std::multiset<ReferenceTuple>{{10000, 20000, 4, 4, 1000, 1000, shared.name}}));
    EXPECT_EQ(references_of(bb), (std::multiset<ReferenceTuple>{{0, 0, 4, 4, 1000, 1000, shared.name}}));
    const auto& c = *built.at("C");
    ASSERT_EQ(c.references.size(), 2u);
    for (const auto& r : c.references) {
        // The number of rows tells the two references apart, so the test does not rely on their
        // order.
        if (r->repetition.rows == 4) {
            EXPECT_EQ(r->component->structure_count(), 2u);  // the shape at (0, 0) and (1000, 0)
            EXPECT_EQ(r->origin, (IntVec2{0, 0}));
        } else {
            EXPECT_EQ(r->repetition.rows, 5u);
            EXPECT_EQ(r->component->structure_count(), 1u);
        }
    }
    // All 52 squares of C belong to lattices, so none may remain as a shape of the cell itself.
    EXPECT_TRUE(c.structures.empty() || c.structure_count() == 0);
}

TEST(Compaction, KeysOfOneShapeShareACompositeInKeyStringOrder) {
    Builder b;
    const uint64_t cell = b.builder.begin_cell("A");
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            // Two keys in one cell, squares of 3 and of 2 units, each on a 4 x 4 lattice with the
            // same steps. Lattices of one shape go into one composite, so a single reference is
            // expected.
            ASSERT_TRUE(b.square(cell, 10 * i, 10 * j, 3));
            ASSERT_TRUE(b.square(cell, 5 + 10 * i, 5 + 10 * j, 2));
        }
    const velt::layout::ComponentMap built = b.builder.build_components();
    const velt::Component& a = *built.at("A");
    ASSERT_EQ(a.references.size(), 1u);
    const auto& reference = *a.references[0];
    // The reference starts at the larger square's origin although the smaller square comes first
    // in the composite, so the order of the shapes does not decide the origin. The smaller square
    // keeps its offset of (500, 500) inside.
    EXPECT_EQ(reference.origin, (IntVec2{0, 0}));
    const auto& shapes = reference.component->structures.at(velt::Layer{1, 0});
    ASSERT_EQ(shapes.size(), 2u);
    // The 2-unit square's key string sorts first (its second vertex is nearer).
    ErrorHandler error;
    EXPECT_EQ(shapes[0]->bounds(error).min, (IntVec2{500, 500}));
    EXPECT_EQ(shapes[1]->bounds(error).min, (IntVec2{0, 0}));
}

TEST(Compaction, CycleClosingKeysAreLeftOut) {
    Builder b;
    const uint64_t a = b.builder.begin_cell("A");
    const uint64_t c = b.builder.begin_cell("B");
    ASSERT_TRUE(b.place(a, "B", {0, 0}));
    ASSERT_TRUE(b.place(c, "A", {5, 0}));
    // The cycle is visible as soon as both placements are in. The build then keeps the reference
    // from A to B and drops the one from B back to A, with a warning that names both cells.
    EXPECT_TRUE(b.builder.has_dependency_cycle());
    const velt::layout::ComponentMap built = b.builder.build_components();
    EXPECT_EQ(built.at("A")->references.size(), 1u);
    EXPECT_TRUE(built.at("B")->references.empty());
    EXPECT_EQ(b.builder.warnings(),
              (std::vector<std::string>{"reference cycle detected: the reference to 'A' in 'B' was left out"}));
}

TEST(Compaction, CompositeNameClashTakesASuffix) {
    // The name the composite would take is found first, then given to a cell.
    std::string name;
    {
        Builder b;
        const uint64_t cell = b.builder.begin_cell("A");
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(b.square(cell, 10 * i, 0));
        // The build returns the cell and one composite, so the key that is not A is the generated
        // name. It follows from the content, so the same squares ask for the same name again
        // below.
        for (const auto& [key, component] : b.builder.build_components())
            if (key != "A") name = key;
    }
    Builder b;
    const uint64_t cell = b.builder.begin_cell("A");
    // Takes the name before the build, so the composite has to move aside to the suffixed one.
    b.builder.begin_cell(name);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(b.square(cell, 10 * i, 0));
    const velt::layout::ComponentMap built = b.builder.build_components();
    EXPECT_EQ(built.count(name + "_1"), 1u);
}

// More origins than the memory budget: the same result through the spill file, which is gone
// afterwards.
TEST(Compaction, SpilledOriginsGiveTheSameResult) {
    TempDir dir;
    // Used as a number of origins: this many stay in memory, and the next one starts the spill.
    const uint64_t budget = CompactVeltBuilder::memory_origin_budget / 16;
    for (const bool spill : {false, true}) {
        Builder b(dir.path.string());
        const uint64_t top = b.builder.begin_cell("TOP");
        b.builder.begin_cell("C");
        const uint64_t shapes = b.builder.begin_cell("S");
        // The origin count of the 65,536th stays in memory; one more spills.
        uint64_t count = 0;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j, ++count) ASSERT_TRUE(b.place(top, "C", {10 * i, 20 * j}));
        for (int i = 0; i < 4; ++i, ++count) ASSERT_TRUE(b.square(shapes, 10 * i, 0));
        for (int i = 0; i < 3; ++i, ++count) ASSERT_TRUE(b.place(top, "C", {-1000 * (i + 1), 7}));
        // The 16 array placements, 4 squares and 3 singles make 23, so this row starts at x = 69
        // and goes on in steps of 3. It collapses into one array reference however long it is.
        while (count < budget - 1) {
            ASSERT_TRUE(b.place(top, "C", {int64_t(count) * 3, 100000}));
            ++count;
        }
        // The last origin within the budget. It lies off the row of four squares, so it stays a
        // plain shape of S.
        ASSERT_TRUE(b.square(shapes, 0, 50));
        ++count;
        EXPECT_EQ(count, budget);
        EXPECT_FALSE(b.builder.spilled());
        if (spill) {
            ASSERT_TRUE(b.square(shapes, 0, 60));
            EXPECT_TRUE(b.builder.spilled());
            // The origins of all keys and cells share a single spill file.
            EXPECT_EQ(dir.file_count(), 1u);
        }
        const velt::layout::ComponentMap built = b.builder.build_components();
        ASSERT_FALSE(b.error.failed()) << b.error.message;
        std::multiset<ReferenceTuple> top_references = references_of(*built.at("TOP"));
        EXPECT_EQ(top_references.count({0, 0, 4, 4, 10, 20, "C"}), 1u);
        EXPECT_EQ(top_references.count({-1000, 7, 1, 1, 0, 0, "C"}), 1u);
        EXPECT_EQ(top_references.size(), 5u);  // the 4 x 4 array, three singles and the long row
        const velt::Component& s = *built.at("S");
        EXPECT_EQ(s.references.size(), 1u);
        // The row of four squares becomes the one reference. The square at y 50 stays a shape,
        // joined by the one at y 60 when that was added to force the spill.
        EXPECT_EQ(s.structure_count(), spill ? 2u : 1u);
        // Checked while the builder is still alive, so the build itself must give up the file.
        EXPECT_EQ(dir.file_count(), 0u);
    }
}

// Once the load spills, the shapes of other cells' keys on which no lattice can form are made
// at once, in the order the spilled compaction gives them: (x, y) from four origins on, (y, x)
// below. A later origin of such a key takes its origins back from the shapes made.
TEST(Compaction, SpilledKeysWithoutLatticesArePlacedEarly) {
    TempDir dir;
    const uint64_t budget = CompactVeltBuilder::memory_origin_budget / 16;
    // A shape that differs from the square and so has a key of its own. The lower left corner of
    // its bounds is the given position, which lets the checks below read it back.
    auto triangle = [](Builder& b, uint64_t cell, int64_t x, int64_t y) {
        std::vector<IntVec2> points{{x * 100, y * 100}, {x * 100 + 200, y * 100}, {x * 100, y * 100 + 300}};
        return b.builder.polygon(cell, false, EventLayer{1, 0}, points, {}, nullptr, 0);
    };
    for (const bool late : {false, true}) {
        Builder b(dir.path.string());
        const uint64_t a = b.builder.begin_cell("A");
        const uint64_t filler = b.builder.begin_cell("F");
        // Four squares on no lattice, two triangles and one circle: one key at the threshold of
        // four origins and two below it, so both orders are exercised.
        std::vector<Point> squares{{5, 0}, {0, 9}, {3, 3}, {8, 1}}, triangles{{7, 7}, {1, 2}}, circles{{6, 1}};
        for (const auto& [x, y] : squares) ASSERT_TRUE(b.square(a, x, y));
        for (const auto& [x, y] : triangles) ASSERT_TRUE(triangle(b, a, x, y));
        for (const auto& [x, y] : circles)
            ASSERT_TRUE(b.builder.circle(a, EventLayer{1, 0}, x * 100, y * 100, 50, {}, nullptr, 0));
        // The seven shapes already hold part of the budget, so this many further origins in
        // another cell are certain to pass it.
        for (uint64_t i = 0; i < budget; ++i)
            ASSERT_TRUE(b.place(filler, "A", {int64_t(i % 1000) * 7, int64_t(i / 1000)}));
        EXPECT_TRUE(b.builder.spilled());
        EXPECT_EQ(b.builder.retired_key_count(), 3u);
        if (late) {
            // One late origin for each of the three keys. Each must take back the shapes already
            // made, so the retired count returns to zero and the build orders the old and new
            // origins together.
            ASSERT_TRUE(b.square(a, 2, 2));
            ASSERT_TRUE(triangle(b, a, 4, 4));
            ASSERT_TRUE(b.builder.circle(a, EventLayer{1, 0}, 300, 0, 50, {}, nullptr, 0));
            squares.push_back({2, 2});
            triangles.push_back({4, 4});
            circles.push_back({3, 0});
            EXPECT_EQ(b.builder.retired_key_count(), 0u);
        }
        const velt::layout::ComponentMap built = b.builder.build_components();
        ASSERT_FALSE(b.error.failed()) << b.error.message;
        // The squares have at least four origins and so are sorted by x first: (0, 9), (3, 3), (5,
        // 0), (8, 1). The other two keys stay below four and are sorted by y first.
        std::sort(squares.begin(), squares.end());
        const auto by_row = [](const Point& p, const Point& q) {
            return std::pair(p.second, p.first) < std::pair(q.second, q.first);
        };
        std::sort(triangles.begin(), triangles.end(), by_row);
        std::sort(circles.begin(), circles.end(), by_row);
        std::vector<Point> expected = squares;
        expected.insert(expected.end(), triangles.begin(), triangles.end());
        expected.insert(expected.end(), circles.begin(), circles.end());
        std::vector<Point> placed;
        for (const auto& structure : built.at("A")->structures.at(velt::Layer{1, 0})) {
            // A circle is placed by its centre, while its bounds begin one radius away from it, so
            // the corner used for the polygons would give the wrong position.
            if (structure->kind == velt::CircleKind) {
                const IntVec2 center = static_cast<const velt::Circle&>(*structure).center;
                placed.push_back({center[0] / 100, center[1] / 100});
                continue;
            }
            ErrorHandler error;
            const velt::IntBox box = structure->bounds(error);
            placed.push_back({box.min[0] / 100, box.min[1] / 100});
        }
        // Compares sequences and not sets: the shapes must come key by key, squares, triangles,
        // then circles, each in its own order.
        EXPECT_EQ(placed, expected);
    }
}

// Records of cells outside the selection are read past, so the selected keys find their own.
// Under a cell filter the shapes of a key wait for the selection: a cell left out costs none.
TEST(Compaction, SpilledKeysOfUnselectedCellsAreSkipped) {
    TempDir dir;
    Builder b(dir.path.string(), {"B"});
    const uint64_t left_out = b.builder.begin_cell("D");
    const uint64_t a = b.builder.begin_cell("A");
    const uint64_t c = b.builder.begin_cell("B");
    b.builder.begin_cell("C");
    // The positions are (0, 0), (1, 3), (4, 6), (9, 9) and (16, 12). The x gaps grow, so no
    // lattice can form and only the cell filter keeps this key from being placed early.
    for (int64_t i = 0; i < 5; ++i) ASSERT_TRUE(b.square(left_out, i * i, 3 * i));
    const uint64_t budget = CompactVeltBuilder::memory_origin_budget / 16;
    for (uint64_t i = 0; i < budget; ++i) ASSERT_TRUE(b.place(a, "C", {int64_t(i % 1000), int64_t(i / 1000)}));
    // The selected cell's origins come after those of D and A. Reading must step over exactly the
    // records of the skipped keys, or the column of four would not come out whole.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(b.place(c, "C", {0, 10 * i}));
    ASSERT_TRUE(b.square(c, 0, 0));
    ASSERT_TRUE(b.builder.spilled());
    EXPECT_EQ(b.builder.retired_key_count(), 0u);
    const velt::layout::ComponentMap built = b.builder.build_components();
    ASSERT_FALSE(b.error.failed()) << b.error.message;
    EXPECT_EQ(built.count("A") + built.count("D"), 0u);
    EXPECT_EQ(references_of(*built.at("B")), (std::multiset<ReferenceTuple>{{0, 0, 1, 4, 0, 10, "C"}}));
    EXPECT_EQ(built.at("B")->structure_count(), 1u);
    EXPECT_EQ(dir.file_count(), 0u);
}

// A star of 1,000 points on the grid.
std::vector<IntVec2> star_points() {
    std::vector<IntVec2> star;
    for (int k = 0; k < 1000; ++k) {
        // Alternates between a long and a short radius, so neighbouring points do not lie on one
        // line.
        const double angle = 2 * M_PI * k / 1000, radius = k % 2 ? 40 : 100;
        star.push_back({int64_t(std::lround(radius * std::cos(angle))) * 100,
                        int64_t(std::lround(radius * std::sin(angle))) * 100});
    }
    return star;
}

// A shape made for each origin of a key costs its points, as without compaction: a few bytes
// reusing one long point list at many places cannot make the load build them all. With no input
// the budget is its fixed share; a key of 1,000 points at 1,100 places on no lattice exceeds it,
// in memory and (placed while reading) once the load spills.
TEST(Compaction, ShapesMadePerOriginAreCharged) {
    TempDir dir;
    const std::vector<IntVec2> star = star_points();
    for (const bool spills : {false, true}) {
        Builder b(dir.path.string());
        const uint64_t a = b.builder.begin_cell("A");
        const uint64_t filler = b.builder.begin_cell("F");
        for (int64_t i = 0; i < 1100; ++i) {
            std::vector<IntVec2> points = star;
            // The x offset grows with the square of i and each copy has its own y, so the gaps are
            // never equal and no lattice forms. The copies have the same points relative to their
            // start and so share one key.
            for (IntVec2& p : points) p = {p[0] + i * i * 300, p[1] + i * 700};
            ASSERT_TRUE(b.builder.polygon(a, false, EventLayer{1, 0}, points, {}, nullptr, 0));
        }
        for (uint64_t i = 0; spills && i < CompactVeltBuilder::memory_origin_budget / 16; ++i) {
            ASSERT_TRUE(b.place(filler, "A", {int64_t(i % 1000) * 7, int64_t(i / 1000)}));
        }
        EXPECT_EQ(b.builder.spilled(), spills);
        EXPECT_EQ(b.builder.retired_key_count(), 0u);
        const velt::layout::ComponentMap built = b.builder.build_components();
        // Making 1,100 copies of 1,000 points costs 1,100,000, above the limit of 1,048,576. The
        // build then returns no components at all, and none of a partial result.
        EXPECT_TRUE(built.empty());
        EXPECT_EQ(b.error.message, "layout file would create more than 1048576 shapes, references and points "
                                   "(the limit for 0 bytes read)");
    }
}

// The shapes of the components made for lattices cost their points too: a long point list on
// many small lattices, each beside another key at its own offset, makes a component for each.
TEST(Compaction, ShapesOfLatticeComponentsAreCharged) {
    const std::vector<IntVec2> star = star_points();
    Builder b;
    const uint64_t a = b.builder.begin_cell("A");
    for (int64_t i = 0; i < 1100; ++i) {
        // Each round makes a 2 x 2 lattice with a spacing of its own, and the x starts lie ever
        // farther apart: 0, 2,000,000, 6,000,000 and so on.
        const int64_t x = i * (i + 1) * 1'000'000, spacing = 100'000 + i * 100;
        for (const int64_t dx : {int64_t(0), spacing}) {
            for (const int64_t dy : {int64_t(0), spacing}) {
                std::vector<IntVec2> points = star;
                for (IntVec2& p : points) p = {p[0] + x + dx, p[1] + dy};
                ASSERT_TRUE(b.builder.polygon(a, false, EventLayer{1, 0}, points, {}, nullptr, 0));
                // The square's distance from the star is 50 + i grid units, so the content differs
                // in each round and no composite can be reused. The 1,100 composites each hold the
                // star's 1,000 points, which together exceed the limit.
                ASSERT_TRUE(b.square(a, (x + dx) / 100 + 50 + i, dy / 100));
            }
        }
    }
    const velt::layout::ComponentMap built = b.builder.build_components();
    EXPECT_TRUE(built.empty());
    EXPECT_EQ(b.error.message, "layout file would create more than 1048576 shapes, references and points "
                               "(the limit for 0 bytes read)");
}

TEST(Compaction, SpillFileErrors) {
    TempDir dir;
    Builder b((dir.path / "missing").string());
    const uint64_t top = b.builder.begin_cell("TOP");
    const uint64_t budget = CompactVeltBuilder::memory_origin_budget / 16;
    // Placements within the budget succeed although the directory does not exist, because the file
    // is created only when it is first needed.
    for (uint64_t i = 0; i < budget; ++i) ASSERT_TRUE(b.place(top, "C", {int64_t(i), 0}));
    // The first origin past the budget needs the file, so the failure appears here as a false
    // result, and the message carries the system's reason.
    EXPECT_FALSE(b.place(top, "C", {-1, 0}));
    EXPECT_EQ(b.error.message, "Unable to create compact-layout spill file: No such file or directory");
}

TEST(Compaction, LateNameResolutionMergesKeys) {
    for (const bool spill : {false, true}) {
        TempDir dir;
        Builder b(dir.path.string());
        const uint64_t top = b.builder.begin_cell("TOP");
        b.builder.begin_cell("X");
        // The zero byte is added as a counted string, since a literal starting with it would be
        // read as empty.
        const std::string placeholder = std::string(1, '\0') + "KELVARA_OAS_0";
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(b.place(top, "X", {10 * i, 0}));
        // Two origins stand under each name. Neither pair is enough for a lattice, so an array of
        // four can only come from merging the two keys.
        for (int i = 2; i < 4; ++i) ASSERT_TRUE(b.place(top, placeholder, {10 * i, 0}));
        if (spill) {
            const uint64_t budget = CompactVeltBuilder::memory_origin_budget / 16;
            for (uint64_t i = 0; i < budget; ++i) ASSERT_TRUE(b.place(top, "X", {int64_t(i) * 7, 5000}));
            ASSERT_TRUE(b.builder.spilled());
        }
        b.builder.resolve_cell_names({{placeholder, "X"}});
        // After the names are resolved the parent keeps one key. The placeholder's key, the second
        // one made, is left with no origins.
        ASSERT_EQ(b.builder.cell_records()[top].keys.size(), 1u);
        EXPECT_EQ(b.builder.origin_counts()[1], 0u);
        const velt::layout::ComponentMap built = b.builder.build_components();
        ASSERT_FALSE(b.error.failed()) << b.error.message;
        // With spilling, the last two origins may have been written under the placeholder's key,
        // and they must still join the row. The long row at y 5000 is also present then, so only
        // this one reference is counted.
        EXPECT_EQ(references_of(*built.at("TOP")).count({0, 0, 4, 1, 10, 0, "X"}), 1u);
    }
}

}  // namespace

}  // namespace test_compaction
