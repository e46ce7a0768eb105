// Web access: address slicing, code pages, the internet client over
// libcurl (plain GET, process-wide cookie store, route override), the HTTP
// exchange worker, the timed page fetch and site cookie maintenance.
//
// All texts are GBK. The cookie store is process-wide and serialises its own
// access, so every routine here may run on any thread, except where a routine
// says that it waits through the installed EventPump (qm::event_pump()): such
// a routine must run on the thread that owns the pump (the user-interface
// thread in the desktop program).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"

namespace qm {

// ---- URL helpers (text slicing, not a URL grammar) ------------------------

// Host in lower case, without "http://" / "https://" (lower-case schemes
// only), path and port.
Text url_host(const Text& address);
// Every byte but ASCII letters, digits and "-._~" as %XX (upper-case hex).
Text url_percent_encode(const Text& bytes);
// From the first "/" at or after the host to the end; "/" when none.
Text url_path(const Text& address);
// The port written after the host, 80 when none is written.
int url_port(const Text& address);

// ---- Code pages (ICU) -----------------------------------------------------

// Code page numbers understood here.
inline constexpr int kCodePageAnsi = 0;  // the system's: GBK
inline constexpr int kCodePageGbk = 936;
inline constexpr int kCodePageBig5 = 950;
inline constexpr int kCodePageUtf8 = 65001;

Text codepage_utf8_to_gbk(const Text& utf8);
// Big5 to GBK, traditional characters replaced by simplified ones; a
// character GBK lacks becomes "?".
Text codepage_big5_to_simplified(const Text& big5);
// UTF-16LE units of `text` including the terminating zero unit (default code
// page: UTF-8). Undecodable bytes become U+FFFD; a code page not listed
// above gives an empty result.
ByteString codepage_to_utf16(const Text& text, std::optional<int> code_page = std::nullopt);
// Units up to the first zero unit, in `code_page` (default: ANSI, i.e. GBK);
// a character the code page lacks becomes "?".
Text codepage_from_utf16(const ByteString& units, std::optional<int> code_page = std::nullopt);
Text codepage_big5_to_gbk(const Text& big5);
// One character for one: a traditional character becomes its simplified
// form where that has a GBK encoding of the same length; every other byte
// (ASCII, bytes that are not GBK) stays as it is.
Text codepage_simplify(const Text& gbk);

// The boundary with UTF-8 front ends (windows, terminals). A character GBK
// cannot hold, and invalid UTF-8, become "?"; bytes that are not GBK become
// U+FFFD.
Text gbk_from_utf8(std::string_view utf8);
std::string utf8_from_gbk(const Text& gbk);

// ---- Internet client ------------------------------------------------------

// Test seam: a process-wide route override in the manner of curl's
// --connect-to, "HOST:PORT:ADDRESS:PORT" (empty: none). Addresses, Host
// headers and cookie domains stay those of the original host.
void inet_set_route(const std::string& connect_to);

// How one request ended, for front ends that report failures (the desktop
// program asks for none and reports none).
struct RequestOutcome {
  enum class Kind {
    kAnswered,      // a response arrived; `status` is the final one's code
    kIncomplete,    // a response began (`status`), but the transfer went wrong:
                    // cut off, too many redirects, a body beyond the bound
    kNoConnection,  // refused, unresolvable, reset, or not requestable
    kTimedOut,      // no whole answer within the caller's time-out
  };
  Kind kind = Kind::kNoConnection;
  int status = 0;
  std::string reason;  // all but kAnswered: why, in English
  // kNoConnection and kIncomplete: a connection was made, then reset or
  // closed before the whole response came (not refused, not unresolvable).
  bool connection_lost = false;
  // The wait the final response asked for with Retry-After (seconds, or an
  // HTTP date counted from its arrival); 0 when it asked for none.
  std::chrono::seconds retry_after{0};
};

// The proxy of every request whose caller names none. Process-wide; set it
// before requests start. kDirect is the default and the desktop program's:
// nothing from outside the program is read. kFromEnvironment takes
// http_proxy / no_proxy as curl reads them; kUrl sends every request through
// `url`.
struct ProxySetting {
  enum class Mode { kDirect, kFromEnvironment, kUrl };
  Mode mode = Mode::kDirect;
  std::string url;
};
void inet_set_proxy(const ProxySetting& proxy);

// Closes every kept-alive connection and forgets the DNS answers: later
// requests open new ones. One that a late worker still uses is never used
// again and closes once that worker has gone. For a run that must share
// nothing with the ones before it, and for tests.
void inet_close_connections();

// Whether an address may be requested at all: it holds no byte at or below
// the space and no DEL, so nothing in it can end a request line or a header.
// The client refuses any other address without starting a worker.
bool inet_address_is_requestable(std::string_view address);

// Result-page GET: HTTP/1.0, its own agent, Accept */*, never from a cache,
// redirects followed (at most 10), the fragment not sent, cookies of the store
// sent and stored. The body to its end whatever the status (at most 64 MiB);
// empty when no answer came. Waits through the event pump, dispatching
// events, and gives up after `timeout` (empty result). An address holding
// control characters or blanks is not requested (empty result).
// `outcome`, when given, receives how the request ended.
ByteString inet_get_plain(const Text& address,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60),
                          RequestOutcome* outcome = nullptr);

