// The process-wide cookie store: libcurl's cookie engine, reached through
// one easy handle under a mutex, so that exchange workers on their own
// threads and the cookie maintenance use it at the same time. The engine
// sits in a share handle, so that tests can attach a transfer of their own.
//
// The store lives for the whole process and is never cleaned up: workers
// left to finish on their own may still write into it while the process
// ends, so it is a deliberately leaked singleton.
//
// Writes go in as Netscape-format lines (CURLOPT_COOKIELIST), which say
// exactly whether a cookie is for its host alone or for a whole domain.
// Reads list the engine's cookies (CURLINFO_COOKIELIST) and apply the rules
// of cookie_rules.h. No transfer of the system uses this engine: a transfer
// sends and receives through an engine of its own, started from
// live_cookie_lines(), and hands the cookies it received to inet_set_cookie
// once its caller accepts them.

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "web/client_internal.h"
#include "web/cookie_rules.h"
#include "web/cookie_store_internal.h"
#include "web/curl_ptr.h"
#include "web/web.h"

namespace qm {
namespace inet {
namespace {

class Store {
 public:
  Store() {
    SharePtr share(curl_share_init());
    EasyPtr handle(curl_easy_init());
    if (!share || !handle ||
        curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Store::lock) != CURLSHE_OK ||
        curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Store::unlock) != CURLSHE_OK ||
        curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
        curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
      return;
    }
    share_ = std::move(share);
    attach(handle.get());
    handle_ = std::move(handle);
  }

  // Attaches `easy` to the engine.
  void attach(CURL* easy) const {
    if (easy == nullptr || !share_) return;
    curl_easy_setopt(easy, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // engine on, no file read
  }

  // Runs `use` on the store's own handle (null when there is none), one
  // caller at a time.
  template <typename Use>
  auto with_handle(Use use) {
    std::lock_guard<std::mutex> guard(handle_mutex_);
    return use(handle_.get());
  }

 private:
  static void lock(CURL*, curl_lock_data, curl_lock_access, void* user) {
    static_cast<Store*>(user)->engine_mutex_.lock();
  }
  static void unlock(CURL*, curl_lock_data, void* user) { static_cast<Store*>(user)->engine_mutex_.unlock(); }

  std::mutex engine_mutex_;  // the engine's data, for libcurl
  std::mutex handle_mutex_;  // the handle below
  SharePtr share_;
  EasyPtr handle_;
};

Store& store() {
  global_init();
  static Store* const instance = new Store();  // never destroyed, see above
  return *instance;
}

bool apply_line(const std::string& line) {
  return store().with_handle([&line](CURL* easy) {
    return easy != nullptr && curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str()) == CURLE_OK;
  });
}

// The engine's listing, and the cookies read from it.
struct Listing {
  SlistPtr lines;
  std::vector<StoredCookie> cookies;
};

Listing list_cookies() {
  Listing out;
  curl_slist* raw = store().with_handle([](CURL* easy) {
    curl_slist* list = nullptr;
    if (easy != nullptr) curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list);
    return list;
  });
  out.lines.reset(raw);
  for (const curl_slist* item = raw; item != nullptr; item = item->next) {
    if (const std::optional<StoredCookie> cookie = parse_stored_line(item->data)) {
      out.cookies.push_back(*cookie);
    }
  }
  return out;
}

// Deletes every listed cookie `doomed` picks; false when the engine refused
// a deletion.
template <typename Doomed>
bool delete_where(Doomed doomed) {
  const Listing listing = list_cookies();
  bool ok = true;
  for (const StoredCookie& cookie : listing.cookies) {
    if (doomed(cookie)) ok = apply_line(deletion_line(cookie)) && ok;
  }
  return ok;
}

// Bounds what writes through this store can add: at most
// kMaxCookiesPerDomain cookies per domain (host cookies and domain cookies of
// one domain together). A count per domain grows with every write and is
// checked against the engine's listing only when it reaches the bound; a
// domain found full remembers its cookies for a second, so a flood of new
// names is refused without a listing each, while its own cookies may still
// be replaced.
class DomainTally {
 public:
  // Whether `write` (not a deletion) may go in.
  bool admit(const CookieWrite& write) {
    const std::lock_guard<std::mutex> guard(mutex_);
    Domain& d = domains_[write.domain];
    if (!d.full && d.writes < kMaxCookiesPerDomain) {
      ++d.writes;
      return true;
    }
    const std::string key = key_of(write.name, write.host_only, write.path);
    const auto now = std::chrono::steady_clock::now();
    if (d.full && now - d.checked < std::chrono::seconds(1)) return d.keys.contains(key);
    recount(write.domain, d);
    d.checked = now;
    d.full = d.keys.size() >= kMaxCookiesPerDomain;
    // Counting starts afresh from the listing, also when the write only
    // replaces a cookie: otherwise every later write would list the store.
    d.writes = d.keys.size();
    if (d.keys.contains(key)) return true;
    if (d.full) return false;
    ++d.writes;
    return true;
  }
  void deleted(const CookieWrite& write) {
    const std::lock_guard<std::mutex> guard(mutex_);
    const auto found = domains_.find(write.domain);
    if (found == domains_.end() || !found->second.full) return;
    found->second.full = false;  // room again: the next new name recounts
    found->second.writes = kMaxCookiesPerDomain;
  }
  void clear() {
    const std::lock_guard<std::mutex> guard(mutex_);
    domains_.clear();
  }

