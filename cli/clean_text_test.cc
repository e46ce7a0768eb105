// Texts from the site on their way to a terminal or a file.
#include <gtest/gtest.h>

#include "cli/cli_internal.h"

namespace qm::cli {
namespace {

TEST(CleanTextTest, EveryControlCharacterBecomesABlankAndNothingElseChanges) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"电脑问题", "电脑问题"},
      {"a\tb\r\nc", "a b  c"},
      {std::string("nul\0nul", 7), "nul nul"},
      {"\x1b]52;c;aGk=\x07", " ]52;c;aGk= "},
      {"del\x7f", "del "},
      {"c1\xc2\x80\xc2\x9b\xc2\x9f", "c1   "},                // U+0080, U+009B (CSI), U+009F
      {"\xc2\xa0\xe2\x80\xa8", "\xc2\xa0\xe2\x80\xa8"},      // U+00A0, U+2028 stay
      {"bad\xff\xc3", "bad\xef\xbf\xbd\xef\xbf\xbd"},        // ill-formed: U+FFFD
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_text(c.in), c.out) << c.in;
}

TEST(CleanTextTest, WideCharactersTakeTwoColumnsAndAreNeverCut) {
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("电脑ab"), 6u);
  EXPECT_EQ(display_width("e\xcc\x81"), 1u);  // e and a combining accent
  EXPECT_EQ(fit_columns("电脑ab", 3), "电");
  EXPECT_EQ(fit_columns("电脑ab", 5), "电脑a");
  EXPECT_EQ(fit_columns("abc", 10), "abc");
}

}  // namespace
}  // namespace qm::cli