// Writes one cookie into the store, as a site would set it for `url`:
// `data` is "value[; expires=...][; path=...][; domain=.x.y]", attributes in
// any order and case (also max-age and secure; others are ignored). Without
// a domain the cookie is the host's alone; a domain must be one the host
// lies in (for an IP address, the address itself). An expiry in the past
// deletes every cookie of that name (case ignored) the write could have
// made: on its path or below, for its domain or any domain between that and
// the host. Returns whether the store took it: false for an address without
// a host, an empty name, a name holding "=", ";" or control bytes, control
// bytes in `data`, or a new name for a domain that holds its most cookies
// already.
bool inet_set_cookie(const Text& url, const Text& name, const Text& data);
// The cookie string the store would send to `url` ("n1=v1; n2=v2"), any
// length: cookies of longer paths first, otherwise in the store's order
// (the order they were first written); empty when it holds none.
Text inet_get_cookie(const Text& url);
// Drops every cookie in the store (tests and tools).
void inet_clear_all_cookies();

// ---- HTTP exchange worker -------------------------------------------------

// A cookie that a response set, waiting to go into the store with
// inet_set_cookie(url, name, data) once its exchange is accepted.
struct ReceivedCookie {
  Text url;
  Text name;
  Text data;
};

// The seven slots passed between the timed fetch and its worker. Each slot
// has a meaning on the way in and, for three of them, another on the way
// out; the others go back as they came.
struct ExchangeRecord {
  // In: filled by the timed fetch.
  static constexpr std::size_t kAddress = 0;
  static constexpr std::size_t kMethod = 1;          // "GET" or "POST"
  static constexpr std::size_t kProxy = 2;           // empty: none
  static constexpr std::size_t kExtraHeaders = 3;    // CR LF ended lines
  static constexpr std::size_t kPostData = 4;
  static constexpr std::size_t kRequestCookies = 5;  // what follows "Cookie: "
  static constexpr std::size_t kRedirects = 6;       // "真" or "假"
  // Out: handed back by the worker.
  static constexpr std::size_t kBody = 0;
  static constexpr std::size_t kReceivedCookies = 1;  // "a=1;b=2;"
  static constexpr std::size_t kResponseHeaders = 5;

  std::array<ByteString, 7> slots;
};

// The in-memory stream through which a record crosses between threads. In
// its bytes a record is seven slots in order, each a little-endian 64-bit
// byte count and then the slot's bytes. One thread at a time touches it;
// `abort` may be set from any thread and tells a late worker to stop as
// soon as it can.
class HandoffStream {
 public:
  void rewind() noexcept { pos_ = 0; }
  // Replaces the stream's content from the current position on with the
  // record and moves past it. False when memory ran out; the stream then
  // ends where the record would have begun.
  bool write_record(const ExchangeRecord& record);
  // Reads the record at the current position (up to seven slots, missing
  // ones empty) and moves past it; nullopt when the stream holds no
  // readable record there.
  std::optional<ExchangeRecord> read_record();

