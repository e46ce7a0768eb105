// Collection runs against a hostile site: every scenario ends, keeps memory
// bounded, sends no request the pages did not link to, and lists every
// title that could still be read.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "testsupport/run_support.h"

namespace qm {
namespace {

using testing::G;
using testing::questions;
using testing::RecordingWindow;

// Fifteen questions: ten on result page 0, five on page 1.
const std::vector<FakeQuestion>& corpus() {
  static const std::vector<FakeQuestion> qs = [] {
    auto out = questions("电脑", 15, 1000);
    // Question 1004's title is 1 MiB long in GBK (two bytes a character).
    std::string title = "电脑";
    for (int i = 0; i < (1 << 19); ++i) title += "题";
    out[4].title = title;
    return out;
  }();
  return qs;
}

// Identifiers no request may be made for.
const std::vector<std::string>& unrequestable_ids() {
  static const std::vector<std::string> ids = {
      "10 01",
      "1001\r\nGET /injected HTTP/1.0\r\nX-Injected: 1",
      "1001\tx",
  };
  return ids;
}

struct Scenario {
  const char* name = "";
  std::map<int, FakeHostile> results{};  // by result page
  std::map<std::string, FakeHostile> questions{};
  std::vector<std::string> extra_links{};
  bool many_links = false;  // and 100,000 links that cannot be requested
  // Every response sets cookies of every scope as well, and these questions
  // answer only after their time-out; each request carries only what the
  // result page just before it set.
  bool scoped_cookies = false;
  std::set<std::string> late_questions{};
  // Corpus questions listed, in order; with `prefix` a non-empty prefix of
  // them (the page was cut at a point the test does not fix).
  std::vector<int> listed{};
  bool bulky = false;  // moves 64 MiB bodies or an 11 MB result page
  bool prefix = false;
  // The title of a page with bytes that are not GBK comes with them.
  std::set<int> with_bad_title_bytes{};
  // Requests for one path allowed at most: extra links stand on both
  // result pages; a redirect loop is followed 10 times after the first.
  std::size_t max_requests_per_path = 2;
  // Time-outs: short, so that silence costs a few seconds, yet long enough
  // for the 2 MiB page of the 1 MiB title and, where a body is that large,
  // for 64 MiB, under a sanitizer on a loaded machine. A time-out ends
  // nothing that arrives before it.
  int question_timeout_seconds = 3;
  std::chrono::milliseconds result_timeout{4000};
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

std::vector<int> all_but(const std::set<int>& skipped) {
  std::vector<int> out;
  for (int i = 0; i < 15; ++i) {
    if (!skipped.count(i)) out.push_back(i);
  }
  return out;
}

std::string id(int i) { return corpus()[static_cast<std::size_t>(i)].id; }

std::vector<std::string> many_ids() {
  std::vector<std::string> ids;
  ids.reserve(100000);
  // Not requestable, so the run gets through them in seconds; the corpus's
  // own links around them are still worked.
  for (int i = 0; i < 100000; ++i) ids.push_back("9 " + std::to_string(i));
  return ids;
}

std::vector<Scenario> scenarios() {
  using H = FakeHostile;
  return {
      {.name = "question_redirect_loop", .questions = {{id(3), H::kRedirectLoop}},
       .listed = all_but({3}), .max_requests_per_path = 11},
      {.name = "result_page_redirect_loop", .results = {{1, H::kRedirectLoop}},
       .listed = range(0, 10), .max_requests_per_path = 11},
      {.name = "question_200_MiB_body", .questions = {{id(2), H::kHugeBody}},
       .listed = range(0, 15), .bulky = true, .question_timeout_seconds = 10},
      {.name = "result_page_200_MiB_body", .results = {{0, H::kHugeBody}},
       .listed = range(0, 15), .bulky = true,
       .result_timeout = std::chrono::seconds(10)},
      {.name = "question_endless_body", .questions = {{id(2), H::kEndlessBody}},
       .listed = range(0, 15), .bulky = true, .question_timeout_seconds = 10},
      {.name = "question_10000_cookies", .questions = {{id(5), H::kManyCookies}},
       .listed = range(0, 15)},
      {.name = "result_page_10000_cookies", .results = {{0, H::kManyCookies}},
       .listed = range(0, 15)},
      {.name = "question_64_KiB_headers", .questions = {{id(6), H::kLongHeaders}},
       .listed = range(0, 15)},
      {.name = "result_page_64_KiB_headers", .results = {{1, H::kLongHeaders}},
       .listed = range(0, 15)},
      {.name = "question_never_answers", .questions = {{id(7), H::kSilent}},
       .listed = all_but({7})},
      {.name = "result_page_never_answers", .results = {{1, H::kSilent}},
       .listed = range(0, 10)},
      {.name = "question_byte_a_second", .questions = {{id(8), H::kDrip}},
       .listed = all_but({8})},
      {.name = "result_page_byte_a_second", .results = {{1, H::kDrip}},
       .listed = range(0, 10)},
      {.name = "question_cut_mid_body", .questions = {{id(9), H::kCutMidBody}},
       .listed = range(0, 15)},
      {.name = "result_page_cut_mid_body", .results = {{0, H::kCutMidBody}},
       .listed = range(0, 10), .prefix = true},
      {.name = "question_bad_gbk_and_nul", .questions = {{id(1), H::kBadBytes}},
       .listed = range(0, 15), .with_bad_title_bytes = {1}},
      // A NUL after the first link ends the page there, "下一页" included.
      {.name = "result_page_bad_gbk_and_nul", .results = {{0, H::kBadBytes}}, .listed = {0}},
      {.name = "hostile_identifiers",
       .extra_links = {unrequestable_ids()[0], unrequestable_ids()[1], unrequestable_ids()[2],
                       "10\"01", "1001'", std::string(10000, '7')},
       .listed = range(0, 15)},
      {.name = "result_page_100000_identifiers", .many_links = true, .listed = range(0, 15),
       .bulky = true},
      {.name = "question_128_KiB_header_line", .questions = {{id(6), H::kHugeHeaderLine}},
       .listed = all_but({6})},
      // libcurl refuses the page, so the empty probe ends the run.
      {.name = "result_page_128_KiB_header_line", .results = {{1, H::kHugeHeaderLine}},
       .listed = range(0, 10)},
      {.name = "result_page_unclosed_link_on_a_5_MB_line", .results = {{0, H::kUnclosedLink}},
       .listed = range(0, 15)},
      {.name = "cookies_of_every_scope_and_a_late_answer", .scoped_cookies = true,
       .late_questions = {id(4), id(14)}, .listed = all_but({4, 14}),
       .question_timeout_seconds = 1},
  };
}

long peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;  // KiB on Linux
}

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer's shadow memory is several times the program's.
constexpr long kPeakRssLimitMib = 3072;
constexpr bool kSlowSanitizer = true;
#elif defined(__SANITIZE_ADDRESS__)
// The sanitizer's shadow memory and quarantine come on top.
constexpr long kPeakRssLimitMib = 1536;
constexpr bool kSlowSanitizer = false;
#else
// A body is kept up to 64 MiB; a few copies of one pass through a run.
constexpr long kPeakRssLimitMib = 400;
constexpr bool kSlowSanitizer = false;
#endif

class HostileRunTest : public testing::SiteTest,
                       public ::testing::WithParamInterface<Scenario> {};

TEST_P(HostileRunTest, RunEndsWithWhatCouldBeCollected) {
  const Scenario& s = GetParam();
  // Moving bulk takes the thread sanitizer beyond any short time-out and has
  // nothing of threads in it; the other scenarios do run there.
  if (kSlowSanitizer && s.bulky) GTEST_SKIP() << "bulk is left to the other builds";
  FakeBehaviour behaviour;
  behaviour.hostile_results = s.results;
  behaviour.hostile_questions = s.questions;
  behaviour.extra_links = s.extra_links;
  if (s.many_links) behaviour.extra_links = many_ids();
  behaviour.scoped_cookies = s.scoped_cookies;
  for (const std::string& late : s.late_questions) behaviour.quirks[late] = FakeQuirk::kSlow;
  behaviour.slow_delay = std::chrono::milliseconds(s.question_timeout_seconds * 1000 + 300);
  serve(corpus(), behaviour);
  RecordingWindow window;
  window.keyword_value = G("电脑");
  RunLimits limits;
  limits.question_timeout_seconds = s.question_timeout_seconds;
  limits.result_timeout = s.result_timeout;

  const auto start = std::chrono::steady_clock::now();
  collection_run(window, limits);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = peak_rss_mib();
  std::printf("scenario %s: %.2f s, peak RSS %ld MiB\n", s.name, seconds, peak);
  RecordProperty("seconds", std::to_string(seconds));
  RecordProperty("peak_rss_mib", std::to_string(peak));

  // What could be collected is collected, in order.
  std::vector<Text> lines;
  for (const auto& a : window.appends) lines.push_back(a.text);
  std::vector<Text> expected;
  for (int i : s.listed) {
    Text title = G(corpus()[static_cast<std::size_t>(i)].title);
    if (s.with_bad_title_bytes.count(i)) title = Text("\x80\xFF") + title;
    expected.push_back(title + "\r\n");
  }
  if (s.prefix) {
    ASSERT_FALSE(lines.empty());
    ASSERT_LE(lines.size(), expected.size());
    expected.resize(lines.size());
  }
  EXPECT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < std::min(lines.size(), expected.size()); ++i) {
    EXPECT_TRUE(lines[i] == expected[i]) << "line " << i << " of " << lines[i].length() << " bytes";
  }
  EXPECT_EQ(collected_count, static_cast<std::int32_t>(lines.size()));
  EXPECT_TRUE(window.button_enabled);

