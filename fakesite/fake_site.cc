// The fake site: cpp-httplib on loopback, pages rendered from a GBK copy of
// the corpus.
#include "fakesite/fake_site.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>


#include "web/web.h"

namespace qm {

namespace {

// Results per result page: a request's pn offset is divided by it to get the page index, so pn=20
// asks for page 2, the questions at positions 20 to 29 of a keyword.
constexpr int kPerPage = 10;
// A stand-alone site serves for as long as it is left running.
constexpr std::size_t kLogLimit = 100000;

// Every text the site serves goes through this, so the bytes match the GBK charset that kHtml
// declares.
std::string gbk(std::string_view utf8) { return gbk_from_utf8(utf8).str(); }

// The content type of every page set in this file, including error pages and the streamed answers.
constexpr const char* kHtml = "text/html; charset=gbk";

// Inserts `bytes` after the first `marker` of `page`; nothing when absent.
void insert_after(std::string& page, std::string_view marker, std::string_view bytes) {
  // Only the first occurrence counts; a page without `marker` is left as it was.
  const std::size_t at = page.find(marker);
  if (at != std::string::npos) page.insert(at + marker.size(), bytes);
}

// Bytes that are not GBK (0x80, 0xFF, a lead byte before "<") where the
// page's content begins, and a NUL byte after its first item: a question
// page's title, a result page's first link.
std::string with_bad_bytes(std::string page, bool result_page) {
  using namespace std::string_view_literals;
  // A result page with no questions has no "</dt></dl>", so it only gets the leading bytes. The
  // string_view literals keep the embedded NUL, which a plain C string would end at.
  if (result_page) {
    insert_after(page, "</dt></dl>\n"sv, "\0\x81\xFF"sv);
    insert_after(page, "<div class=\"list\">\n"sv, "\x80\xFF\x81"sv);
  } else {
    // The NUL lands after "</title>", and "\x80\xFF" lands just inside "<title>", ahead of the
    // title text.
    insert_after(page, "</title>"sv, "\0\xFF"sv);
    insert_after(page, "<title>"sv, "\x80\xFF"sv);
  }
  return page;
}

// 64 KiB of filler, sent again and again by the streamed answers.
const std::string& filler() {
  // Built once, on the first call, and shared by every streamed answer for the rest of the run.
  static const std::string bytes(std::size_t{64} << 10, 'x');
  return bytes;
}


// The value of `key` in a raw query string, not decoded; nullopt when absent.
std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  // The first item whose name equals `key` exactly wins: with key "word", "words=x" is skipped and
  // "word=" gives an empty value. For "pn=20&word=abc", key "pn" gives "20".
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    if (item.size() > key.size() && item.substr(0, key.size()) == key && item[key.size()] == '=')
      return item.substr(key.size() + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The splitmix64 finalizer: nearby inputs give unrelated outputs, which gives choose_fault draws
// that repeat for the same seed, target and occurrence.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// FNV-1a over the bytes of `text`, so each target string maps to a fixed 64-bit value.
std::uint64_t hash_text(std::string_view text) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
  return h;
}

// These names are the strings that answer() compares entry.fault against. "limit" never comes from
// here; choose_fault returns it directly.
const char* fault_name(FakeFault fault) {
  switch (fault) {
    case FakeFault::kUnavailable: return "503";
    case FakeFault::kTooMany: return "429";
    case FakeFault::kReset: return "reset";
    case FakeFault::kClosed: return "closed";
    case FakeFault::kStall: return "stall";
  }
  return "";
}

// The site's socket of the connection between its `local_port` and the
// client's `remote_port`: a handler has no handle of its own for it. -1
// when there is none.
int connection_socket(int local_port, int remote_port) {
  // Each entry's name is parsed as a descriptor number. Descriptors that are not sockets fail
  // getsockname and are skipped. The listening socket shares the local port but has no peer, so
  // getpeername skips it too. An unreadable directory yields no entries and -1.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != local_port)
      continue;
    size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
        ntohs(peer.sin_port) == remote_port)
      return fd;
  }
  return -1;
}

