// Internal to web/: the cookie store as other parts of web/ and the tests
// reach it. Not for callers outside web/. Thread-safe throughout.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"
#include "web/cookie_rules.h"
#include "web/web.h"

namespace qm::inet {

// An address read once for several calls on the store: the calls behave as
// inet_get_cookie and inet_set_cookie for `url` do, observer included.
struct ParsedUrl {
  Text url;
  std::optional<Target> target;
};
ParsedUrl parse_url(const Text& url);
Text get_cookie(const ParsedUrl& url);
bool set_cookie(const ParsedUrl& url, const Text& name, const Text& data);
// inet_set_cookie for each received cookie in order, each address read once.
void store_received(const std::vector<ReceivedCookie>& cookies);

// The most cookies one domain (its host cookies and domain cookies together)
// takes through inet_set_cookie; further new names are refused.
inline constexpr std::size_t kMaxCookiesPerDomain = 180;

// Drops every cookie that a request to any address of `host` (any scheme,
// port or path) would carry.
void forget_cookies_for_host(const Text& host);

// The store's live cookies as Netscape-format lines, for a transfer's own
// cookie engine to start from.
std::vector<std::string> live_cookie_lines();

// Puts one cookie into the store as an engine line gives it, past every rule
// of inet_set_cookie (tests only: a cookie no write could make). False for
// a line that is not one.
bool store_line(std::string_view line);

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