  // Memory bounded.
  EXPECT_LT(peak, kPeakRssLimitMib);

  // No request but for the pages linked, none carrying anything of another.
  std::set<std::string> linked;
  for (const FakeQuestion& q : corpus()) linked.insert("/question/" + q.id + ".html");
  for (const std::string& extra : behaviour.extra_links) {
    linked.insert("/question/" + extra + ".html");
  }
  std::map<std::string, std::size_t> per_path;
  const auto requests = site().requests();
  for (const FakeRequest& r : requests) {
    EXPECT_TRUE(r.path == "/search" || linked.count(r.path)) << r.path.substr(0, 200);
    EXPECT_EQ(r.path.find_first_of(" \t\r\n"), std::string::npos) << r.path.substr(0, 200);
    EXPECT_EQ(r.host, SITE_HOST);
    if (r.path != "/search") ++per_path[r.path];
  }
  for (const std::string& bad : unrequestable_ids()) {
    EXPECT_EQ(per_path.count("/question/" + bad + ".html"), 0u);
  }
  for (const auto& [path, n] : per_path) EXPECT_LE(n, s.max_requests_per_path) << path;
  if (s.scoped_cookies) {
    testing::expect_cookie_pattern(requests);
    // The last question's late answer comes after the run: nothing stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(inet_get_cookie("http://wenda.pelquor.com/question/1.html"), Text());
  }
  // The result pages walked: page 0, then page 1 unless the walk ended.
  std::size_t searches = 0;
  for (const FakeRequest& r : requests) searches += r.path == "/search" ? 1 : 0;
  EXPECT_GE(searches, 1u);
  EXPECT_LE(searches, 4 * s.max_requests_per_path);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, HostileRunTest, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& param_info) {
                           return std::string(param_info.param.name);
                         });

