// One libcurl transfer.

#include "web/transfer.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <string_view>

#include "web/client_internal.h"
#include "web/cookie_store_internal.h"

namespace qm::inet {

namespace {

// How long after the caller's deadline a transfer still runs: the caller
// decides at the deadline, and libcurl then ends the transfer itself (and
// closes its connection) instead of waiting to notice the abort flag.
constexpr std::chrono::milliseconds kPastDeadline{100};

}  // namespace

std::chrono::milliseconds clamp_timeout(std::chrono::milliseconds timeout) {
  constexpr std::chrono::milliseconds kLongest{std::numeric_limits<std::int32_t>::max()};
  return std::clamp(timeout, std::chrono::milliseconds{0}, kLongest);
}

RequestOutcome timed_out(std::chrono::milliseconds timeout) {
  return RequestOutcome{RequestOutcome::Kind::kTimedOut, 0,
                        "no answer within " + std::to_string(timeout.count()) + " ms"};
}

Transfer::Transfer(const std::atomic<bool>* abort, Clock::time_point deadline) {
  global_init();
  EasyPtr easy(curl_easy_init());
  auto buffers = std::unique_ptr<Buffers>(new (std::nothrow) Buffers);
  if (!easy || !buffers) return;
  buffers->abort = abort;
  buffers->easy = easy.get();
  buffers_ = std::move(buffers);
  easy_ = std::move(easy);
  Buffers* b = buffers_.get();

  option(CURLOPT_NOSIGNAL, 1L);
  options_ok_ = attach_connection_share(easy_.get());
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  option(CURLOPT_MAXREDIRS, kMaxRedirects);
  option(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  option(CURLOPT_WRITEDATA, b);
  option(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  option(CURLOPT_HEADERDATA, b);
  option(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  option(CURLOPT_XFERINFODATA, b);
  option(CURLOPT_NOPROGRESS, 0L);
  option(CURLOPT_ERRORBUFFER, b->error);

  // No proxy unless a caller or the process-wide setting names one; the
  // environment only when that setting says so.
  const ProxySetting proxy = proxy_setting();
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

  // Safety nets for a peer that never answers or stalls. With a time limit
  // the stall net is never shorter than the limit (libcurl counts it in
  // whole seconds, so it is rounded up): only the caller's deadline may end
  // a transfer that is merely slow.
  using std::chrono::milliseconds;
  milliseconds connect_limit{30'000};
  long stall_seconds = 60;
  if (deadline != Clock::time_point{}) {
    const milliseconds limit = clamp_timeout(
        std::chrono::ceil<milliseconds>(deadline - Clock::now()) + kPastDeadline);
    connect_limit = std::min(connect_limit, limit);
    stall_seconds = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(limit).count());
    option(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  }
  option(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
  option(CURLOPT_LOW_SPEED_LIMIT, 1L);
  option(CURLOPT_LOW_SPEED_TIME, stall_seconds);

  const std::string route = route_override();
  if (!route.empty()) {
    options_ok_ = options_ok_ && slist_append(route_, route);
    option(CURLOPT_CONNECT_TO, route_.get());
  }
}

Transfer::~Transfer() {
  // The handle lets go of its share first: a share given up meanwhile may
  // then close its connections.
  easy_.reset();
  close_retired_shares();
}

bool Transfer::set_headers(SlistPtr lines) {
  headers_ = std::move(lines);
  return curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, headers_.get()) == CURLE_OK;
}

bool Transfer::set_proxy_headers(SlistPtr lines) {
  proxy_headers_ = std::move(lines);
  return curl_easy_setopt(easy_.get(), CURLOPT_PROXYHEADER, proxy_headers_.get()) == CURLE_OK;
}

bool Transfer::use_cookie_store() {
  if (!ok()) return false;
  bool taken = curl_easy_setopt(easy_.get(), CURLOPT_COOKIEFILE, "") == CURLE_OK;  // no file read
  for (const std::string& line : live_cookie_lines()) {
    taken = taken && curl_easy_setopt(easy_.get(), CURLOPT_COOKIELIST, line.c_str()) == CURLE_OK;
  }
  buffers_->keep_cookies = taken;
  return taken;
}

std::vector<ReceivedCookie> Transfer::received_cookies(bool with_last) const {
  std::vector<ReceivedCookie> out;
  if (!buffers_) return out;
  const std::vector<ResponseCookies>& responses = buffers_->responses;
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

CURLcode Transfer::perform() { return ok() ? curl_easy_perform(easy_.get()) : CURLE_FAILED_INIT; }

RequestOutcome Transfer::outcome(CURLcode result) const {
  RequestOutcome out;
  curl_off_t retry_after = 0;
  // Negative for an HTTP date in the past: no wait.
  if (easy_ && curl_easy_getinfo(easy_.get(), CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK &&
      retry_after > 0) {
    out.retry_after = std::chrono::seconds(retry_after);
  }
  out.connection_lost = result == CURLE_GOT_NOTHING || result == CURLE_RECV_ERROR ||
                        result == CURLE_SEND_ERROR || result == CURLE_PARTIAL_FILE;
  long status = 0;
  const bool timed_out = result == CURLE_OPERATION_TIMEDOUT || result == CURLE_ABORTED_BY_CALLBACK;
  if (easy_ && curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
      status > 0) {
    out.status = static_cast<int>(status);
    if (result == CURLE_OK) {
      out.kind = RequestOutcome::Kind::kAnswered;
      return out;
    }
    out.kind = timed_out ? RequestOutcome::Kind::kTimedOut : RequestOutcome::Kind::kIncomplete;
  } else {
    out.kind = timed_out ? RequestOutcome::Kind::kTimedOut : RequestOutcome::Kind::kNoConnection;
  }
  out.reason = buffers_ && buffers_->error[0] != '\0' ? buffers_->error : curl_easy_strerror(result);
  return out;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* buffers = static_cast<Buffers*>(user);
  const std::size_t n = size * count;
  const std::size_t room = kMaxBodyBytes - buffers->body.size();
  if (n > room) {
    // Keep what fits, then end the transfer: returning less than given
    // stops it.
    buffers->body.append(data, room);
    return 0;
  }
  buffers->body.append(data, n);
  return n;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* user) {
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
  if (buffers->head.size() + line.size() + 2 > kMaxHeaderBytes) return 0;
  buffers->head.append(line);
  buffers->head += "\r\n";
  if (line.empty()) buffers->head_complete = true;
  return n;
}

int Transfer::on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* buffers = static_cast<const Buffers*>(user);
  return buffers->abort != nullptr && buffers->abort->load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace qm::inet