// Ends the connection under the server's feet, before any byte of an
// answer: with a reset (RST) or a plain close (FIN). The server's
// descriptor then leads to /dev/null, where its answer goes without
// reaching anybody.
void drop_connection(int local_port, int remote_port, bool reset) {
  // No matching socket means the client already went away; nothing is done.
  const int fd = connection_socket(local_port, remote_port);
  if (fd < 0) return;
  if (reset) {
    // A zero-second linger makes the close caused by the dup3 below send a reset instead of the
    // usual FIN.
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  } else {
    ::shutdown(fd, SHUT_RDWR);
  }
  // Pointing the number at /dev/null keeps it taken. The server's later writes and its own close
  // then hit /dev/null and not some file that would reuse the freed number.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  ::dup3(null, fd, O_CLOEXEC);
  ::close(null);
}

// A question as served: GBK texts.
struct Served {
  // The identifier stays as the corpus gave it and is used in links and in by_id lookups; title
  // and body are already GBK bytes.
  std::string id;
  std::string title;
  std::string body;
};

}  // namespace

// Each kept line is keyword, tab, title, and optionally a tab and a body; the body keeps any
// further tabs. CRs are stripped. Empty lines, '#' lines, lines without a tab and lines with an
// empty title are skipped and use no identifier. With first_id 1, "k\tA\n#c\nk\t\nk\tB\tx" gives A
// the id "1" and B the id "2".
std::vector<FakeQuestion> fake_corpus_parse(std::string_view tsv, long long first_id) {
  std::vector<FakeQuestion> out;
  long long next_id = first_id;
  while (!tsv.empty()) {
    const std::size_t nl = tsv.find('\n');
    std::string_view line = tsv.substr(0, nl);
    tsv.remove_prefix(nl == std::string_view::npos ? tsv.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) continue;
    const std::size_t t2 = line.find('\t', t1 + 1);
    FakeQuestion q;
    q.keyword = std::string(line.substr(0, t1));
    q.title = std::string(line.substr(t1 + 1, t2 == std::string_view::npos ? std::string_view::npos
                                                                            : t2 - t1 - 1));
    if (t2 != std::string_view::npos) q.body = std::string(line.substr(t2 + 1));
    if (q.title.empty()) continue;
    q.id = std::to_string(next_id++);
    out.push_back(std::move(q));
  }
  return out;
}

// nullopt only when the file cannot be opened; otherwise the whole file is parsed with the default
// first identifier.
std::optional<std::vector<FakeQuestion>> fake_corpus_load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return fake_corpus_parse(bytes.str());
}

// Splits a Cookie header on ';' and trims spaces only. The set drops duplicates and sorts, so
// "b=2; a=1; a=1" gives {"a=1", "b=2"}, ready to compare with cookies_of.
std::set<std::string> fake_cookie_items(std::string_view header) {
  std::set<std::string> items;
  while (!header.empty()) {
    const std::size_t semi = header.find(';');
    std::string_view item = header.substr(0, semi);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) items.emplace(item);
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return items;
}

struct FakeSite::Impl {
  httplib::Server server;
  std::thread thread;

  // Pages by GBK keyword, in corpus order; questions by identifier.
  std::unordered_map<std::string, std::vector<Served>> by_keyword;
  // Questions by identifier; a later duplicate identifier is ignored by the constructor's emplace.
  std::unordered_map<std::string, Served> by_id;

  // Guards stopping, the behaviour pointer, log, seq, asked and the bucket fields; mutable so that
  // const readers can lock it.
  mutable std::mutex mutex;
  std::condition_variable wake;  // ends delays and wait() at stop
  // Set once, by stop(); pauses, streamed answers and wait() all check it.
  bool stopping = false;
  // Replaced whole by set_behaviour, so that a request takes it without a
  // copy (a behaviour may link 100,000 identifiers).
  std::shared_ptr<const FakeBehaviour> behaviour = std::make_shared<const FakeBehaviour>();
  // Oldest first; once full, each new request pushes out the oldest.
  std::deque<FakeRequest> log;  // the latest kLogLimit requests
  // Numbers requests from 1 in arrival order; the cookies sent with an answer carry this number.
  int seq = 0;
  // The bound port, kept so that drop_connection can find a request's socket.
  int port = 0;
  // How often each target was asked, and the per-second limit's bucket:
  // for FakeFaults.
  std::unordered_map<std::string, std::uint64_t> asked;
  bool bucket_filled = false;
  double tokens = 0;
  std::chrono::steady_clock::time_point bucket_time;

