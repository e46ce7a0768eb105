// Internal to web/: the cookie store's engine as other parts of web/ and
// the tests reach it. Not for callers outside web/. Thread-safe throughout.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "text/text.h"

namespace qm::inet {

// The most cookies one domain (its host cookies and domain cookies together)
// takes through inet_set_cookie; further new names are refused.
inline constexpr std::size_t kMaxCookiesPerDomain = 180;

// Drops every cookie that a request to any address of `host` (any scheme,
// port or path) would carry.
void forget_cookies_for_host(const Text& host);

// The store's live cookies as Netscape-format lines, for a transfer's own
// cookie engine to start from.
std::vector<std::string> live_cookie_lines();

// Attaches `easy` to the store's engine itself (tests only: the system's
// transfers never do).
void share_cookies(CURL* easy);

// Test seam: one call on the store, as a caller made it. A read has an
// empty name and data.
struct CookieStoreCall {
  bool write = false;
  Text url;
  Text name;
  Text data;
};
// Called for every inet_set_cookie and inet_get_cookie, on the calling
// thread, before the store acts; an empty function removes it.
using CookieStoreObserver = std::function<void(const CookieStoreCall&)>;
void observe_cookie_store(CookieStoreObserver observer);

}  // namespace qm::inet
