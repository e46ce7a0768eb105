// Collection runs through the real window (offscreen) against a hostile
// site: the run ends, the window keeps handling events meanwhile, and the
// titles that could be read are listed.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <set>

#include "app/main_window.h"
#include "app/shell.h"
#include "app/testing/heartbeat.h"
#include "testsupport/run_support.h"

namespace qm {
namespace {

// The question time-out of the next run.
int g_question_timeout_seconds = 3;
std::chrono::milliseconds g_result_timeout{3500};

// The run behind the button, with time-outs of a few seconds.
void quick_run(RunWindow& window) {
  RunLimits limits;
  limits.question_timeout_seconds = g_question_timeout_seconds;
  limits.result_timeout = g_result_timeout;
  collection_run(window, limits);
}

struct Scenario {
  const char* name = "";
  std::map<int, FakeHostile> results{};
  std::map<std::string, FakeHostile> questions{};
  std::vector<std::string> extra_links{};
  int listed = 0;  // lines in the results box afterwards
  // Every response sets cookies of every scope as well, and these questions
  // answer only after their time-out.
  bool scoped_cookies = false;
  std::set<std::string> late_questions{};
  // Long enough for 64 MiB on a loaded machine; a time-out ends nothing early.
  // A wait that blocked the window would stall it for a whole time-out.
  int question_timeout_seconds = 3;
  std::chrono::milliseconds result_timeout{3500};
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Fifteen questions, ten on result page 0; the fifth has a title of 1 MiB.
std::vector<FakeQuestion> corpus() {
  auto out = testing::questions("电脑", 15, 7000);
  std::string title = "电脑";
  for (int i = 0; i < (1 << 19); ++i) title += "题";
  out[4].title = title;
  return out;
}

std::vector<Scenario> scenarios() {
  using H = FakeHostile;
  return {
      {.name = "question_endless_body", .questions = {{"7002", H::kEndlessBody}}, .listed = 15,
       .question_timeout_seconds = 5},
      {.name = "question_redirect_loop", .questions = {{"7003", H::kRedirectLoop}}, .listed = 14},
      {.name = "question_never_answers", .questions = {{"7007", H::kSilent}}, .listed = 14},
      {.name = "result_page_byte_a_second", .results = {{1, H::kDrip}}, .listed = 10},
      {.name = "question_10000_cookies", .questions = {{"7005", H::kManyCookies}}, .listed = 15},
      {.name = "result_page_64_KiB_headers", .results = {{0, H::kLongHeaders}}, .listed = 15},
      {.name = "question_cut_mid_body", .questions = {{"7009", H::kCutMidBody}}, .listed = 15},
      {.name = "question_bad_gbk_and_nul", .questions = {{"7001", H::kBadBytes}}, .listed = 15},
      {.name = "hostile_identifiers",
       .extra_links = {"70 01", "7001\r\nGET /injected HTTP/1.0", "70\"01", std::string(10000, '7')},
       .listed = 15},
      // The window's longest stall with a 64 MiB result page to harvest.
      {.name = "result_page_200_MiB_body", .results = {{0, H::kHugeBody}}, .listed = 15,
       .result_timeout = std::chrono::seconds(10)},
      {.name = "question_128_KiB_header_line", .questions = {{"7006", H::kHugeHeaderLine}},
       .listed = 14},
      {.name = "result_page_unclosed_link_on_a_5_MB_line", .results = {{0, H::kUnclosedLink}},
       .listed = 15},
      {.name = "cookies_of_every_scope_and_a_late_answer", .listed = 13, .scoped_cookies = true,
       .late_questions = {"7003", "7014"}, .question_timeout_seconds = 1},
  };
}

class HostileWindowTest : public testing::SiteTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  QTemporaryDir dir_;
  RecordingShell shell_;
  MainWindow window_{shell_, dir_.path(), &quick_run};
};

TEST_P(HostileWindowTest, RunEndsAndTheWindowKeepsHandlingEvents) {
  const Scenario& s = GetParam();
#if defined(__SANITIZE_THREAD__)
  // Moving 64 MiB takes the thread sanitizer a quarter of a minute and has
  // nothing of threads in it.
  const auto bulky = [](const auto& hostile) {
    return std::any_of(hostile.begin(), hostile.end(), [](const auto& h) {
      return h.second == FakeHostile::kEndlessBody || h.second == FakeHostile::kHugeBody;
    });
  };
  if (bulky(s.questions) || bulky(s.results)) GTEST_SKIP() << "64 MiB bodies are left to other builds";
#endif
  FakeBehaviour behaviour;
  behaviour.hostile_results = s.results;
  behaviour.hostile_questions = s.questions;
  behaviour.extra_links = s.extra_links;
  behaviour.scoped_cookies = s.scoped_cookies;
  for (const std::string& late : s.late_questions) behaviour.quirks[late] = FakeQuirk::kSlow;
  behaviour.slow_delay = std::chrono::milliseconds(s.question_timeout_seconds * 1000 + 300);
  g_question_timeout_seconds = s.question_timeout_seconds;
  g_result_timeout = s.result_timeout;
  const auto qs = corpus();
  serve(qs, behaviour);
  window_.show();
  window_.keyword_box().setText(QStringLiteral("电脑"));

  const testing::Heartbeat beat = testing::measure_heartbeat(
      &window_, [&] { QTest::mouseClick(&window_.collect_button(), Qt::LeftButton); });
  const qint64 longest = beat.longest_stall_ms;
  const int beats = beat.beats;
  const qint64 took = beat.elapsed_ms;

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("scenario %s: %.2f s, longest stall %lld ms, peak RSS %ld MiB\n", s.name,
              static_cast<double>(took) / 1000.0, static_cast<long long>(longest),
              usage.ru_maxrss / 1024);

  QString text = window_.results_box().toPlainText();
  text.remove(QLatin1Char('\r'));
  QStringList lines = text.split(QLatin1Char('\n'));
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  ASSERT_EQ(lines.size(), s.listed);
  EXPECT_EQ(lines[0].right(4), QString::fromStdString(qs[0].title).right(4));
  // The title of 1 MiB arrives whole: 524,290 characters.
  EXPECT_TRUE(lines.contains(QString::fromStdString(qs[4].title)));
  EXPECT_EQ(window_.results_frame().title(),
            QStringLiteral("采集到模糊的问题 (%1) 个").arg(s.listed));
  EXPECT_TRUE(window_.collect_button().isEnabled());
  EXPECT_EQ(window_.collect_button().text(), QStringLiteral("采集问题"));
  // Events were handled all along: no stall near a time-out's length. The
  // longest stalls are the layout of the 1 MiB title and the copies of a
  // 64 MiB page (0.4-0.8 s; up to 1.2 s under the address sanitizer).
  EXPECT_GT(beats, 0);
#if !defined(__SANITIZE_THREAD__)
  // Under the thread sanitizer the harvest of the 5.5 MB line alone takes
  // about 2.5 s on the user-interface thread: stalls are the other builds'.
  EXPECT_LT(longest, 2500) << "the window stalled for " << longest << " ms";
#endif
  for (const FakeRequest& r : site().requests()) {
    EXPECT_EQ(r.path.find_first_of(" \t\r\n"), std::string::npos) << r.path.substr(0, 100);
    EXPECT_TRUE(r.path == "/search" || r.path.starts_with("/question/")) << r.path.substr(0, 100);
  }
  if (s.scoped_cookies) testing::expect_cookie_pattern(site().requests());
}

// A character GBK lacks, a zero-width space among them, reaches the site
// as "?" in its place: it neither vanishes nor ends the keyword.
class KeywordBoundaryTest : public testing::SiteTest {
 protected:
  QTemporaryDir dir_;
  RecordingShell shell_;
  MainWindow window_{shell_, dir_.path(), &quick_run};
};

TEST_F(KeywordBoundaryTest, CharactersGbkLacksBecomeQuestionMarks) {
  serve(testing::questions("电脑", 2, 7100));
  window_.show();
  window_.keyword_box().setText(QStringLiteral("电\u200B脑\uFEFF\uD55C"));
  QTest::mouseClick(&window_.collect_button(), Qt::LeftButton);
  const auto requests = site().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].keyword, testing::G("电?脑??").str());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, HostileWindowTest, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace qm