  // The fault a request for `target` meets now: "" none, else its name.
  // Under the lock.
  std::string choose_fault(const FakeFaults& f, const std::string& target);

  // Sleeps for `delay` unless the site stops first.
  void pause(std::chrono::milliseconds delay) {
    // Returns at once when `delay` is not positive or the site is already stopping. The predicate
    // also guards against spurious wakeups.
    if (delay <= std::chrono::milliseconds::zero()) return;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, delay, [this] { return stopping; });
  }

  void answer(const httplib::Request& req, httplib::Response& res);
  // Answers with `page` (GBK) in the manner of `hostile`.
  void answer_hostile(FakeHostile hostile, std::string page, bool result_page,
                      const httplib::Request& req, httplib::Response& res);
  bool is_stopping() const {
    std::lock_guard lock(mutex);
    return stopping;
  }
  std::string result_page(const std::string& keyword, int page, const FakeBehaviour& b) const;
  static std::string question_page(const Served& q, bool with_markers);
  static std::string error_page(int status);
};

// A small GBK page whose title and heading carry the status number.
std::string FakeSite::Impl::error_page(int status) {
  const std::string code = std::to_string(status);
  return "<html><head><title>" + code + " " + gbk("错误") + "</title></head><body><h1>" + code +
         "</h1><p>" + gbk("页面暂时无法访问，请稍后再试。") + "</p></body></html>\n";
}

// With markers the title tag gets the "_Pelquor" suffix right after the meta tag. Without them
// (the kNoTitleMarkers quirk) the bare title sits on its own line. The body is inserted as-is.
std::string FakeSite::Impl::question_page(const Served& q, bool with_markers) {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
      "charset=gbk\" />";
  page += with_markers ? "<title>" + q.title + "_Pelquor</title>"
                       : "\n<title>" + q.title + "</title>";
  page += "</head>\n<body>\n<div class=\"question\"><h2>" + q.title +
          "</h2>\n<div class=\"content\">" + q.body + "</div></div>\n<div class=\"footer\">" +
          gbk("问答社区") + " &copy; 2026</div>\n</body></html>\n";
  return page;
}

std::string FakeSite::Impl::result_page(const std::string& keyword, int page,
                                        const FakeBehaviour& b) const {
  // An unknown keyword has total 0 and gets the "nothing found" text, though extra_links are still
  // appended. A page past the end of a known keyword lists nothing and shows no such text.
  const auto found = by_keyword.find(keyword);
  const std::size_t total = found == by_keyword.end() ? 0 : found->second.size();
  std::string html =
      "<!DOCTYPE html>\n<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
      "charset=gbk\" /><title>" +
      gbk("搜索结果") + "</title></head>\n<body>\n<div class=\"list\">\n";
  // For 25 questions, page 1 lists positions 10 to 19 and links to pn=20. Page 2 lists 20 to 24
  // and gets no pager, since 30 < 25 is false.
  const std::size_t first = static_cast<std::size_t>(page) * kPerPage;
  if (total == 0) html += "<p>" + gbk("抱歉，没有找到相关的问题。") + "</p>\n";
  for (std::size_t i = first; i < total && i < first + kPerPage; ++i) {
    const Served& q = found->second[i];
    const std::string link = std::string("<a href=\"http://") + kFakeSiteHost + "/question/" + q.id +
                             ".html\" target=\"_blank\">" + q.title + "</a>";
    // An identifier in ids_twice is listed twice in a row, so clients see the same link twice.
    const int times = b.ids_twice.count(q.id) ? 2 : 1;
    for (int k = 0; k < times; ++k) html += "<dl><dt>" + link + "</dt></dl>\n";
  }
  for (const std::string& id : b.extra_links) {
    // Appended piece by piece: a page may link 100,000 of them.
    html.append("<dl><dt><a href=\"http://").append(kFakeSiteHost).append("/question/").append(id);
    html.append(".html\" target=\"_blank\">").append(id).append("</a></dt></dl>\n");
  }
  html += "</div>\n";
  const bool more = first + kPerPage < total;
  // From page no_next_from_page on, the pager is left out even when more questions remain.
  const bool cut = b.no_next_from_page && page >= *b.no_next_from_page;
  if (more && !cut) {
    html += "<div class=\"pager\"><a href=\"/search?lm=0&rn=10&pn=" +
            std::to_string((page + 1) * kPerPage) + "&fr=search&ie=gbk&word=" +
            url_percent_encode(Text(keyword)).str() + "\">" + gbk("下一页") + "&gt;</a></div>\n";
  }
  html += "</body></html>\n";
  return html;
}

