// Code-page conversions on the system's one converter (text_decode and
// text_encode: GBK, Big5 and UTF-8 through UTF-16), and traditional-to-
// simplified mapping with ICU's "Hant-Hans" transliterator, one character
// for one, Han characters only.
//
// The transliterator is built once per process and cloned once per thread,
// since one instance must not be used by two threads at a time.

#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "web/web.h"

namespace qm {
namespace {

// UTF-16LE bytes of `units` followed by the terminating zero unit.
ByteString to_le_units(std::u16string_view units) {
  std::string bytes;
  bytes.reserve(2 * (units.size() + 1));
  for (const char16_t unit : units) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  bytes.append(2, '\0');
  return ByteString(std::move(bytes));
}

// The units of a UTF-16LE byte string up to its first zero unit; a lone
// trailing byte is ignored.
std::u16string from_le_units(const ByteString& le) {
  const std::string& bytes = le.bytes();
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return units;
}

Text convert(std::string_view bytes, int from, int to) {
  const std::optional<std::u16string> units = text_decode(bytes, from);
  return units ? Text(text_encode(*units, to).value_or(std::string())) : Text();
}

// The calling thread's traditional-to-simplified transliterator; null when
// ICU cannot build it.
const icu::Transliterator* simplifier() {
  static std::once_flag once;
  static std::unique_ptr<icu::Transliterator> prototype;
  std::call_once(once, [] {
    UErrorCode status = U_ZERO_ERROR;
    prototype.reset(icu::Transliterator::createInstance("Hant-Hans", UTRANS_FORWARD, status));
    if (U_FAILURE(status)) prototype.reset();
  });
  if (!prototype) return nullptr;
  thread_local std::unique_ptr<icu::Transliterator> mine(prototype->clone());
  return mine.get();
}

// The GBK bytes of the simplified form of `c`; empty when it has none of
// its own or GBK lacks it. Only Han characters have one: the
// transliterator would also turn punctuation such as 「」 into “”.
std::string simplified_bytes(const icu::Transliterator& mapper, char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  if (uscript_getScript(static_cast<UChar32>(c), &status) != USCRIPT_HAN) return std::string();
  icu::UnicodeString mapped(static_cast<UChar32>(c));
  mapper.transliterate(mapped);
  if (mapped.countChar32() != 1 || mapped.char32At(0) == static_cast<UChar32>(c)) return std::string();
  const std::string bytes =
      text_encode(std::u16string_view(mapped.getBuffer(), static_cast<std::size_t>(mapped.length())), kCodePageGbk)
          .value_or(std::string());
  return bytes == "?" ? std::string() : bytes;
}

}  // namespace

ByteString codepage_to_utf16(const Text& text, std::optional<int> code_page) {
  const std::optional<std::u16string> units = text_decode(text.view(), code_page.value_or(kCodePageUtf8));
  return units ? to_le_units(*units) : ByteString();
}

Text codepage_from_utf16(const ByteString& units, std::optional<int> code_page) {
  return Text(text_encode(from_le_units(units), code_page.value_or(kCodePageAnsi)).value_or(std::string()));
}

Text codepage_utf8_to_gbk(const Text& utf8) { return convert(utf8.view(), kCodePageUtf8, kCodePageGbk); }

Text codepage_big5_to_gbk(const Text& big5) {
  // A character GBK lacks becomes "?" here too, rather than ending the text.
  return convert(big5.view(), kCodePageBig5, kCodePageGbk);
}

Text codepage_simplify(const Text& gbk) {
  const icu::Transliterator* mapper = simplifier();
  if (mapper == nullptr || gbk.empty()) return gbk;  // no mapping: the text unchanged
  // Every character keeps its own bytes unless its simplified form has a GBK
  // encoding of the same length. Pages repeat their characters: each
  // distinct one is mapped once.
  std::unordered_map<char32_t, std::string> mapped;
  std::string out;
  out.reserve(gbk.view().size());
  text_each_character(gbk.view(), kCodePageGbk, [&](char32_t c, std::string_view original) {
    if (c < 0x80) {
      out.append(original);
      return;
    }
    auto [entry, fresh] = mapped.try_emplace(c);
    if (fresh) entry->second = simplified_bytes(*mapper, c);
    out.append(entry->second.size() == original.size() ? std::string_view(entry->second) : original);
  });
  return Text(std::move(out));
}

Text codepage_big5_to_simplified(const Text& big5) {
  return codepage_simplify(codepage_big5_to_gbk(big5));
}

Text gbk_from_utf8(std::string_view utf8) { return convert(Text(utf8).view(), kCodePageUtf8, kCodePageGbk); }

std::string utf8_from_gbk(const Text& gbk) {
  const std::optional<std::u16string> units = text_decode(gbk.view(), kCodePageGbk);
  return units ? text_encode(*units, kCodePageUtf8).value_or(std::string()) : std::string();
}

}  // namespace qm
