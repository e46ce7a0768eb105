/*
 * Runs one HTTP or HTTPS request per Exchange over a libcurl easy handle. The proxy setting and
 * connect-to route are process-wide values guarded by one mutex and copied when an Exchange is
 * built. The constructor fixes options and points three callbacks at a shared Buffers: the body is
 * kept up to a cap, only the last response head is kept, and Set-Cookie values are grouped per
 * response when the cookie store is used. After headers and cookies are set, perform() drives the
 * handle through a multi handle, and outcome() and received_cookies() read the result.
 */
#include "web/curl_easy.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "text/text.h"
#include "web/cookie_store_internal.h"
#include "web/inet_internal.h"
#include "web/web.h"

namespace qm {

namespace {

// A single function-local mutex guards both the route text and the proxy setting.
std::mutex& route_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& route_text() {
  static std::string text;
  return text;
}

ProxySetting& proxy_setting() {
  static ProxySetting setting;
  return setting;
}

}  // namespace

// Only Exchanges built after this call see the change, because the constructor copies the setting
// under the lock.
void inet_set_proxy(const ProxySetting& proxy) {
  std::lock_guard<std::mutex> lock(route_mutex());
  proxy_setting() = proxy;
}

void inet_set_route(const std::string& connect_to) {
  std::lock_guard<std::mutex> lock(route_mutex());
  route_text() = connect_to;
}

// Rejects any byte up to space and DEL. An empty address passes, since none_of over nothing is
// true.
bool inet_address_is_requestable(std::string_view address) {
  return std::none_of(address.begin(), address.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

namespace inet {

// On success curl_slist_append returns the list head, so ownership is released and retaken without
// a free. On failure the old list stays owned and unchanged.
bool slist_append(SlistPtr& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();  // the same list, now one entry longer
  list.reset(grown);
  return true;
}

std::string route_override() {
  std::lock_guard<std::mutex> lock(route_mutex());
  return route_text();
}

// Negative values become 0 and the top is the int32 maximum, so the later cast to long fits even
// where long is 32 bits.
std::chrono::milliseconds clamp_timeout(std::chrono::milliseconds timeout) {
  constexpr std::chrono::milliseconds kLongest{std::numeric_limits<std::int32_t>::max()};
  return std::clamp(timeout, std::chrono::milliseconds{0}, kLongest);
}

// If the handle or the buffers cannot be allocated, this returns with both members empty before
// any option is set.
Exchange::Exchange(const std::atomic<bool>* abort, std::chrono::milliseconds time_limit) {
  global_init();
  EasyPtr easy(curl_easy_init());
  auto buffers = std::unique_ptr<Buffers>(new (std::nothrow) Buffers);
  if (!easy || !buffers) return;
  buffers->abort = abort;
  buffers->easy = easy.get();
  buffers_ = std::move(buffers);
  easy_ = std::move(easy);
  // Buffers is the user data for all three callbacks, and it lives as long as buffers_.
  Buffers* b = buffers_.get();

  option(CURLOPT_NOSIGNAL, 1L);
  // A connection serves one exchange only.
  option(CURLOPT_FORBID_REUSE, 1L);
  // Together with FORBID_REUSE, this means no pooled connection is used or left behind.
  option(CURLOPT_FRESH_CONNECT, 1L);
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  option(CURLOPT_MAXREDIRS, kMaxRedirects);
  // No proxy unless a caller or the process-wide setting names one; the
  // environment only when that setting says so.
  ProxySetting proxy;
  {
    std::lock_guard<std::mutex> lock(route_mutex());
    proxy = proxy_setting();
  }
  // For kDirect, an empty proxy string disables proxying even when environment variables are set.
  // For kUrl, an empty NOPROXY means no host bypasses the named proxy.
  switch (proxy.mode) {
    case ProxySetting::Mode::kDirect:
      option(CURLOPT_PROXY, "");
      break;
    case ProxySetting::Mode::kFromEnvironment:
      break;  // libcurl reads http_proxy and no_proxy itself
    case ProxySetting::Mode::kUrl:
      option(CURLOPT_PROXY, proxy.url.c_str());
      option(CURLOPT_NOPROXY, "");
      break;
  }
  option(CURLOPT_ERRORBUFFER, b->error);
  option(CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  option(CURLOPT_WRITEDATA, b);
  option(CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  option(CURLOPT_HEADERDATA, b);
  option(CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
  option(CURLOPT_XFERINFODATA, b);
  // The progress callback runs only with NOPROGRESS off, and that callback is where the abort flag
  // is checked.
  option(CURLOPT_NOPROGRESS, 0L);

  // Safety nets for a peer that never answers or stalls; each stays within
  // the time limit when there is one.
  using std::chrono::milliseconds;
  milliseconds connect_limit{30'000};
  long stall_seconds = 60;
  // A 5000 ms limit gives a 5 s connect limit and a 5 s stall. A 300 ms limit gives 300 ms and a
  // stall of 1 s, the minimum. Without a limit there is a 30 s connect limit, a 60 s stall and no
  // total timeout.
  if (time_limit > milliseconds{0}) {
    time_limit = clamp_timeout(time_limit);
    connect_limit = std::min(connect_limit, time_limit);
    stall_seconds = std::clamp<long>(static_cast<long>(time_limit.count() / 1000), 1L, 60L);
    option(CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count()));
  }
  option(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
  option(CURLOPT_LOW_SPEED_LIMIT, 1L);
  option(CURLOPT_LOW_SPEED_TIME, stall_seconds);

  const std::string route = route_override();
  if (!route.empty()) {
    // libcurl keeps the list pointer, so route_ must outlive the transfer. A failed append clears
    // options_ok_.
    options_ok_ = options_ok_ && slist_append(route_, route);
    option(CURLOPT_CONNECT_TO, route_.get());
  }
}

// libcurl does not copy the header list, so headers_ holds it for the life of the handle.
bool Exchange::set_headers(SlistPtr lines) {
  headers_ = std::move(lines);
  return curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, headers_.get()) == CURLE_OK;
}

bool Exchange::set_proxy_headers(SlistPtr lines) {
  proxy_headers_ = std::move(lines);
  return curl_easy_setopt(easy_.get(), CURLOPT_PROXYHEADER, proxy_headers_.get()) == CURLE_OK;
}

bool Exchange::use_cookie_store() {
  if (!ok()) return false;
  // An empty cookie file turns on the in-memory cookie engine without reading a file. keep_cookies
  // is set only when every line was accepted, and on_header records Set-Cookie lines only then.
  bool taken = curl_easy_setopt(easy_.get(), CURLOPT_COOKIEFILE, "") == CURLE_OK;  // no file read
  for (const std::string& line : live_cookie_lines()) {
    taken = taken && curl_easy_setopt(easy_.get(), CURLOPT_COOKIELIST, line.c_str()) == CURLE_OK;
  }
  buffers_->keep_cookies = taken;
  return taken;
}

std::vector<ReceivedCookie> Exchange::received_cookies(bool with_last) const {
  std::vector<ReceivedCookie> out;
  if (!buffers_) return out;
  const std::vector<ResponseCookies>& responses = buffers_->responses;
  // After a 302 and then a 200, with_last false returns only the 302's cookies.
  const std::size_t n = with_last || responses.empty() ? responses.size() : responses.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::string& value : responses[i].values) {
      // "name=data"; a value without "=" names no cookie.
      const std::size_t eq = value.find('=');
      if (eq == std::string::npos) continue;
      out.push_back({Text(responses[i].url), Text(std::string_view(value).substr(0, eq)),
                     Text(std::string_view(value).substr(eq + 1))});
    }
  }
  return out;
}

namespace {

struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

// How long a transfer is watched before its thread waits for the socket:
// longer than a loopback exchange's waits for its peer.
constexpr auto kTransferWatch = std::chrono::microseconds(300);

}  // namespace

// libcurl's own loop for an easy handle (poll, then perform, until done),
// with a watch first.
CURLcode Exchange::perform() {
  MultiPtr multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), easy_.get()) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLMcode step = CURLM_OK;
  int running = 1;
  const auto perform_step = [&] {
    step = curl_multi_perform(multi.get(), &running);
    return step != CURLM_OK || running == 0;
  };
  watch_for(perform_step, kTransferWatch);
  while (step == CURLM_OK && running > 0) {
    // libcurl shortens the wait to its own next timer.
    step = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (step == CURLM_OK) perform_step();
  }
  CURLcode result = CURLE_OK;
  // A multi-level failure maps to an easy code, and a DONE message read below overrides it.
  if (step != CURLM_OK) result = step == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  int queued = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  // The easy handle is detached before the multi handle is freed.
  curl_multi_remove_handle(multi.get(), easy_.get());
  return result;
}

std::size_t Exchange::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* buffers = static_cast<Buffers*>(user);
  const std::size_t n = size * count;
  const std::size_t room = kMaxBodyBytes - buffers->body.size();
  // With room 10 and 25 bytes arriving, the 10 that fit are kept and capped is set. Returning 0
  // makes libcurl stop with a write error.
  if (n > room) {
    // Keep what fits, then end the transfer: returning less than given
    // stops it.
    buffers->body.append(data, room);
    buffers->capped = true;
    return 0;
  }
  buffers->body.append(data, n);
  return n;
}

std::size_t Exchange::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* buffers = static_cast<Buffers*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each response (a redirect, an interim 1xx) starts with its status line;
  // only the last one's block is kept. Lines after its empty line are
  // trailers of a chunked body, not part of the head.
  if (line.starts_with("HTTP/")) {
    buffers->head.clear();
    buffers->head_complete = false;
    if (buffers->keep_cookies) {
      const char* url = nullptr;
      curl_easy_getinfo(buffers->easy, CURLINFO_EFFECTIVE_URL, &url);
      buffers->responses.push_back({url != nullptr ? url : "", {}});
    }
  } else if (buffers->head_complete) {
    return n;
  } else if (buffers->keep_cookies && !buffers->responses.empty() && line.size() > 11 &&
             curl_strnequal(line.data(), "set-cookie:", 11)) {
    std::string_view value = line.substr(11);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    buffers->responses.back().values.emplace_back(value);
  }
  // Returning 0 aborts the transfer. A Set-Cookie line is recorded before this check.
  if (buffers->head.size() + line.size() + 2 > kMaxHeaderBytes) return 0;
  buffers->head.append(line);
  buffers->head += "\r\n";
  if (line.empty()) buffers->head_complete = true;
  return n;
}

// A nonzero return aborts with CURLE_ABORTED_BY_CALLBACK, which outcome() reports as kTimedOut.
int Exchange::on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* buffers = static_cast<const Buffers*>(user);
  return buffers->abort != nullptr && buffers->abort->load(std::memory_order_relaxed) ? 1 : 0;
}

