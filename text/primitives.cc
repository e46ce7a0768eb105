// The text primitives: text_find, text_find_last, text_left, text_right,
// text_replace, and the searchers beneath them.
#include <algorithm>
#include <climits>
#include <cstring>

#include "text/find_internal.h"
#include "text/text.h"

namespace qm {
namespace text_internal {

RawSearcher::RawSearcher(std::string_view hay, std::string_view needle, bool ignore_case)
    : hay_(hay), needle_(needle) {
  // OR-ing 0x20 maps A-Z onto a-z, and unsigned wrap-around turns one compare into a range check.
  // '@' gives 0x60 - 'a', which wraps to a huge value, and '[' gives 0x7B - 'a' = 26; both are
  // rejected.
  const auto is_letter = [](char c) { return (static_cast<unsigned char>(c) | 0x20u) - 'a' < 26u; };
  // The needle is folded once, and only when it holds a letter. Otherwise needle_ keeps the
  // caller's bytes and next() uses memmem.
  if (ignore_case && std::any_of(needle.begin(), needle.end(), is_letter)) {
    fold_ = true;
    folded_.resize(needle.size());
    std::transform(needle.begin(), needle.end(), folded_.begin(), fold);
    needle_ = folded_;
  }
}

std::size_t RawSearcher::next(std::size_t from) const noexcept {
  const std::size_t m = needle_.size();
  const std::size_t n = hay_.size();
  // m > n is tested before n - m, so the subtraction cannot wrap.
  if (m == 0 || m > n || from > n - m) return npos;
  if (!fold_) {
    const void* at = memmem(hay_.data() + from, n - from, needle_.data(), m);
    return at == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(at) - hay_.data());
  }
  const char first = needle_[0];
  // Hay bytes are folded as they are read, while the needle was folded in advance.
  for (std::size_t at = from; at + m <= n; ++at) {
    if (fold(hay_[at]) != first) continue;
    std::size_t k = 1;
    while (k < m && fold(hay_[at + k]) == needle_[k]) ++k;
    if (k == m) return at;
  }
  return npos;
}

// A run of lead bytes ending just before c splits into pairs from its start, so c begins a
// character when the run's length is even. If bytes 0 and 1 are lead bytes and the run starts at
// 0, c = 2 is a start and c = 1 is not. known_ then moves to a known start, so later calls with a
// larger c walk back no further than that.
bool CharSearcher::is_char_start(std::size_t c) noexcept {
  std::size_t run = c;
  while (run > known_ && is_lead(hay_[run - 1])) --run;
  // run is a character start: either known_, or just after a byte below 0x80.
  const bool start = (c - run) % 2 == 0;
  known_ = start ? c : c - 1;
  return start;
}

std::size_t CharSearcher::next(std::size_t from) {
  for (;;) {
    const std::size_t c = raw_.next(from);
    // A raw hit on a second byte is skipped, and the search resumes one byte later.
    if (c == npos || is_char_start(c)) return c;
    from = c + 1;
  }
}

// Positions are 1-based. A start below 1 counts as 1, and an empty needle gives 1 once the start
// lies within the text.
int find_position(std::string_view hay, std::string_view needle, int start, bool ignore_case) {
  const int s = std::max(start, 1);
  if (s > static_cast<int>(hay.size())) return -1;
  if (needle.empty()) return 1;
  const std::size_t at = find_from(hay, needle, static_cast<std::size_t>(s - 1), ignore_case);
  return at == npos ? -1 : static_cast<int>(at) + 1;
}

}  // namespace text_internal

using text_internal::npos;

int text_find(const Text& text, const Text& search, std::optional<int> start,
              std::optional<bool> ignore_case) {
  return text_internal::find_position(text.view(), search.view(), start.value_or(1),
                                      ignore_case.value_or(false));
}

int text_find_last(const Text& text, const Text& search, std::optional<bool> ignore_case) {
  if (text.empty()) return -1;
  if (search.empty()) return 1;
  text_internal::CharSearcher searcher(text.view(), search.view(), ignore_case.value_or(false), 0);
  std::size_t last = npos;
  // Stepping one byte past each hit counts overlapping hits, so "aa" in "aaa" gives 2.
  for (std::size_t at = searcher.next(0); at != npos; at = searcher.next(at + 1)) last = at;
  return last == npos ? -1 : static_cast<int>(last) + 1;
}

Text text_left(const Text& text, int n) {
  if (n <= 0) return Text();
  // Counts bytes; substr clamps an n beyond the length.
  return Text(text.view().substr(0, static_cast<std::size_t>(n)));
}

Text text_right(const Text& text, int n) {
  if (n <= 0) return Text();
  if (n >= text.length()) return text;
  return Text(text.view().substr(static_cast<std::size_t>(text.length() - n)));
}

Text text_replace(const Text& text, const Text& search, std::optional<Text> replacement,
                  std::optional<int> start, std::optional<int> count,
                  std::optional<bool> case_sensitive) {
  const int s = std::max(start.value_or(1), 1);
  // A missing count is -1, meaning no limit. case_sensitive defaults to false, so the search
  // ignores case.
  const int limit = count.value_or(-1);
  if (text.empty() || search.empty() || s > text.length() || limit == 0) return text;
  const std::string_view hay = text.view();
  const std::string_view with = replacement ? replacement->view() : std::string_view();
  const std::size_t m = search.view().size();

  std::size_t pos = static_cast<std::size_t>(s - 1);
  text_internal::CharSearcher searcher(hay, search.view(), !case_sensitive.value_or(false), pos);
  std::string out(hay.substr(0, pos));
  for (int done = 0; limit < 0 || done < limit; ++done) {
    const std::size_t at = searcher.next(pos);
    if (at == npos) break;
    out.append(hay.substr(pos, at - pos)).append(with);
    // Resuming after the whole match means replacements never overlap and replaced text is never
    // searched again: replacing "aa" with "b" in "aaa" gives "ba".
    pos = at + m;
    searcher.restart(pos);
    if (out.size() > static_cast<std::size_t>(INT_MAX)) break;  // Text cuts there anyway
  }
  out.append(hay.substr(std::min(pos, hay.size())));
  return Text(std::move(out));
}

}  // namespace qm
