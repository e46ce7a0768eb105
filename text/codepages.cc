// The system's one converter: ICU's code-page converters, set up once here
// for text and web access alike.

#include <unicode/localpointer.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <cstring>

#include "text/gbk_utf16.h"
#include "text/text.h"

namespace qm {
namespace {

const char* converter_name(int code_page) {
  switch (code_page) {
    case 0:
    case 936:
      return "windows-936-2000";
    case 950:
      return "windows-950-2000";
    case 65001:
      return "UTF-8";
    default:
      return nullptr;
  }
}

// Every undecodable sequence becomes one U+FFFD (ICU's own substitution
// writes U+001A for some single bytes of the double-byte code pages).
void to_unicode_fffd(const void* /*context*/, UConverterToUnicodeArgs* args, const char* /*bytes*/,
                     int32_t /*length*/, UConverterCallbackReason reason, UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  *status = U_ZERO_ERROR;
  const UChar replacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, status);
}

// Every character the code page cannot represent becomes "?". ICU's own
// substitution would leave out the default-ignorable ones without a trace.
void from_unicode_question_mark(const void* /*context*/, UConverterFromUnicodeArgs* args,
                                const UChar* /*units*/, int32_t /*length*/, UChar32 /*c*/,
                                UConverterCallbackReason reason, UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) return;
  *status = U_ZERO_ERROR;
  ucnv_cbFromUWriteBytes(args, "?", 1, 0, status);
}

// A converter for `code_page` with the callbacks above; null for a code page
// not known here. ICU caches the tables, so opening one per call is cheap.
icu::LocalUConverterPointer open_converter(int code_page) {
  const char* name = converter_name(code_page);
  if (name == nullptr) return icu::LocalUConverterPointer();
  UErrorCode status = U_ZERO_ERROR;
  icu::LocalUConverterPointer converter(ucnv_open(name, &status));
  if (U_FAILURE(status)) return icu::LocalUConverterPointer();
  ucnv_setToUCallBack(converter.getAlias(), to_unicode_fffd, nullptr, nullptr, nullptr, &status);
  ucnv_setFromUCallBack(converter.getAlias(), from_unicode_question_mark, nullptr, nullptr, nullptr,
                        &status);
  if (U_FAILURE(status)) return icu::LocalUConverterPointer();
  return converter;
}

// The length of the next piece of `bytes` from `from`: at least `chunk`
// bytes, ending after a byte below 0x80 (there the converter holds no part
// of a character), or the rest.
std::size_t piece_length(std::string_view bytes, std::size_t from, std::size_t chunk) {
  std::size_t end = std::min(bytes.size(), from + std::max<std::size_t>(chunk, 1));
  while (end < bytes.size() && static_cast<unsigned char>(bytes[end - 1]) >= 0x80) ++end;
  return end - from;
}

// Decodes GBK piece by piece and calls each(units, offsets, count,
// piece_start, piece_bytes) for every piece, offsets relative to the piece,
// until it returns false. False when the converter cannot be had or fails.
template <typename Each>
bool decode_gbk_in_pieces(std::string_view gbk, std::size_t chunk, Each each) {
  icu::LocalUConverterPointer converter = open_converter(936);
  if (converter.isNull()) return false;
  std::u16string units;
  std::vector<int32_t> offsets;
  for (std::size_t from = 0; from < gbk.size();) {
    const std::size_t n = piece_length(gbk, from, chunk);
    // A byte never makes more than one unit of GBK.
    units.resize(n);
    offsets.resize(n);
    const char* source = gbk.data() + from;
    UChar* target = units.data();
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(converter.getAlias(), &target, units.data() + n, &source, gbk.data() + from + n,
                   offsets.data(), true, &status);
    if (U_FAILURE(status)) return false;
    if (!each(units.data(), offsets.data(), static_cast<std::size_t>(target - units.data()), from, n)) break;
    from += n;
  }
  return true;
}

}  // namespace

