// The result-page GET. The request as it goes out:
//   GET PATH HTTP/1.0
//   Host
//   User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)
//   Accept: */*
//   Cookie: the store's cookies for the address, when it holds any
//   Connection: Keep-Alive    (HTTP/1.0 keeps a connection only when asked)
//   Pragma: no-cache          (what an HTTP/1.0 cache obeys)
//   Cache-Control: no-cache   (the same for HTTP/1.1 caches on the way)
// libcurl keeps no cache of its own, so the answer always comes from the
// server and is stored nowhere.

#include <memory>

#include "web/client_internal.h"
#include "web/cookie_store_internal.h"
#include "web/transfer.h"
#include "web/web.h"

namespace qm {

namespace {

struct PlainGet {
  std::string url;
  std::atomic<bool> abort{false};
  std::string body;
  RequestOutcome outcome;
  std::vector<ReceivedCookie> cookies;  // every response's, to store once accepted
};

void plain_get(PlainGet& get, inet::Clock::time_point deadline) {
  inet::Transfer ex(&get.abort, deadline);
  ex.option(CURLOPT_URL, get.url.c_str());
  ex.option(CURLOPT_PATH_AS_IS, 1L);
  ex.option(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  ex.option(CURLOPT_USERAGENT, "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)");
  ex.option(CURLOPT_FOLLOWLOCATION, 1L);
  // libcurl's own "Accept: */*" is the one wanted; it goes before the
  // store's cookies.
  inet::SlistPtr lines;
  if (!ex.ok() || !inet::slist_append(lines, "Connection: Keep-Alive") ||
      !inet::slist_append(lines, "Pragma: no-cache") ||
      !inet::slist_append(lines, "Cache-Control: no-cache") || !ex.set_headers(std::move(lines))) {
    get.outcome.reason = "the request could not be set up";
    return;
  }
  ex.use_cookie_store();
  // A transfer that breaks off keeps what it received.
  get.outcome = ex.outcome(ex.perform());
  get.body = std::move(ex.body());
  get.cookies = ex.received_cookies(true);
}

}  // namespace

ByteString inet_get_plain(const Text& address, std::chrono::milliseconds timeout,
                          RequestOutcome* outcome) {
  std::string_view url = address.view();
  url = url.substr(0, url.find('#'));  // the fragment is not sent
  if (url.empty() || !inet_address_is_requestable(url)) {
    if (outcome != nullptr) {
      *outcome = RequestOutcome{RequestOutcome::Kind::kNoConnection, 0,
                                "the address holds blanks or control characters"};
    }
    return {};
  }
  auto get = std::make_shared<PlainGet>();
  get->url = std::string(url);
  const auto deadline = inet::Clock::now() + inet::clamp_timeout(timeout);
  if (!inet::run_timed([get, deadline] { plain_get(*get, deadline); }, &get->abort, deadline)) {
    if (outcome != nullptr) *outcome = inet::timed_out(timeout);
    return {};
  }
  if (outcome != nullptr) *outcome = std::move(get->outcome);
  inet::store_received(get->cookies);
  return ByteString(std::move(get->body));
}

}  // namespace qm