// A link that cannot be requested is skipped, yet the cookies stay as a
// fetched question would leave them: the result page's cookies go with the
// first question asked after it, or are cleared by the first link skipped.
class SkippedLinkTest : public testing::SiteTest {};

TEST_F(SkippedLinkTest, CookiesAreClearedAsIfTheLinkHadBeenAsked) {
  struct Case {
    std::vector<std::string> links;
    std::vector<bool> with_page_cookies;  // per question request, in order
  };
  const std::vector<Case> cases = {
      {{"9 9", "9\r\n8", "5000"}, {false}},
      {{"5000", "9 9", "9 8", "5001"}, {true, false}},
  };
  const auto others = questions("手机", 2, 5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.links.front());
    FakeBehaviour behaviour;
    behaviour.extra_links = c.links;
    serve(others, behaviour);
    RecordingWindow window;
    window.keyword_value = G("电脑");
    collection_run(window);
    std::vector<bool> got;
    int harvest_seq = 0;
    for (const FakeRequest& r : site().requests()) {
      if (r.path == "/search") {
        harvest_seq = r.seq;
      } else {
        got.push_back(fake_cookie_items(r.cookie) == FakeSite::cookies_of(harvest_seq));
        if (!got.back()) {
          EXPECT_EQ(r.cookie, "");
        }
      }
    }
    EXPECT_EQ(got, c.with_page_cookies);
    EXPECT_EQ(collected_count, static_cast<std::int32_t>(c.with_page_cookies.size()));
  }
}

}  // namespace
}  // namespace qm
