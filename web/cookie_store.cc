// The process-wide cookie store: the cookies themselves, in one list under
// a mutex, so that exchange workers on their own threads and the cookie
// maintenance use it at the same time.
//
// No transfer reads or writes the list directly: a transfer sends and
// receives through a libcurl cookie engine of its own, started from
// live_cookie_lines() (the engine's Netscape line format), and hands the
// cookies it received to inet_set_cookie once its caller accepts them. The
// rules (how a write is read, which cookies a request carries, which a
// deletion reaches) are those of cookie_rules.h.
//
// The list lives for the whole process and is never destroyed: workers left
// to finish on their own may still use the store while the process ends.

#include <algorithm>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/cookie_rules.h"
#include "web/cookie_store_internal.h"
#include "web/web.h"

namespace qm {
namespace inet {
namespace {

// One cookie as the store keeps it: its engine line, and the fields read
// from that line (views into it).
struct Entry {
  explicit Entry(std::string text) : line(std::move(text)), cookie(*parse_stored_line(line)) {}
  Entry(const Entry& other) : Entry(other.line) {}
  Entry& operator=(const Entry& other) {
    if (this != &other) {
      line = other.line;
      cookie = *parse_stored_line(line);
    }
    return *this;
  }
  std::string line;
  StoredCookie cookie;
};

struct Store {
  std::mutex mutex;
  std::vector<Entry> entries;  // in the order first written
};

Store& store() {
  static Store* const instance = new Store();  // never destroyed, see above
  return *instance;
}

long long now_seconds() { return static_cast<long long>(std::time(nullptr)); }

bool expired(const StoredCookie& cookie, long long now) { return cookie.expires != 0 && cookie.expires <= now; }

// Whether a stored cookie is the one `write` would replace: the same name,
// domain, scope and path (case ignored, as libcurl's engine has it).
bool same_cookie(const StoredCookie& cookie, const CookieWrite& write) {
  return iequals(cookie.name, write.name) && iequals(cookie.domain, write.domain) &&
         cookie.tailmatch == !write.host_only && iequals(cookie.path, write.path);
}

std::mutex observer_mutex;
CookieStoreObserver& observer() {
  static CookieStoreObserver* const instance = new CookieStoreObserver();  // lives with the store
  return *instance;
}

void notify_observer(bool write, const Text& url, const Text& name, const Text& data) {
  const std::lock_guard<std::mutex> guard(observer_mutex);
  if (observer()) observer()(CookieStoreCall{write, url, name, data});
}

}  // namespace

void observe_cookie_store(CookieStoreObserver watcher) {
  const std::lock_guard<std::mutex> guard(observer_mutex);
  observer() = std::move(watcher);
}

void forget_cookies_for_host(const Text& host) {
  const std::string wanted = lower(host.view());
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::erase_if(s.entries, [&wanted](const Entry& e) { return sent_to_host(e.cookie, wanted); });
}

std::vector<std::string> live_cookie_lines() {
  const long long now = now_seconds();
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<std::string> lines;
  for (const Entry& e : s.entries) {
    if (!expired(e.cookie, now)) lines.push_back(e.line);
  }
  return lines;
}

bool store_line(std::string_view line) {
  if (!parse_stored_line(line)) return false;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.entries.emplace_back(std::string(line));
  return true;
}

ParsedUrl parse_url(const Text& url) { return ParsedUrl{url, parse_target(url)}; }

void store_received(const std::vector<ReceivedCookie>& cookies) {
  std::optional<ParsedUrl> url;
  for (const ReceivedCookie& cookie : cookies) {
    if (!url || url->url != cookie.url) url = parse_url(cookie.url);
    set_cookie(*url, cookie.name, cookie.data);
  }
}

bool set_cookie(const ParsedUrl& url, const Text& name, const Text& data) {
  notify_observer(true, url.url, name, data);
  const long long now = now_seconds();
  const std::optional<CookieWrite> write = parse_cookie_write(url.target, name, data, now);
  if (!write) return false;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::erase_if(s.entries, [now](const Entry& e) { return expired(e.cookie, now); });
  if (write->expires < 0) {
    // A deletion reaches the cookie whichever scope the site gave it.
    std::erase_if(s.entries, [&write](const Entry& e) { return deletion_reaches(*write, e.cookie); });
    return true;
  }
  const auto same = std::find_if(s.entries.begin(), s.entries.end(),
                                 [&write](const Entry& e) { return same_cookie(e.cookie, *write); });
  if (same != s.entries.end()) {
    *same = Entry(stored_line(*write));  // keeps its place
    return true;
  }
  // A flood of new names is bounded per domain (its host cookies and domain
  // cookies together).
  const auto in_domain = std::count_if(s.entries.begin(), s.entries.end(), [&write](const Entry& e) {
    return iequals(e.cookie.domain, write->domain);
  });
  if (static_cast<std::size_t>(in_domain) >= kMaxCookiesPerDomain) return false;
  s.entries.emplace_back(stored_line(*write));
  return true;
}

Text get_cookie(const ParsedUrl& url) {
  notify_observer(false, url.url, Text(), Text());
  const std::optional<Target>& target = url.target;
  if (!target) return Text();
  const long long now = now_seconds();
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<const StoredCookie*> matching;
  for (const Entry& e : s.entries) {
    if (sent_with(e.cookie, *target, now)) matching.push_back(&e.cookie);
  }
  // Longer paths first, as a request carries them; otherwise the store's order.
  std::stable_sort(matching.begin(), matching.end(),
                   [](const StoredCookie* a, const StoredCookie* b) {
                     return a->path.size() > b->path.size();
                   });
  std::string out;
  for (const StoredCookie* cookie : matching) {
    if (!out.empty()) out += "; ";
    out += cookie->name;
    out += '=';
    out += cookie->value;
  }
  return Text(std::move(out));
}

}  // namespace inet

bool inet_set_cookie(const Text& url, const Text& name, const Text& data) {
  return inet::set_cookie(inet::parse_url(url), name, data);
}

Text inet_get_cookie(const Text& url) { return inet::get_cookie(inet::parse_url(url)); }

void inet_clear_all_cookies() {
  inet::Store& s = inet::store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.entries.clear();
}

}  // namespace qm
