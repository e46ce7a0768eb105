// Internal to text/: GBK to UTF-16 with the map from UTF-16 indexes to
// byte offsets that the regular-expression object reports, on the system's
// one converter (text_decode and its kin).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::text_internal {

// The UTF-16 form of a GBK text, exactly as the converter reads it (a byte
// sequence that is not GBK becomes U+FFFD), with where each unit's bytes
// begin.
class Utf16Text {
 public:
  std::u16string_view units() const noexcept { return units_; }
  // Byte offset in the GBK text where unit u begins; the GBK length for
  // u >= units().size(). Quickest when asked for growing u.
  std::int32_t byte_offset(std::size_t u) const noexcept;

 private:
  friend Utf16Text gbk_to_utf16(std::string_view gbk, std::size_t chunk_bytes);
  // Unit `unit` begins at byte `byte`, and the units after it, up to the
  // next anchor, `step` bytes apart.
  struct Anchor {
    std::int32_t unit;
    std::int32_t byte;
    std::int32_t step;
  };
  void anchor(std::size_t unit, std::size_t byte);

  std::u16string units_;
  std::vector<Anchor> anchors_;
  std::int32_t byte_length_ = 0;
  mutable std::size_t hint_ = 0;  // anchor of the last look-up
};

// The conversion works through the text in pieces of about `chunk_bytes`
// (each ending after a byte below 0x80, where the converter holds no part
// of a character), so that its offsets never take more than a piece's
// room. Thread-safe.
inline constexpr std::size_t kChunkBytes = std::size_t{64} << 10;
Utf16Text gbk_to_utf16(std::string_view gbk, std::size_t chunk_bytes = kChunkBytes);

// True when the converter reads the two bytes as one character.
bool is_gbk_pair(char lead, char trail);

// True when every character of the text, by character stepping, is a byte
// below 0x80 or a pair that is_gbk_pair accepts: then the converter reads
// exactly the characters that stepping finds. Works in pieces as
// gbk_to_utf16 does, keeping none.
bool is_plain_gbk(std::string_view text, std::size_t chunk_bytes = kChunkBytes);

// UTF-16 to GBK; a character that GBK cannot hold becomes "?".
std::string utf16_to_gbk(std::u16string_view utf16);

}  // namespace qm::text_internal
