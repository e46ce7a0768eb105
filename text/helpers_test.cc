// Text and ByteString values and the shared helpers: trimming, lower-casing,
// numbers in text.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

#include "text/testing/gbk_samples.h"
#include "text/text.h"

namespace qm {
namespace {

using gbk::S;
using std::string;

// A Text made from bytes stops at the first NUL, so "ab\0cd" equals "ab" with length 2. A
// ByteString keeps all 8 bytes, but its text view stops at the NUL, so "</p>" after it is not
// found (-1).
TEST(TextValue, EndsAtTheFirstNul) {
  EXPECT_EQ(Text(string("ab\0cd", 5)), Text("ab"));
  EXPECT_EQ(Text(std::string_view("ab\0cd", 5)).length(), 2);
  const ByteString page(string("<p>\0</p>", 8));
  EXPECT_EQ(page.size(), 8u);
  EXPECT_EQ(page.as_text(), Text("<p>"));
  EXPECT_EQ(text_find(page.as_text(), Text("</p>")), -1);
  EXPECT_EQ(Text(static_cast<const char*>(nullptr)), Text());
  // A page given away is cut the same way, and without a copy.
  ByteString given(string("<p>\0</p>", 8) + string(4096, 'x'));
  // The address is read before the move so the result's view can be checked against it. The 4096
  // extra bytes keep the string's bytes on the heap, where a move leaves them in place.
  const char* bytes = given.bytes().data();
  const Text text = std::move(given).as_text();
  EXPECT_EQ(text, Text("<p>"));
  EXPECT_EQ(text.view().data(), bytes);
}

TEST(TextValue, PrintsBytesReadably) {
  std::ostringstream out;
  out << Text(S("a\"", gbk::kZhong));
  // The quote is printed as \x22 and each high byte as upper-case \xHH, all inside surrounding
  // quotes.
  EXPECT_EQ(out.str(), "\"a\\x22\\xD6\\xD0\"");
}

TEST(TextTrim, Cases) {
  struct Case {
    string text;
    string expected;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"", ""},
      {"   ", ""},
      {"\ta\n", "\ta\n"},  // tabs and line breaks are not blanks
      {S(gbk::kIdeographicSpace, " x", gbk::kIdeographicSpace), "x"},
      {S(gbk::kZhong, gbk::kIdeographicSpace), gbk::kZhong},
      // A1 A1 that straddles two characters is no full-width space.
      {"\xB0\xA1\xA1", "\xB0\xA1\xA1"},
      {"x \xB0", "x \xB0"},
  };
  // The input is streamed on failure so a failing case shows its bytes. A trailing lone lead byte
  // "\xB0" ends trimming, so the space before it stays.
  for (const Case& c : cases) EXPECT_EQ(text_trim(Text(c.text)), Text(c.expected)) << Text(c.text);
}

TEST(TextToLower, FoldsAsciiLettersOfOneByteCharactersOnly) {
  EXPECT_EQ(text_to_lower(Text("AbC-Z@[")), Text("abc-z@["));
  // Only X and Y change; the two-byte character between them passes through as it is.
  EXPECT_EQ(text_to_lower(Text(S("X", gbk::kNao, "Y"))), Text(S("x", gbk::kNao, "y")));
}

TEST(TextToInt, Cases) {
  struct Case {
    const char* text;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"42", 42},      {"  17abc", 17}, {"abc", 0},     {"", 0},
      {"-8", -8},      {"+5", 5},       {"\t3", 0},     {"007", 7},
      {"99999999999", std::numeric_limits<std::int32_t>::max()},
      {"-99999999999", std::numeric_limits<std::int32_t>::min()},
  };
  // Leading spaces are skipped but a tab is not, so "\t3" gives 0. Digits stop at the first other
  // byte, and values beyond 32 bits clamp to the int32 bounds.
  for (const Case& c : cases) EXPECT_EQ(text_to_int(Text(c.text)), c.expected) << c.text;
}

TEST(TextFromInt, Cases) {
  EXPECT_EQ(text_from_int(0), Text("0"));
  EXPECT_EQ(text_from_int(120), Text("120"));
  EXPECT_EQ(text_from_int(-3), Text("-3"));
}

}  // namespace
}  // namespace qm