 private:
  struct Domain {
    std::size_t writes = 0;  // at least the number of cookies, unless `full`
    bool full = false;
    std::set<std::string> keys;  // when full: the cookies the domain holds
    std::chrono::steady_clock::time_point checked;
  };
  // The engine replaces a cookie of the same name and path (case ignored).
  static std::string key_of(std::string_view name, bool host_only, std::string_view path) {
    return lower(name) + (host_only ? "\t1\t" : "\t0\t") + lower(path);
  }
  static void recount(const std::string& domain, Domain& d) {
    d.keys.clear();
    const auto now = static_cast<long long>(std::time(nullptr));
    for (const StoredCookie& cookie : list_cookies().cookies) {
      if (!iequals(cookie.domain, domain)) continue;
      if (cookie.expires != 0 && cookie.expires <= now) continue;
      d.keys.insert(key_of(cookie.name, !cookie.tailmatch, cookie.path));
    }
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Domain> domains_;
};

DomainTally& tally() {
  static DomainTally* const instance = new DomainTally();  // lives with the store
  return *instance;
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

long long now_seconds() { return static_cast<long long>(std::time(nullptr)); }

}  // namespace

void observe_cookie_store(CookieStoreObserver watcher) {
  const std::lock_guard<std::mutex> guard(observer_mutex);
  observer() = std::move(watcher);
}

void share_cookies(CURL* easy) { store().attach(easy); }

void forget_cookies_for_host(const Text& host) {
  const std::string wanted = lower(host.view());
  delete_where([&wanted](const StoredCookie& cookie) { return sent_to_host(cookie, wanted); });
}

std::vector<std::string> live_cookie_lines() {
  const long long now = now_seconds();
  const Listing listing = list_cookies();
  std::vector<std::string> lines;
  for (const StoredCookie& cookie : listing.cookies) {
    if (cookie.expires == 0 || cookie.expires > now) lines.emplace_back(cookie.line);
  }
  return lines;
}

}  // namespace inet

bool inet_set_cookie(const Text& url, const Text& name, const Text& data) {
  inet::notify_observer(true, url, name, data);
  const std::optional<inet::CookieWrite> write = inet::parse_cookie_write(url, name, data, inet::now_seconds());
  if (!write) return false;
  if (write->expires < 0) {
    // A deletion reaches the cookie whichever scope the site gave it.
    inet::tally().deleted(*write);
    return inet::delete_where(
        [&write](const inet::StoredCookie& cookie) { return inet::deletion_reaches(*write, cookie); });
  }
  if (!inet::tally().admit(*write)) return false;
  return inet::apply_line(inet::stored_line(*write));
}

Text inet_get_cookie(const Text& url) {
  inet::notify_observer(false, url, Text(), Text());
  const std::optional<inet::Target> target = inet::parse_target(url);
  if (!target) return Text();
  const long long now = inet::now_seconds();
  const inet::Listing listing = inet::list_cookies();
  std::vector<const inet::StoredCookie*> matching;
  for (const inet::StoredCookie& cookie : listing.cookies) {
    if (inet::sent_with(cookie, *target, now)) matching.push_back(&cookie);
  }
  // Longer paths first, as a request carries them; otherwise the store's order.
  std::stable_sort(matching.begin(), matching.end(),
                   [](const inet::StoredCookie* a, const inet::StoredCookie* b) {
                     return a->path.size() > b->path.size();
                   });
  std::string out;
  for (const inet::StoredCookie* cookie : matching) {
    if (!out.empty()) out += "; ";
    out += cookie->name;
    out += '=';
    out += cookie->value;
  }
  return Text(std::move(out));
}

void inet_clear_all_cookies() {
  inet::apply_line("ALL");
  inet::tally().clear();
}

}  // namespace qm