  std::atomic<bool> abort{false};
  // When set, the worker's transfer ends soon after it (the timed fetch sets
  // its own deadline); unset: no limit but the abort flag.
  std::chrono::steady_clock::time_point deadline{};
  // How the exchange ended, written by the worker beside the record.
  RequestOutcome outcome;
  // The cookies the exchange received (its redirect hops', then its
  // response's, in order), written by the worker beside the record.
  std::vector<ReceivedCookie> received_cookies;
  // Writes received_cookies into the store and forgets them. The worker
  // only gathers cookies: its caller accepts them once it takes the
  // exchange as answered in time, so that an abandoned exchange stores none.
  void accept_cookies();

 private:
  std::string bytes_;
  std::size_t pos_ = 0;  // in bytes from the start
};

// Performs one exchange for the record in `stream` and writes the record
// back, with the outcome and the cookies received beside it.
void web_exchange_worker(HandoffStream& stream);

// ---- Timed page fetch ------------------------------------------------------

// "超时返回，..." in GBK: what web_fetch_page returns when the time-out passes.
const Text& web_timeout_message();

// Fetches a page on a worker thread, waiting through the event pump for at
// most `timeout_seconds` (default 60). Returns the body, or the time-out
// message, or empty when the exchange failed. Out-parameters are written only
// when given and only when the worker ended in time. A time-out of 0 gives
// the message even when the worker is done; a negative one counts as 0, one
// beyond a 32-bit count of milliseconds is cut there. A worker that ends
// late is told to stop and finishes on its own; nothing of it reaches the
// caller or a later fetch. `outcome`, when given, receives how the exchange
// ended (also after a time-out).
ByteString web_fetch_page(const Text& address,
                          std::optional<int> method = std::nullopt,
                          std::optional<Text> proxy = std::nullopt,
                          std::optional<Text> extra_headers = std::nullopt,
                          std::optional<ByteString> post_data = std::nullopt,
                          std::optional<Text> cookies = std::nullopt,
                          std::optional<int> timeout_seconds = std::nullopt,
                          Text* response_headers = nullptr,
                          std::optional<int> page_encoding = std::nullopt,
                          Text* received_cookies = nullptr,
                          std::optional<bool> allow_redirect = std::nullopt,
                          RequestOutcome* outcome = nullptr);

// ---- Site cookie maintenance -----------------------------------------------

// An OLE Automation date: days since 1899-12-30 00:00:00, the fraction the
// time of day (before the epoch the day counts down, the time still up:
// -1.25 is 1899-12-29 06:00). 0 stands for no expiry. ole_date gives 0 for
// fields that name no moment between 0100-01-01 and 9999-12-31 23:59:59.
using OleDate = double;
OleDate ole_date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// Writes (or, with an empty value, deletes) a cookie of the host for the host
// and its root domain; returns the store's answer to the second write. With
// an empty name: clears the site and returns true.
bool cookie_set(const Text& address, std::optional<Text> name = std::nullopt,
                std::optional<Text> value = std::nullopt,
                std::optional<OleDate> expiry = std::nullopt);
// Deletes the cookies the store returns for the host, first to last, each
// by the two writes of cookie_set, whatever host, domain or path scope the
// site gave it; always true. The passes end when the host has none left, or
// when a pass would delete the same name as the pass before; then whatever
// a request to any address of the host could still carry (a cookie on a
// deeper path, a secure one) is dropped as well.
bool cookie_clear_site(const Text& address);
// The host's cookie string, or with a name the value of the first cookie of
// exactly that name (empty when there is none).
Text cookie_get(const Text& address, std::optional<Text> name = std::nullopt);
// "Wed, 8-May-2013 9:5:7 GMT", to the nearest second. A date beyond the
// calendar's range is written as the range's nearest end.
Text cookie_format_expiry(OleDate date);
// The domain written after "; domain=." for a host: its last two labels;
// a host with one dot or none is its own root domain.
Text url_root_domain(const Text& host);

}  // namespace qm
