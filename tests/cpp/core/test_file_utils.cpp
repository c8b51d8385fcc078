#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/text_format.h"
#include "core/file_utils.h"

namespace test_file_utils {

TEST(FileUtils, LayoutFormatByName) {
    struct Row {
        const char* path;
        bool oasis;
    } rows[] = {{"chip.OASIS", true}, {"chip.oas", true}, {"chip.OAS", true}, {"a.oasis", true},
                {"chip.gds", false},  {"chip.Oasis", false}, {"oas", false}, {".oas", true}, {"x.oasis.gds", false}};
    for (const Row& r : rows) EXPECT_EQ(layout_format_detection(r.path, false), r.oasis) << r.path;
}

TEST(FileUtils, LayoutFormatByContent) {
    std::string path = ::testing::TempDir() + "format_probe.bin";
    FILE* f = velt::open_file(path, "wb");
    ASSERT_TRUE(f);
    std::fwrite("%SEMI-OASIS\r\n1.0", 1, 16, f);
    std::fclose(f);
    EXPECT_TRUE(layout_format_detection(path, true));
    f = velt::open_file(path, "wb");
    std::fwrite("%SEMI-OASIS\r", 1, 12, f);
    std::fclose(f);
    EXPECT_FALSE(layout_format_detection(path, true));
    std::remove(path.c_str());
    EXPECT_FALSE(layout_format_detection(path, true));
    EXPECT_EQ(velt::open_file(path, "r"), nullptr);
}

TEST(TextUtilities, Base64AndEscapes) {
    EXPECT_EQ(velt::base64_encode(""), "");
    EXPECT_EQ(velt::base64_decode(""), "");
    EXPECT_EQ(velt::base64_decode("===="), "");
    EXPECT_EQ(velt::base64_decode("QUJDR"), "");
    EXPECT_EQ(velt::base64_decode("QUJDRA").size(), 4u);
    EXPECT_EQ(velt::base64_decode("QQ="), "A");
    EXPECT_EQ(velt::base64_decode("QQ=="), "A");
    EXPECT_EQ(velt::base64_decode("QQ==="), "A");
    EXPECT_EQ(velt::base64_decode("QU JD"), "");
    EXPECT_EQ(velt::base64_decode("QU\nJD"), "");
    EXPECT_EQ(velt::base64_decode("-_-_").size(), 3u);
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(velt::base64_decode(velt::base64_encode(all)), all);
    EXPECT_EQ(velt::escape_xml("a<b&\"c"), "a&lt;b&amp;&quot;c");
    EXPECT_EQ(velt::escape_xml("\f\t"), "\t");
    EXPECT_EQ(velt::escape_repr("\n\xff\\'"), "\\x0a\\xff\\\\'");
}

}  // namespace test_file_utils