std::string FakeSite::Impl::choose_fault(const FakeFaults& f, const std::string& target) {
  // Counted before any other check, so even rate-limited requests advance the target's occurrence
  // number.
  const std::uint64_t occurrence = asked[target]++;
  if (f.per_second > 0) {
    // A token bucket: a burst of per_second at most, refilled at per_second
    // a second.
    const auto now = std::chrono::steady_clock::now();
    // The first limited request finds a full bucket. With per_second 2, three requests at the same
    // instant pass, pass, then get "limit". Half a second later one token is back.
    if (!bucket_filled) {
      tokens = f.per_second;
      bucket_filled = true;
    } else {
      tokens = std::min<double>(f.per_second,
                                tokens + std::chrono::duration<double>(now - bucket_time).count() *
                                             f.per_second);
    }
    bucket_time = now;
    if (tokens < 1) return "limit";
    tokens -= 1;
  }
  if (const auto t = f.targeted.find(target); t != f.targeted.end()) {
    const FakeFaults::Targeted& fault = t->second;
    // A targeted target never meets random faults. With after=1 and times=2, occurrences 0 and 3
    // onward pass and occurrences 1 and 2 fault. A negative times faults every occurrence after
    // `after`.
    if (occurrence < static_cast<std::uint64_t>(std::max(0, fault.after))) return "";
    if (fault.times < 0 || occurrence - static_cast<std::uint64_t>(fault.after) <
                               static_cast<std::uint64_t>(fault.times))
      return fault_name(fault.fault);
    return "";
  }
  if (f.rate <= 0 || f.kinds.empty()) return "";
  // The top 53 bits of u, scaled to [0, 1), are compared with rate, so rate 0.1 faults about one
  // request in ten and a rate of 1 or more faults every one. A second mix picks the kind.
  const std::uint64_t u = mix(f.seed ^ mix(hash_text(target) + occurrence));
  if (static_cast<double>(u >> 11) * 0x1.0p-53 >= f.rate) return "";
  return fault_name(f.kinds[mix(u) % f.kinds.size()]);
}