RequestOutcome Exchange::outcome(CURLcode result) const {
  RequestOutcome out;
  long status = 0;
  // Any received status counts as answered, even when the result is an error such as a capped
  // body.
  if (easy_ && curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
      status > 0) {
    out.kind = RequestOutcome::Kind::kAnswered;
    out.status = static_cast<int>(status);
    return out;
  }
  out.kind = result == CURLE_OPERATION_TIMEDOUT || result == CURLE_ABORTED_BY_CALLBACK
                 ? RequestOutcome::Kind::kTimedOut
                 : RequestOutcome::Kind::kNoConnection;
  // libcurl's error buffer gives the detailed text when it is set; otherwise the generic text for
  // the code is used.
  out.reason = buffers_ && buffers_->error[0] != '\0' ? buffers_->error : curl_easy_strerror(result);
  return out;
}

RequestOutcome timed_out(std::chrono::milliseconds timeout) {
  return RequestOutcome{RequestOutcome::Kind::kTimedOut, 0,
                        "no answer within " + std::to_string(timeout.count()) + " ms"};
}

std::chrono::milliseconds worker_limit(std::chrono::milliseconds timeout) {
  // The extra second lets libcurl's own timeout fire before the worker's.
  return clamp_timeout(timeout) + std::chrono::seconds(1);
}

}  // namespace inet
}  // namespace qm
