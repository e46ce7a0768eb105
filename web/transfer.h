// Internal to web/: one libcurl transfer with the settings every request of
// the system shares, and the timed runner that runs a transfer's job on a
// thread of its own while the caller waits through the event pump. Not for
// callers outside web/.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "web/curl_ptr.h"
#include "web/web.h"

namespace qm::inet {

using Clock = std::chrono::steady_clock;

// The largest body a transfer keeps; a transfer that goes beyond ends there
// and keeps the first kMaxBodyBytes bytes.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;
// The largest header block of one response; beyond it the transfer ends.
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;
inline constexpr long kMaxRedirects = 10;

// One transfer: an easy handle of its own on the process-wide connection
// cache, with the body, the header block of the final response, the
// redirect limit, the abort check and the time limits set up. Used by one
// thread at a time; the handle and its lists are released on every path.
//
// A transfer that ends early (aborted, timed out, cut off) has its
// connection closed by libcurl, so no later transfer reuses it.
class Transfer {
 public:
  // `abort` (may be null) is looked at during the transfer, about once a
  // second at least; once true the transfer ends. `deadline` (when not the
  // epoch) ends the transfer there. Check ok() afterwards.
  Transfer(const std::atomic<bool>* abort, Clock::time_point deadline);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // False when the handle could not be created or an option was refused.
  bool ok() const noexcept { return easy_ != nullptr && buffers_ != nullptr && options_ok_; }

  // Sets one option; a refusal makes ok() false from then on.
  template <typename Value>
  void option(CURLoption name, Value value) {
    options_ok_ = options_ok_ && easy_ && curl_easy_setopt(easy_.get(), name, value) == CURLE_OK;
  }

  // Hands request header lines (curl's conventions: "Name:" removes a header
  // of curl's, "Name;" sends it empty) to the handle, which keeps them as
  // long as it lives.
  bool set_headers(SlistPtr lines);
  bool set_proxy_headers(SlistPtr lines);

  // Sends the store's cookies with every request of the transfer (redirect
  // hops included) through a cookie engine of the transfer's own, which also
  // keeps what each hop sets for the hops after it; the store itself is not
  // touched. The cookies received are read with received_cookies().
  bool use_cookie_store();
  // The cookies the responses set, as the store would take them from each
  // response's own address (hops first); the last response's only when
  // `with_last`. Empty unless use_cookie_store() was called.
  std::vector<ReceivedCookie> received_cookies(bool with_last) const;

  // Runs the transfer (curl_easy_perform). The body and headers hold
  // whatever arrived, also when it ended early.
  CURLcode perform();
  // How the transfer that perform() returned `result` for ended.
  RequestOutcome outcome(CURLcode result) const;

  // Every body byte received (at most kMaxBodyBytes).
  std::string& body() noexcept { return buffers_->body; }
  // Status line and header lines of the last response received, each ended
  // by CR LF, then the empty line; empty when no response arrived.
  const std::string& response_head() const noexcept { return buffers_->head; }

 private:
  // The Set-Cookie values of one response, and its address.
  struct ResponseCookies {
    std::string url;
    std::vector<std::string> values;
  };
  // What the callbacks write into; owned apart from the handle so that its
  // address stays put.
  struct Buffers {
    CURL* easy = nullptr;
    const std::atomic<bool>* abort = nullptr;
    std::string body;
    std::string head;
    bool head_complete = false;
    bool keep_cookies = false;
    std::vector<ResponseCookies> responses;
    char error[CURL_ERROR_SIZE] = {};
  };
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  // Declared before the handle, so that the handle, whose callbacks point
  // into them, goes first.
  std::unique_ptr<Buffers> buffers_;
  SlistPtr headers_;
  SlistPtr proxy_headers_;
  SlistPtr route_;
  EasyPtr easy_;
  bool options_ok_ = true;
};

// Clamps a caller's time-out: below zero counts as zero; more than a 32-bit
// count of milliseconds (about 24.8 days) is cut there.
std::chrono::milliseconds clamp_timeout(std::chrono::milliseconds timeout);

// The outcome of a request whose caller gave up after `timeout`.
RequestOutcome timed_out(std::chrono::milliseconds timeout);

// Runs `job` on a thread of its own and waits for it through the installed
// event pump, dispatching events, until it ends or `deadline` has passed.
// Returns true when the job ended in time (its thread has then ended too);
// at or past the deadline the answer is false even if the job has ended
// meanwhile. On false, `*abort` (when given) is set and the job is left to
// finish on its own: whatever the job writes must live in state the job
// itself owns (shared_ptr), and the caller must not read it. The job never
// touches the event pump after this returns. Runs on the thread that owns
// the pump.
bool run_timed(std::function<void()> job, std::atomic<bool>* abort, Clock::time_point deadline);

}  // namespace qm::inet