// The log entry is filled in before taking the lock. The keyword is percent-decoded from the raw
// word value.
void FakeSite::Impl::answer(const httplib::Request& req, httplib::Response& res) {
  FakeRequest entry;
  const std::size_t q = req.target.find('?');
  entry.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  entry.path = req.path;
  if (auto word = query_value(entry.query, "word")) entry.keyword = httplib::detail::decode_url(std::string(*word), false);
  entry.host = req.get_header_value("Host");
  entry.cookie = req.get_header_value("Cookie");
  entry.client_port = req.remote_port;
  entry.arrived = std::chrono::system_clock::now();
  std::shared_ptr<const FakeBehaviour> current;
  {
    // seq, the fault and the log append share one lock, so log order matches seq order.
    std::lock_guard lock(mutex);
    entry.seq = ++seq;
    entry.fault = choose_fault(behaviour->faults, req.target);
    const std::string n = std::to_string(entry.seq);
    // Reset and closed connections get no cookies, so their log entries record none.
    if (entry.fault != "reset" && entry.fault != "closed") {
      entry.set_cookies = "QMH=h" + n + "; QMD=d" + n;
      if (behaviour->scoped_cookies) entry.set_cookies += "; QMS=s" + n + "; QMT=t" + n + "; QMP=p" + n + "; QMQ=q" + n;
    }
    log.push_back(entry);
    if (log.size() > kLogLimit) log.pop_front();
    // Holding the shared pointer lets the rest run unlocked while set_behaviour swaps in a new
    // behaviour.
    current = behaviour;
  }
  const FakeBehaviour& b = *current;
  // No response is set: the connection is already gone, and whatever the server writes goes to
  // /dev/null.
  if (entry.fault == "reset" || entry.fault == "closed") {
    drop_connection(port, req.remote_port, entry.fault == "reset");
    return;
  }
  const std::string n = std::to_string(entry.seq);
  res.set_header("Set-Cookie", "QMH=h" + n + "; path=/");
  // QMH and QMD are sent on every answer and are what cookies_of returns for this seq. The other
  // four only appear with scoped_cookies.
  res.set_header("Set-Cookie", "QMD=d" + n + "; path=/; domain=.pelquor.com");
  if (b.scoped_cookies) {
    res.set_header("Set-Cookie", "QMS=s" + n + "; domain=" + kFakeSiteHost);
    res.set_header("Set-Cookie", "QMT=t" + n + "; path=/; domain=." + kFakeSiteHost);
    res.set_header("Set-Cookie", "QMP=p" + n);
    res.set_header("Set-Cookie", "QMQ=q" + n + "; path=/question/");
  }

  if (entry.fault == "503" || entry.fault == "429" || entry.fault == "limit") {
    res.status = entry.fault == "503" ? 503 : 429;
    // A bucket refusal always says one second; 503 and 429 faults send retry_after only when it is
    // set.
    if (entry.fault == "limit") {
      res.set_header("Retry-After", "1");
    } else if (!b.faults.retry_after.empty()) {
      res.set_header("Retry-After", b.faults.retry_after);
    }
    res.set_content(error_page(res.status), kHtml);
    return;
  }
  if (entry.fault == "stall") {
    // After the stall the request goes on to be answered normally.
    pause(b.faults.stall);
    // A site that stops ends a stall unanswered, so that the client, which
    // may still wait, keeps no connection that the site would wait on.
    if (is_stopping()) {
      drop_connection(port, req.remote_port, true);
      return;
    }
  }
  // every_status overrides every path, but only after faults have had their turn.
  if (b.every_status != 0) {
    res.status = b.every_status;
    res.set_content(error_page(b.every_status), kHtml);
    return;
  }
  const std::string_view path = entry.path;
  const std::string_view question_prefix = "/question/";
  if (path == "/search") {
    pause(b.result_delay);
    // A 200 with an empty body.
    if (b.results_empty) {
      res.status = 200;
      return;
    }
    if (b.results_error) {
      res.status = 500;
      res.set_content(error_page(500), kHtml);
      return;
    }
    int pn = 0;
    // A non-numeric pn parses as 0, and the clamp bounds it to 0..1000000.
    if (auto v = query_value(entry.query, "pn"))
      pn = static_cast<int>(std::clamp(std::strtol(std::string(*v).c_str(), nullptr, 10), 0L, 1000000L));
    std::string page = result_page(entry.keyword, pn / kPerPage, b);
    // Hostile result answers are keyed by page index, not by pn offset.
    if (const auto hostile = b.hostile_results.find(pn / kPerPage); hostile != b.hostile_results.end()) {
      answer_hostile(hostile->second, std::move(page), true, req, res);
      return;
    }
    res.set_content(page, kHtml);
    return;
  }
  // The length check rules out an empty identifier: "/question/42.html" gives "42".
  if (path.size() > question_prefix.size() + 5 && path.substr(0, question_prefix.size()) == question_prefix &&
      path.substr(path.size() - 5) == ".html") {
    const std::string id(path.substr(question_prefix.size(), path.size() - question_prefix.size() - 5));
    pause(b.question_delay);
    const auto found = by_id.find(id);
    // A hostile answer applies even to unknown identifiers, whose page is then the 404 error page.
    if (const auto hostile = b.hostile_questions.find(id); hostile != b.hostile_questions.end()) {
      answer_hostile(hostile->second,
                     found != by_id.end() ? question_page(found->second, true) : error_page(404),
                     false, req, res);
      return;
    }
    // An unknown identifier without a hostile answer falls through to the 404 below.
    if (found != by_id.end()) {
      const auto quirk = b.quirks.find(id);
      if (quirk == b.quirks.end()) {
        res.set_content(question_page(found->second, true), kHtml);
        return;
      }
      switch (quirk->second) {
        case FakeQuirk::kSlow:
          pause(b.slow_delay);
          res.set_content(question_page(found->second, true), kHtml);
          return;
        case FakeQuirk::kEmpty:
          res.status = 200;
          return;
        case FakeQuirk::kNoTitleMarkers:
          res.set_content(question_page(found->second, false), kHtml);
          return;
        case FakeQuirk::kErrorPage:
          res.status = 500;
          res.set_content(error_page(500), kHtml);
          return;
      }
    }
  }
  res.status = 404;
  res.set_content(error_page(404), kHtml);
}

