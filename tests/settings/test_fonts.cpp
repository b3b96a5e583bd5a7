/*
 * Checks the font list first on fixed raw names and then on the machine's own fonts. The fixed
 * cases cover the clean-up step, which drops repeats and empty names, repairs bad UTF-8 and sorts
 * by byte value. The second test asks only for properties that hold on any machine, and looks for
 * a font by name only if its file is installed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fonts.hpp"

using corvane::collect_font_names;
using corvane::list_system_fonts;

namespace {

TEST(FontsTest, NamesAreTakenOnceAndSortedByBytes) {
  struct Case {
    std::string name;
    std::vector<std::string> raw;
    std::vector<std::string> expected;
  };
  using V = std::vector<std::string>;
  // "@" is 0x40, just before "A" at 0x41. Lengths are given where a literal holds NULs. The bytes
  // ED A0 80 encode a surrogate, invalid in UTF-8, and become three replacement characters.
  const Case cases[] = {
      {"one face under several character sets", V{"Arial", "Arial", "Arial"}, V{"Arial"}},
      {"at sign before capital A", V{"Arial", "@SimSun"}, V{"@SimSun", "Arial"}},
      {"small letters after every capital", V{"zeta", "Zeta", "alpha", "Beta"},
       V{"Beta", "Zeta", "alpha", "zeta"}},
      {"names that differ in case both kept", V{"dejavu sans", "DejaVu Sans"},
       V{"DejaVu Sans", "dejavu sans"}},
      {"prefix first", V{"Noto Sans CJK", "Noto Sans"}, V{"Noto Sans", "Noto Sans CJK"}},
      {"CJK after Latin", V{"微软雅黑", "Microsoft YaHei", "@微软雅黑"},
       V{"@微软雅黑", "Microsoft YaHei", "微软雅黑"}},
      {"only NULs skipped, trailing NULs dropped",
       V{std::string(32, '\0'), std::string("Arial\0\0\0", 8), "", std::string("A\0B", 3)},
       V{std::string("A\0B", 3), "Arial"}},
      {"bad UTF-8 becomes U+FFFD", V{"Bad\xff", "Bad\xed\xa0\x80"},
       V{"Bad\xEF\xBF\xBD", "Bad\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"nothing reported", V{}, V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_font_names(c.raw), c.expected) << c.name;
}

TEST(FontsTest, SystemFontsAreUniqueSortedAndStable) {
  std::vector<std::string> fonts = list_system_fonts();
  // Looks for neighbours that are equal or descending; finding none proves both order and
  // uniqueness.
  EXPECT_TRUE(std::adjacent_find(fonts.begin(), fonts.end(), [](const std::string& a, const std::string& b) {
                return !(a < b);
              }) == fonts.end());
  EXPECT_TRUE(std::none_of(fonts.begin(), fonts.end(), [](const std::string& f) { return f.empty(); }));
  EXPECT_EQ(list_system_fonts(), fonts);
  if (std::filesystem::exists("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"))
    EXPECT_NE(std::find(fonts.begin(), fonts.end(), "DejaVu Sans"), fonts.end());
}

}  // namespace
