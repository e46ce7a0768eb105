// The internet client's process-wide set-up: libcurl's global
// initialisation, the route override, the proxy setting and the shared
// connection cache.

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "web/client_internal.h"
#include "web/curl_ptr.h"
#include "web/web.h"

namespace qm {
namespace {

struct Settings {
  std::mutex mutex;
  std::string route;
  ProxySetting proxy;
};

Settings& settings() {
  static Settings instance;
  return instance;
}

// A share handle and one mutex per kind of data it shares.
class ConnectionShare {
 public:
  ConnectionShare() {
    inet::SharePtr share(curl_share_init());
    if (!share) return;
    bool ok = curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &ConnectionShare::lock) == CURLSHE_OK &&
              curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &ConnectionShare::unlock) == CURLSHE_OK &&
              curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this) == CURLSHE_OK;
    for (const curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS}) {
      ok = ok && curl_share_setopt(share.get(), CURLSHOPT_SHARE, data) == CURLSHE_OK;
    }
    if (!ok) return;
    // Optional: a libcurl without them keeps its own per transfer.
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_PSL);
    share_ = std::move(share);
  }
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;
  CURLSH* get() const noexcept { return share_.get(); }
  // Closes the share's connections; false (and nothing done) while a
  // transfer still uses it.
  bool close() {
    if (!share_ || curl_share_cleanup(share_.get()) != CURLSHE_OK) return !share_;
    (void)share_.release();
    return true;
  }

 private:
  static std::mutex* mutex_for(curl_lock_data data, void* user) {
    auto* self = static_cast<ConnectionShare*>(user);
    const auto index = static_cast<std::size_t>(data);
    return index < self->locks_.size() ? &self->locks_[index] : nullptr;
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    if (std::mutex* m = mutex_for(data, user)) m->lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    if (std::mutex* m = mutex_for(data, user)) m->unlock();
  }

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  inet::SharePtr share_;
};

// The share new transfers attach to, and the ones given up that a late
// transfer still used; those close once it has gone. Lives as long as the
// process: workers left to finish on their own may use a share while the
// process ends.
struct Shares {
  std::mutex mutex;
  std::unique_ptr<ConnectionShare> current = std::make_unique<ConnectionShare>();
  std::vector<std::unique_ptr<ConnectionShare>> retired;
};

Shares& shares() {
  inet::global_init();
  static Shares* const instance = new Shares();  // never destroyed, see above
  return *instance;
}

}  // namespace

void inet_set_route(const std::string& connect_to) {
  std::lock_guard<std::mutex> lock(settings().mutex);
  settings().route = connect_to;
}

void inet_set_proxy(const ProxySetting& proxy) {
  std::lock_guard<std::mutex> lock(settings().mutex);
  settings().proxy = proxy;
}

void inet_close_connections() {
  Shares& all = shares();
  {
    std::lock_guard<std::mutex> lock(all.mutex);
    all.retired.push_back(std::exchange(all.current, std::make_unique<ConnectionShare>()));
  }
  inet::close_retired_shares();
}

bool inet_address_is_requestable(std::string_view address) {
  return std::none_of(address.begin(), address.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

namespace inet {

bool slist_append(SlistPtr& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();  // the same list, now one entry longer
  list.reset(grown);
  return true;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string route_override() {
  std::lock_guard<std::mutex> lock(settings().mutex);
  return settings().route;
}

ProxySetting proxy_setting() {
  std::lock_guard<std::mutex> lock(settings().mutex);
  return settings().proxy;
}

void close_retired_shares() {
  Shares& all = shares();
  std::lock_guard<std::mutex> lock(all.mutex);
  std::erase_if(all.retired, [](const std::unique_ptr<ConnectionShare>& share) { return share->close(); });
}

bool attach_connection_share(CURL* easy) {
  Shares& all = shares();
  std::lock_guard<std::mutex> lock(all.mutex);
  CURLSH* share = all.current->get();
  return share == nullptr || curl_easy_setopt(easy, CURLOPT_SHARE, share) == CURLE_OK;
}

}  // namespace inet
}  // namespace qm