std::optional<std::u16string> text_decode(std::string_view bytes, int code_page) {
  icu::LocalUConverterPointer converter = open_converter(code_page);
  if (converter.isNull()) return std::nullopt;
  if (bytes.empty()) return std::u16string();
  // Never more units than bytes, nor than two per character beyond U+FFFF.
  std::u16string units(bytes.size() + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = ucnv_toUChars(converter.getAlias(), units.data(), static_cast<int32_t>(units.size()),
                                  bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::u16string();
  units.resize(static_cast<std::size_t>(n));
  return units;
}

std::optional<std::string> text_encode(std::u16string_view units, int code_page) {
  icu::LocalUConverterPointer converter = open_converter(code_page);
  if (converter.isNull()) return std::nullopt;
  if (units.empty()) return std::string();
  UErrorCode status = U_ZERO_ERROR;
  const int32_t needed = ucnv_fromUChars(converter.getAlias(), nullptr, 0, units.data(),
                                         static_cast<int32_t>(units.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string();
  std::string out(static_cast<std::size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  ucnv_fromUChars(converter.getAlias(), out.data(), needed, units.data(),
                  static_cast<int32_t>(units.size()), &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::string();
  return out;
}

bool text_each_character(std::string_view bytes, int code_page,
                         const std::function<void(char32_t, std::string_view)>& each) {
  icu::LocalUConverterPointer converter = open_converter(code_page);
  if (converter.isNull()) return false;
  const char* source = bytes.data();
  const char* const limit = bytes.data() + bytes.size();
  while (source < limit) {
    const char* start = source;
    UErrorCode status = U_ZERO_ERROR;
    const UChar32 c = ucnv_getNextUChar(converter.getAlias(), &source, limit, &status);
    if (U_FAILURE(status) || source == start) break;
    each(static_cast<char32_t>(c), std::string_view(start, static_cast<std::size_t>(source - start)));
  }
  return true;
}

namespace text_internal {

void Utf16Text::anchor(std::size_t unit, std::size_t byte) {
  const auto u = static_cast<std::int32_t>(unit);
  const auto b = static_cast<std::int32_t>(byte);
  if (!anchors_.empty()) {
    Anchor& last = anchors_.back();
    if (last.step == 0 && (b - last.byte == 1 || b - last.byte == 2)) {
      last.step = b - last.byte;  // the second unit of a run sets its step
      return;
    }
    if (last.step != 0 && last.byte + last.step * (u - last.unit) == b) return;
  }
  anchors_.push_back({u, b, 0});
}

std::int32_t Utf16Text::byte_offset(std::size_t u) const noexcept {
  if (u >= units_.size()) return byte_length_;
  const auto unit = static_cast<std::int32_t>(u);
  // anchors_[0] is unit 0. Walk on from the last anchor for a few steps
  // (look-ups mostly grow), else search.
  std::size_t a = hint_ < anchors_.size() && anchors_[hint_].unit <= unit ? hint_ : 0;
  for (int steps = 0; a + 1 < anchors_.size() && anchors_[a + 1].unit <= unit; ++a) {
    if (++steps == 8) {
      const auto it = std::upper_bound(anchors_.begin() + static_cast<std::ptrdiff_t>(a), anchors_.end(), unit,
                                       [](std::int32_t v, const Anchor& x) { return v < x.unit; });
      a = static_cast<std::size_t>(it - anchors_.begin()) - 1;
      break;
    }
  }
  hint_ = a;
  return anchors_[a].byte + anchors_[a].step * (unit - anchors_[a].unit);
}

Utf16Text gbk_to_utf16(std::string_view gbk, std::size_t chunk_bytes) {
  Utf16Text text;
  text.byte_length_ = static_cast<std::int32_t>(gbk.size());
  const bool ok = decode_gbk_in_pieces(
      gbk, chunk_bytes,
      [&text](const UChar* units, const int32_t* offsets, std::size_t count, std::size_t from, std::size_t) {
        for (std::size_t k = 0; k < count; ++k) {
          text.anchor(text.units_.size() + k, from + static_cast<std::size_t>(offsets[k]));
        }
        text.units_.append(units, count);
        return true;
      });
  if (!ok) {  // no converter: one U+FFFD a byte
    text.units_.assign(gbk.size(), u'\uFFFD');
    text.anchors_.assign(1, {0, 0, 1});
  }
  if (text.anchors_.empty()) text.anchors_.push_back({0, 0, 1});
  return text;
}

bool is_gbk_pair(char lead, char trail) {
  if (static_cast<unsigned char>(lead) < 0x80) return false;
  const char pair[2] = {lead, trail};
  const std::optional<std::u16string> units = text_decode(std::string_view(pair, 2), 936);
  return units && units->size() == 1 && (*units)[0] != u'\uFFFD';
}

bool is_plain_gbk(std::string_view text, std::size_t chunk_bytes) {
  const auto ascii = [](std::string_view piece) {
    return std::all_of(piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  // Piece by piece; a piece of ASCII bytes alone is plain without a look at
  // its characters (a hostile page pads with megabytes of them).
  for (std::size_t from = 0; from < text.size();) {
    const std::string_view piece = text.substr(from, piece_length(text, from, chunk_bytes));
    from += piece.size();
    if (ascii(piece)) continue;
    bool plain = true;
    const bool ok = decode_gbk_in_pieces(
        piece, piece.size(),
        [&](const UChar* units, const int32_t* offsets, std::size_t count, std::size_t, std::size_t n) {
          for (std::size_t k = 0; k < count && plain; ++k) {
            const auto at = static_cast<std::size_t>(offsets[k]);
            const std::size_t span = (k + 1 < count ? static_cast<std::size_t>(offsets[k + 1]) : n) - at;
            const bool low = static_cast<unsigned char>(piece[at]) < 0x80;
            plain = low ? span == 1 : span == 2 && units[k] != u'\uFFFD';
          }
          return plain;
        });
    if (!ok || !plain) return false;
  }
  return true;
}

std::string utf16_to_gbk(std::u16string_view utf16) { return text_encode(utf16, 936).value_or(std::string()); }

}  // namespace text_internal
}  // namespace qm