void FakeSite::Impl::answer_hostile(FakeHostile hostile, std::string page, bool result_page,
                                    const httplib::Request& req, httplib::Response& res) {
  using std::chrono::milliseconds;
  // Streamed answers end when the client goes away (a write fails) or the
  // site stops.
  switch (hostile) {
    case FakeHostile::kRedirectLoop:
      // Redirects to the very target just asked for, so a client that follows redirects never
      // arrives.
      res.set_redirect(req.target);
      return;
    case FakeHostile::kHugeBody: {
      auto body = std::make_shared<std::string>(std::move(page));
      // The declared length is kFakeHugeBodyBytes. The real page goes first, then filler, each
      // chunk cut to the length asked for.
      res.set_content_provider(
          kFakeHugeBodyBytes, kHtml,
          [this, body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (is_stopping()) return false;
            if (offset < body->size()) {
              return sink.write(body->data() + offset, std::min(length, body->size() - offset));
            }
            return sink.write(filler().data(), std::min(length, filler().size()));
          });
      return;
    }
    case FakeHostile::kEndlessBody: {
      auto body = std::make_shared<std::string>(std::move(page));
      // No length is declared, and the body goes on until a write fails or the site stops.
      res.set_content_provider(
          kHtml, [this, body](std::size_t offset, httplib::DataSink& sink) {
            if (is_stopping()) return false;
            if (offset < body->size()) return sink.write(body->data() + offset, body->size() - offset);
            return sink.write(filler().data(), filler().size());
          });
      return;
    }
    case FakeHostile::kManyCookies:
      // Short lines: the header block stays below libcurl's 300 KiB limit.
      for (int i = 0; i < kFakeManyCookies; ++i) {
        const std::string n = std::to_string(i);
        res.set_header("Set-Cookie", "Q" + n + "=" + n);
      }
      res.set_content(page, kHtml);
      return;
    case FakeHostile::kLongHeaders:
      res.set_header("X-Filler", std::string(kFakeLongHeaderBytes, 'f'));
      res.set_content(page, kHtml);
      return;
    case FakeHostile::kSilent:
      // Holds the request for up to an hour, or until stop() wakes it.
      pause(milliseconds(std::chrono::hours(1)));
      res.status = 503;  // the site is stopping: nothing reaches a client any more
      return;
    case FakeHostile::kDrip: {
      auto body = std::make_shared<std::string>(std::move(page));
      res.set_content_provider(
          kHtml, [this, body](std::size_t offset, httplib::DataSink& sink) {
            // One byte per call. The first byte goes at once, then one a second. Ends with done()
            // after the last byte, or early when the site stops.
            if (offset >= body->size()) {
              sink.done();
              return true;
            }
            if (offset > 0) pause(std::chrono::seconds(1));
            return !is_stopping() && sink.write(body->data() + offset, 1);
          });
      return;
    }
    case FakeHostile::kCutMidBody: {
      auto body = std::make_shared<std::string>(std::move(page));
      // The full size is declared but only the first half is sent: for a 10-byte page, bytes 0 to
      // 4.
      res.set_content_provider(
          body->size(), kHtml,
          [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            const std::size_t half = body->size() / 2;
            // Returning false drops the connection with the rest unsent.
            return offset < half && sink.write(body->data() + offset, half - offset);
          });
      return;
    }
    case FakeHostile::kBadBytes:
      res.set_content(with_bad_bytes(std::move(page), result_page), kHtml);
      return;
    case FakeHostile::kUnclosedLink: {
      using namespace std::string_view_literals;
      // An anchor start with a long run of '9's and a newline, never closed, placed after the
      // first link, plus lead bytes at the start of the list.
      const std::string unclosed = std::string("<a href=\"http://") + kFakeSiteHost + "/question/" +
                                   std::string(kFakeUnclosedLineBytes, '9') + "\n";
      insert_after(page, "</dt></dl>\n"sv, unclosed);
      insert_after(page, "<div class=\"list\">\n"sv, "\x80\xFF"sv);
      res.set_content(page, kHtml);
      return;
    }
    case FakeHostile::kHugeHeaderLine:
      res.set_header("X-Filler", std::string(kFakeHugeHeaderLineBytes, 'f'));
      res.set_content(page, kHtml);
      return;
  }
}

