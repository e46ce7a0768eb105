/*
 * Tests the code-page conversions against byte vectors written by hand: UTF-8 and Big5 into GBK,
 * Big5 through GBK into simplified characters, and raw UTF-16LE units in and out with their
 * terminating zero unit. Each table test runs every row and names a failing one by its `what`
 * text. Other tests sweep every Big5 two-byte code to check that only Han characters change when
 * simplified. One checks that default-ignorable characters become "?" on each road into GBK, and
 * one runs the simplifier on several threads at once.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

#include <string>
#include <thread>
#include <vector>

#include "web/web.h"

namespace qm {
namespace {

// Byte vectors are written by hand from known code points.
const std::string kZhongWenUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
const std::string kZhongWenGbk = "\xD6\xD0\xCE\xC4";           // 中文
const std::string kZhongWenBig5 = "\xA4\xA4\xA4\xE5";          // 中文

// UTF-16LE bytes of `units` with no terminating zero unit, so expectations append the two zero
// bytes themselves where the code under test writes them; u"a" gives "a" followed by one zero
// byte.
std::string units_of(std::u16string_view units) {
  std::string bytes;
  for (char16_t u : units) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

// One table row: `what` labels failure messages, `input` goes to the function under test, and
// `expected` is the exact byte string it must return.
struct Case {
  const char* what;
  std::string input;
  std::string expected;
};

TEST(CodepageUtf8ToGbk, ConvertsKnownVectors) {
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ascii unchanged", "Hello, world! 123 ?&=", "Hello, world! 123 ?&="},
      {"two bytes instead of three", kZhongWenUtf8, kZhongWenGbk},
      {"mixed", "a" + kZhongWenUtf8 + "b", "a" + kZhongWenGbk + "b"},
      {"full-width space", "\xE3\x80\x80", "\xA1\xA1"},
      {"letter GBK lacks (U+00C0)", "x\xC3\x80y", "x?y"},
      {"astral character GBK lacks", "\xF0\x9F\x98\x80" + kZhongWenUtf8, "?" + kZhongWenGbk},
      {"GBK bytes are not UTF-8", kZhongWenGbk, "????"},
      {"truncated sequence at the end", "ab\xE4\xB8", "ab?"},
      {"lone continuation byte", "a\x80z", "a?z"},
      {"NUL ends the input", std::string("ab\0cd", 5), "ab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codepage_utf8_to_gbk(Text(c.input)), Text(c.expected)) << c.what;
    // gbk_from_utf8 takes a std::string rather than a Text, so the same rows also cover that entry
    // point.
    EXPECT_EQ(gbk_from_utf8(c.input), Text(c.expected)) << c.what;
  }
}

// Big5 is converted to GBK first and then simplified. Characters with no simplified form, such as
// 中文, come out as their plain GBK bytes, and a lead byte with no trail byte becomes "?".
TEST(CodepageBig5ToSimplified, ConvertsKnownVectors) {
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ascii unchanged", "abc 123", "abc 123"},
      {"characters without a simplified form", kZhongWenBig5, kZhongWenGbk},
      {"體 becomes 体", "\xC5\xE9", "\xCC\xE5"},
      {"國 becomes 国", "\xB0\xEA", "\xB9\xFA"},
      {"臺灣 becomes 台湾", "\xBB\x4F\xC6\x57", "\xCC\xA8\xCD\xE5"},
      {"髮 becomes 发", "\xBE\x76", "\xB7\xA2"},
      {"mixed with ascii", "<b>\xC5\xE9</b>", "<b>\xCC\xE5</b>"},
      {"invalid Big5 lead byte at the end", "a\xC5", "a?"},
      {"NUL ends the input", std::string("\xC5\xE9\0\xB0\xEA", 5), "\xCC\xE5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codepage_big5_to_simplified(Text(c.input)), Text(c.expected)) << c.what;
  }
}

// Without the simplifying step the characters stay traditional and are only re-encoded: the
// expected bytes are GBK's codes for the same 體國, not for 体国.
TEST(CodepageBig5ToGbk, KeepsTraditionalCharacters) {
  EXPECT_EQ(codepage_big5_to_gbk(Text("\xC5\xE9\xB0\xEA")), Text("\xF3\x77\x87\xF8"));  // 體國
  EXPECT_EQ(codepage_big5_to_gbk(Text("")), Text(""));
}

// codepage_simplify takes GBK input and uses a replacement only when its GBK encoding is as long
// as the original character's bytes, so the output length always equals the input length.
TEST(CodepageSimplify, MapsOneCharacterForOne) {
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ascii", "plain text", "plain text"},
      {"體國 in GBK", "\xF3\x77\x87\xF8", "\xCC\xE5\xB9\xFA"},
      {"後 becomes 后", "\xE1\xE1", "\xBA\xF3"},
      {"simplified text unchanged", kZhongWenGbk + "\xCC\xE5", kZhongWenGbk + "\xCC\xE5"},
      // Bytes that are not GBK stay as they are instead of being lost.
      {"stray lead byte kept", "a\x81", "a\x81"},
  };
  for (const Case& c : cases) {
    const Text out = codepage_simplify(Text(c.input));
    EXPECT_EQ(out, Text(c.expected)) << c.what;
    // The length check also covers the stray lead byte, which passes through unchanged instead of
    // becoming "?".
    EXPECT_EQ(out.length(), static_cast<int>(c.input.size())) << c.what;
  }
}

// codepage_to_utf16 returns UTF-16LE bytes closed by a zero unit. An empty input still gives the
// two zero bytes; an unknown code page gives an empty ByteString with no zero unit.
TEST(CodepageToUtf16, UnitsWithTerminatingZero) {
  struct UnitCase {
    const char* what;
    std::string input;
    std::optional<int> code_page;
    std::u16string units;  // without the zero unit
  };
  // With no code page the input is read as UTF-8, and ANSI reads as GBK. Bytes the code page
  // cannot read become U+FFFD rather than being dropped, including a GBK lead byte at the very
  // end.
  const std::vector<UnitCase> cases = {
      {"empty gives the zero unit", "", std::nullopt, u""},
      {"UTF-8 by default", kZhongWenUtf8, std::nullopt, u"\u4E2D\u6587"},
      {"GBK", kZhongWenGbk, kCodePageGbk, u"\u4E2D\u6587"},
      {"ANSI is GBK", kZhongWenGbk, kCodePageAnsi, u"\u4E2D\u6587"},
      {"Big5", "\xC5\xE9", kCodePageBig5, u"\u9AD4"},
      {"astral as a surrogate pair", "\xF0\x9F\x98\x80", kCodePageUtf8, u"\U0001F600"},
      {"invalid UTF-8 becomes U+FFFD", "a\xFF", kCodePageUtf8, u"a\uFFFD"},
      {"invalid GBK becomes U+FFFD", "a\x81 ", kCodePageGbk, u"a\uFFFD "},
      {"GBK lead byte at the end", "a\x81", kCodePageGbk, u"a\uFFFD"},
  };
  for (const UnitCase& c : cases) {
    EXPECT_EQ(codepage_to_utf16(Text(c.input), c.code_page).bytes(),
              units_of(c.units) + std::string(2, '\0'))
        << c.what;
  }
  EXPECT_TRUE(codepage_to_utf16(Text("abc"), 12345).empty()) << "unknown code page";
}

// The reverse direction reads units up to the first zero unit and drops a lone trailing byte. It
// writes "?" for U+FFFD, for an unpaired surrogate and for any character the target lacks. With no
// code page the target is ANSI, which comes out as GBK.
TEST(CodepageFromUtf16, StopsAtZeroUnitAndReplacesUnrepresentable) {
  struct UnitCase {
    const char* what;
    std::string units;
    std::optional<int> code_page;
    std::string expected;
  };
  const std::vector<UnitCase> cases = {
      {"empty", "", std::nullopt, ""},
      {"only the zero unit", std::string(2, '\0'), std::nullopt, ""},
      {"GBK by default", units_of(u"\u4E2D\u6587"), std::nullopt, kZhongWenGbk},
      {"cut at the first zero unit", units_of(u"ab") + std::string(2, '\0') + units_of(u"cd"),
       std::nullopt, "ab"},
      {"lone trailing byte ignored", units_of(u"ab") + "c", std::nullopt, "ab"},
      {"U+FFFD becomes ?", units_of(u"a\uFFFD"), kCodePageGbk, "a?"},
      {"unpaired surrogate becomes ?", units_of(u"a\xD800z"), kCodePageGbk, "a?z"},
      {"Big5 target", units_of(u"\u9AD4"), kCodePageBig5, "\xC5\xE9"},
      {"Big5 lacks the simplified form", units_of(u"\u4F53x"), kCodePageBig5, "\xCA\x5Ex"},
      {"UTF-8 target", units_of(u"\u4E2D"), kCodePageUtf8, "\xE4\xB8\xAD"},
      {"unknown code page", units_of(u"ab"), 12345, ""},
  };
  for (const UnitCase& c : cases) {
    EXPECT_EQ(codepage_from_utf16(ByteString(c.units), c.code_page), Text(c.expected))
        << c.what;
  }
}

// The last expectation sends the traditional pair from GBK to UTF-8 and back, and must get the
// same four bytes.
TEST(Utf8FromGbk, RoundTripsAndMarksBadBytes) {
  EXPECT_EQ(utf8_from_gbk(Text(kZhongWenGbk)), kZhongWenUtf8);
  EXPECT_EQ(utf8_from_gbk(Text("")), "");
  EXPECT_EQ(utf8_from_gbk(Text("a\xA1\xA1z")), "a\xE3\x80\x80z");
  EXPECT_EQ(utf8_from_gbk(Text("a\x81")), "a\xEF\xBF\xBD");  // U+FFFD
  EXPECT_EQ(gbk_from_utf8(utf8_from_gbk(Text("\xF3\x77\x87\xF8"))), Text("\xF3\x77\x87\xF8"));
}

// Unicode's default-ignorable code points in the range GBK could reach.
std::vector<char16_t> default_ignorables() {
  // The ten single code points plus ranges of 5, 5, 5, 16, 16 and 9 code points make the 66 that
  // the test asserts.
  std::vector<char16_t> out = {0x00AD, 0x034F, 0x061C, 0x115F, 0x1160, 0x17B4, 0x17B5, 0x3164, 0xFEFF, 0xFFA0};
  const std::pair<char16_t, char16_t> ranges[] = {{0x180B, 0x180F}, {0x200B, 0x200F}, {0x202A, 0x202E},
                                                  {0x2060, 0x206F}, {0xFE00, 0xFE0F}, {0xFFF0, 0xFFF8}};
  for (const auto& [from, to] : ranges) {
    // The highest upper bound is 0xFFF8, so ++c always passes `to` without wrapping around the
    // 16-bit range.
    for (char16_t c = from; c <= to; ++c) out.push_back(c);
  }
  return out;
}

// Every character GBK cannot hold becomes "?" on every road into GBK, also
// the default-ignorable ones that a converter would rather leave out.
TEST(CodePagesIntoGbk, DefaultIgnorableCharactersBecomeQuestionMarks) {
  const std::vector<char16_t> all = default_ignorables();
  // ASSERT stops the test when the list is wrong, rather than checking a partial set.
  ASSERT_EQ(all.size(), 66u);
  for (const char16_t c : all) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<int>(c));
    // Each code point sits between 'a' and 'b', so "a?b" shows it was replaced rather than
    // dropped, and that neither neighbour was lost.
    const std::u16string units = {u'a', c, u'b'};
    std::string utf8;
    // ICU's read-only alias constructor over the three units (false: not zero-terminated) produces
    // the UTF-8 form for the two UTF-8 roads.
    icu::UnicodeString(false, units.data(), static_cast<int32_t>(units.size())).toUTF8String(utf8);
    EXPECT_EQ(codepage_from_utf16(ByteString(units_of(units))), Text("a?b"));
    EXPECT_EQ(codepage_from_utf16(ByteString(units_of(units)), kCodePageBig5), Text("a?b"));
    EXPECT_EQ(codepage_utf8_to_gbk(Text(utf8)), Text("a?b"));
    EXPECT_EQ(gbk_from_utf8(utf8), Text("a?b"));
  }
  // A UTF-8 page that begins with a byte-order mark keeps its place.
  EXPECT_EQ(codepage_utf8_to_gbk(Text("\xEF\xBB\xBF" + kZhongWenUtf8)), Text("?" + kZhongWenGbk));
}

// Simplification changes Han characters only: every Big5 character of
// another script (punctuation, symbols, letters, kana, bopomofo) comes out
// as the plain conversion gives it.
TEST(CodepageBig5ToSimplified, LeavesEveryCharacterThatIsNotHan) {
  int checked = 0;
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      // Trail bytes 0x7F to 0xA0 lie between Big5's two trail ranges, 0x40–0x7E and 0xA1–0xFE, and
      // are skipped.
      if (trail > 0x7E && trail < 0xA1) continue;
      const std::string big5 = {static_cast<char>(lead), static_cast<char>(trail)};
      const std::string units = codepage_to_utf16(Text(big5), kCodePageBig5).bytes();
      // One BMP character decodes to one unit plus the zero unit, which is four bytes. Any other
      // length is skipped.
      if (units.size() != 4) continue;  // not one character
      // Reassembles that single unit from its two little-endian bytes.
      const auto c = static_cast<UChar32>(static_cast<unsigned char>(units[0]) |
                                          (static_cast<unsigned char>(units[1]) << 8));
      UErrorCode status = U_ZERO_ERROR;
      // U+FFFD marks a code Big5 could not decode, and Han characters are the ones simplification
      // may change, so both are left out of the count.
      if (c == 0xFFFD || uscript_getScript(c, &status) == USCRIPT_HAN) continue;
      ++checked;
      EXPECT_EQ(codepage_big5_to_simplified(Text(big5)), codepage_big5_to_gbk(Text(big5)))
          << "Big5 " << std::hex << lead << " " << trail << " U+" << c;
    }
  }
  EXPECT_GT(checked, 400);  // Big5 holds some 440 such characters
  // 「」 stay corner brackets.
  EXPECT_EQ(codepage_big5_to_simplified(Text("\xA1\x75\xA1\x76")), Text("\xA1\xB8\xA1\xB9"));
}

// Four threads each simplify the same text fifty times at the same moment. Each thread writes only
// its own slot of `results`, so the only shared state is inside the code under test, and every
// slot must end up holding 体国.
TEST(CodepageSimplify, ThreadsMapAtTheSameTime) {
  std::vector<std::thread> threads;
  std::vector<Text> results(4);
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&results, t] {
      for (int i = 0; i < 50; ++i) results[t] = codepage_big5_to_simplified(Text("\xC5\xE9\xB0\xEA"));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Text& r : results) EXPECT_EQ(r, Text("\xCC\xE5\xB9\xFA"));
}

}  // namespace
}  // namespace qm
