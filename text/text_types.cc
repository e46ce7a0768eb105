// Text and its printing.
#include <climits>
#include <cstdio>

#include "text/text.h"

namespace qm {

namespace {

std::string_view cut(std::string_view bytes) {
  // When there is no NUL, find returns npos and substr keeps every byte; the cap then holds
  // lengths within int.
  bytes = bytes.substr(0, bytes.find('\0'));
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) bytes = bytes.substr(0, INT_MAX);
  return bytes;
}

}  // namespace

// A null pointer gives the empty text.
Text::Text(const char* bytes) : bytes_(cut(bytes ? std::string_view(bytes) : std::string_view())) {}
Text::Text(std::string_view bytes) : bytes_(cut(bytes)) {}
Text::Text(std::string bytes) : bytes_(std::move(bytes)) {
  // Measured on the moved string so its storage is kept, and trimmed only when a NUL or the cap
  // shortens it.
  const std::size_t keep = cut(bytes_).size();
  if (keep != bytes_.size()) bytes_.resize(keep);
}

Text& Text::operator+=(const Text& more) {
  // Cannot underflow, since every text stays within INT_MAX bytes; appending stops at that cap.
  const std::size_t room = static_cast<std::size_t>(INT_MAX) - bytes_.size();
  bytes_.append(more.bytes_, 0, std::min(room, more.bytes_.size()));
  return *this;
}

std::ostream& operator<<(std::ostream& out, const Text& text) {
  out << '"';
  for (unsigned char c : text.view()) {
    // Backslash and quote go out as \xHH too, so escapes and the closing quote stay unambiguous.
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out << static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out << hex;
    }
  }
  return out << '"';
}

}  // namespace qm