// Corpus texts are converted to GBK once, here. A keyword's pages keep corpus order.
FakeSite::FakeSite(std::vector<FakeQuestion> corpus, int port) : impl_(std::make_unique<Impl>()) {
  for (FakeQuestion& q : corpus) {
    Served s{q.id, gbk(q.title), gbk(q.body)};
    impl_->by_keyword[gbk(q.keyword)].push_back(s);
    impl_->by_id.emplace(q.id, std::move(s));
  }
  Impl& impl = *impl_;
  // A connection serves as many requests as a client sends on it.
  impl.server.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  // A connection left idle for 5 seconds is closed.
  impl.server.set_keep_alive_timeout(5);
  // Head and body go out in separate writes: without this a kept
  // connection waits for the client's delayed acknowledgement between them.
  impl.server.set_tcp_nodelay(true);
  // Silent and dripping answers hold a thread each for as long as they last.
  impl.server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Captures the Impl by reference; it lives behind impl_, so its address stays fixed for the
  // server's lifetime.
  impl.server.Get(".*", [&impl](const httplib::Request& req, httplib::Response& res) {
    impl.answer(req, res);
  });
  // Port 0 asks for any free loopback port. On failure port_ ends as 0 and no listening thread
  // starts.
  if (port == 0) {
    port_ = impl.server.bind_to_any_port("127.0.0.1");
  } else if (impl.server.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ <= 0) {
    port_ = 0;
    return;
  }
  impl.port = port_;
  // The accept loop runs on its own thread until stop().
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  // stop() does nothing before the accept loop runs, so wait for it.
  while (!impl.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeSite::~FakeSite() { stop(); }

// The flag is set under the lock before notifying, so no pause or wait() misses it. The server
// stops before the join, and a second call finds nothing to join.
void FakeSite::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Blocks until stop() is called from another thread; for a site left running on its own.
void FakeSite::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->wake.wait(lock, [this] { return impl_->stopping; });
}

std::string FakeSite::route() const {
  // In libcurl's resolve form host:port:address, so the site's host name at port 80 reaches this
  // loopback port.
  return std::string(kFakeSiteHost) + ":80:127.0.0.1:" + std::to_string(port_);
}

void FakeSite::set_behaviour(FakeBehaviour behaviour) {
  std::lock_guard lock(impl_->mutex);
  // Requests already running keep the behaviour they took; only later ones see the new one.
  impl_->behaviour = std::make_shared<const FakeBehaviour>(std::move(behaviour));
}

FakeBehaviour FakeSite::behaviour() const {
  std::lock_guard lock(impl_->mutex);
  // A copy, so the caller may edit it and pass it back to set_behaviour.
  return *impl_->behaviour;
}

std::vector<FakeRequest> FakeSite::requests() const {
  std::lock_guard lock(impl_->mutex);
  // A copy, oldest first, of at most kLogLimit entries.
  return {impl_->log.begin(), impl_->log.end()};
}

void FakeSite::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

std::set<std::string> FakeSite::cookies_of(int seq) {
  // The two cookies every answered request gets, in the form fake_cookie_items gives for a Cookie
  // header that sends them back.
  return {"QMD=d" + std::to_string(seq), "QMH=h" + std::to_string(seq)};
}

}  // namespace qm
