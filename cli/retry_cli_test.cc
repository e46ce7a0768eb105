// The collector against a busy site: transient faults asked again, what is
// never asked again, Retry-After and --max-wait, a dead site, Ctrl-C during
// a wait, the site's pace, and how it all shows on standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "cli/testing/collector.h"
#include "testsupport/servers.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::Collector;
using testing::questions;
using testing::title_lines;
using ::testing::HasSubstr;

std::string route_to_port(int port) {
  return std::string(kFakeSiteHost) + ":80:127.0.0.1:" + std::to_string(port);
}

// Every line of `lines` output, for two keywords in order.
std::string both(const std::vector<FakeQuestion>& a, const std::vector<FakeQuestion>& b) {
  return title_lines(a) + title_lines(b);
}

class RetryCliTest : public testing::SiteTest {
 protected:
  const std::vector<FakeQuestion> computers_ = questions("电脑", 15, 1000);
  const std::vector<FakeQuestion> phones_ = questions("手机", 12, 2000);

  void serve_both(FakeBehaviour b) { serve(testing::concat(computers_, phones_), std::move(b)); }
  int faulted() const {
    int n = 0;
    for (const FakeRequest& r : site_->requests()) n += !r.fault.empty();
    return n;
  }
};

// One request in six meets a fault of one kind: every title arrives and the
// batch ends well. Without retries the same faults lose titles.
class TransientFaultCliTest : public RetryCliTest, public ::testing::WithParamInterface<FakeFault> {};

TEST_P(TransientFaultCliTest, IsRecovered) {
  FakeBehaviour b;
  b.faults.rate = 0.17;
  b.faults.seed = 11;
  b.faults.kinds = {GetParam()};
  b.faults.retry_after = "1";
  b.faults.stall = 1500ms;
  serve(computers_, b);
  Collector run({"--timeout=1", "--retry-delay=0.05", "--retries=5", "--connect-to",
                 site().route(), "电脑"});
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(run.out(), title_lines(computers_));
  EXPECT_GT(faulted(), 0);

  serve(computers_, b);
  Collector without({"--timeout=1", "--retries=0", "--connect-to", site().route(), "电脑"});
  EXPECT_EQ(without.wait(), 4);
  EXPECT_LT(testing::split_lines(without.out()).size(), computers_.size());
}

INSTANTIATE_TEST_SUITE_P(Kinds, TransientFaultCliTest,
                         ::testing::Values(FakeFault::kUnavailable, FakeFault::kTooMany,
                                           FakeFault::kReset, FakeFault::kClosed, FakeFault::kStall),
                         [](const auto& param_info) {
                           switch (param_info.param) {
                             case FakeFault::kUnavailable: return "status_503_with_Retry_After";
                             case FakeFault::kTooMany: return "status_429_with_Retry_After";
                             case FakeFault::kReset: return "connection_reset";
                             case FakeFault::kClosed: return "connection_closed";
                             case FakeFault::kStall: return "time_out";
                           }
                           return "";
                         });

// A 404 is an answer: asked once. A request that always meets a fault is
// asked once and --retries times more, then fails the batch.
TEST_F(RetryCliTest, AnswersAreNotAskedAgainAndLastingFaultsFail) {
  FakeBehaviour b;
  b.extra_links = {"999"};
  b.faults.retry_after = "";
  b.faults.targeted["/question/1003.html"] = {FakeFault::kUnavailable, -1};
  serve(computers_, b);
  Collector run({"--retries=2", "--retry-delay=0.01", "--max-pages=1", "-v", "--connect-to",
                 site().route(), "电脑"});
  EXPECT_EQ(run.wait(), 4);
  int busy = 0;
  int missing = 0;
  for (const FakeRequest& r : site().requests()) {
    busy += r.path == "/question/1003.html";
    missing += r.path == "/question/999.html";
  }
  EXPECT_EQ(busy, 3);
  EXPECT_EQ(missing, 1);
  std::vector<FakeQuestion> listed(computers_.begin(), computers_.begin() + 10);
  listed.erase(listed.begin() + 3);
  EXPECT_EQ(run.out(), title_lines(listed));

  // -v shows each retry with its reason and wait, then the failure; the
  // summary counts both.
  const std::string err = run.err();
  const std::string address = "http://wenda.pelquor.com/question/1003.html";
  EXPECT_TRUE(std::regex_search(
      err, std::regex("电脑: " + address + ": status 503; asking again in [0-9.]+ s\n")))
      << err;
  EXPECT_THAT(err, HasSubstr("电脑: " + address + ": status 503\n"));
  EXPECT_THAT(err, HasSubstr("2 of 13 requests failed (1 asked again)"));
}

// Retry-After is waited out, as the site's log shows; one beyond --max-wait
// fails the request at once, and -v says why in the user's language, also
// when a side-by-side job met it.
TEST_F(RetryCliTest, RetryAfterIsHonouredUpToMaxWait) {
  FakeBehaviour b;
  b.faults.retry_after = "2";
  b.faults.targeted["/question/1001.html"] = {FakeFault::kTooMany, 1};
  serve(computers_, b);
  Collector run({"--retry-delay=0.01", "--max-pages=1", "--connect-to", site().route(), "电脑"});
  EXPECT_EQ(run.wait(), 0) << run.err();
  std::vector<FakeRequest> asked;
  for (const FakeRequest& r : site().requests())
    if (r.path == "/question/1001.html") asked.push_back(r);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_GE(asked[1].arrived - asked[0].arrived, 2s);

  b.faults.retry_after = "3600";
  const struct {
    const char* jobs;
    const char* locale;
    const char* says;
  } cases[] = {
      {"1", "C", "电脑: http://wenda.pelquor.com/question/1001.html: status 429 (asked to wait 3600 s, "
                 "more than the longest wait of 60 s)\n"},
      {"2", "C", "电脑: http://wenda.pelquor.com/question/1001.html: status 429 (asked to wait 3600 s, "
                 "more than the longest wait of 60 s)\n"},
      {"1", "zh_CN.UTF-8", "电脑：http://wenda.pelquor.com/question/1001.html：状态 429（要求等待 3600 "
                           "秒，超过最长等待时间 60 秒）\n"},
      {"2", "zh_CN.UTF-8", "电脑：http://wenda.pelquor.com/question/1001.html：状态 429（要求等待 3600 "
                           "秒，超过最长等待时间 60 秒）\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("-j ") + c.jobs + ", LC_ALL=" + c.locale);
    serve_both(b);
    Collector::Setup setup;
    setup.env = {{"LC_ALL", c.locale}};
    Collector beyond({"-j", c.jobs, "--max-wait=60", "--max-pages=1", "-v", "--connect-to",
                      site().route(), "电脑", "手机"},
                     setup);
    EXPECT_EQ(beyond.wait(), 4);
    int sent = 0;
    for (const FakeRequest& r : site().requests()) sent += r.path == "/question/1001.html";
    EXPECT_EQ(sent, 1);
    EXPECT_THAT(beyond.err(), HasSubstr(c.says));
  }
}

// A site that never answers, or refuses every connection, ends a list of 50
// keywords after the first request's attempts, with status 3.
TEST_F(RetryCliTest, ADeadSiteEndsTheBatchAfterItsFirstRequest) {
  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back("关键词" + std::to_string(i));
  testsupport::RawServer silent(std::nullopt);
  const struct {
    const char* name;
    std::string route;
    const char* jobs;
    long long requests;  // connections the dead site saw: the first request's attempts
  } cases[] = {
      {"refused", route_to_port(testsupport::unused_loopback_port()), "1", -1},
      {"refused, side by side", route_to_port(testsupport::unused_loopback_port()), "3", -1},
      {"never answers", route_to_port(silent.port()), "1", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--timeout=1", "--retries=2", "--retry-delay=0.01", "-j",
                                     c.jobs, "--connect-to", c.route};
    args.insert(args.end(), fifty.begin(), fifty.end());
    Collector run(args);
    EXPECT_EQ(run.wait(), 3);
    EXPECT_THAT(run.err(), HasSubstr("the site could not be reached"));
    // Each side-by-side job sends one request at most before the batch ends.
    const auto summary = run.err();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(summary, m, std::regex("([0-9]+) of ([0-9]+) requests? failed")));
    EXPECT_LE(std::stoi(m[2]), std::stoi(c.jobs));
    if (c.requests > 0) {
      EXPECT_EQ(static_cast<long long>(silent.received().size()), c.requests);
    }
  }
}

// Ctrl-C during a wait ends the batch at once, with what was collected.
TEST_F(RetryCliTest, CtrlCDuringAWaitEndsAtOnce) {
  FakeBehaviour b;
  b.faults.retry_after = "120";
  b.faults.targeted["/question/1002.html"] = {FakeFault::kUnavailable, -1};
  serve(computers_, b);
  testing::ScratchDir dir;
  const auto file = dir / "titles.txt";
  Collector run({"-o", file.string(), "--connect-to", site().route(), "电脑"});
  ASSERT_TRUE(testing::wait_for_request(site(), "/question/1002.html"));
  std::this_thread::sleep_for(200ms);  // into the wait
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 130);
  EXPECT_EQ(testing::read_file(file), title_lines({computers_[0], computers_[1]}));
  EXPECT_THAT(run.err(), HasSubstr("interrupted"));
  int sent = 0;
  for (const FakeRequest& r : site().requests()) sent += r.path == "/question/1002.html";
  EXPECT_EQ(sent, 1);
}

// Retries keep the single run's cookie pattern: each attempt is followed by
// the run's clearing, so the site sees what a run without faults sends.
TEST_F(RetryCliTest, CookiePatternIsTheSingleRunsWithRetries) {
  FakeBehaviour b;
  b.scoped_cookies = true;
  b.faults.rate = 0.15;
  b.faults.seed = 5;
  b.faults.retry_after = "";
  b.faults.kinds = {FakeFault::kUnavailable, FakeFault::kTooMany};
  serve(computers_, b);
  Collector run({"--retries=8", "--retry-delay=0.01", "--connect-to", site().route(), "电脑"});
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(run.out(), title_lines(computers_));
  EXPECT_GT(faulted(), 0);
  testing::expect_cookie_pattern(site().requests());
}

// Side by side, each keyword's process reports its retries and failures,
// time-outs included, as a batch in one process does.
TEST_F(RetryCliTest, SideBySideJobsReportWhatOneProcessReports) {
  FakeBehaviour b;
  b.faults.retry_after = "";
  b.faults.stall = 2500ms;
  b.faults.targeted["/question/1001.html"] = {FakeFault::kUnavailable, 1};
  b.faults.targeted["/question/2001.html"] = {FakeFault::kStall, -1};
  std::string summaries[2];
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    serve_both(b);
    Collector run({"-j", jobs, "--timeout=1", "--retries=1", "--retry-delay=0.01", "-v",
                   "--connect-to", site().route(), "电脑", "手机"});
    EXPECT_EQ(run.wait(), 4);
    const std::string err = run.err();
    EXPECT_THAT(err, HasSubstr("电脑: http://wenda.pelquor.com/question/1001.html: status 503; asking again"));
    EXPECT_THAT(err, HasSubstr("手机: http://wenda.pelquor.com/question/2001.html: timed out"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, std::regex("[0-9]+ of [0-9]+ requests failed \\([0-9]+ asked again\\)")));
    summaries[jobs[0] - '1'] = m[0];
  }
  EXPECT_EQ(summaries[0], "1 of 35 requests failed (2 asked again)");
  EXPECT_EQ(summaries[1], summaries[0]);
}

// A site that answers so many requests a second and refuses the rest: side
// by side, the jobs slow down to its pace and lose nothing.
TEST_F(RetryCliTest, JobsSlowDownToTheSitesPace) {
  FakeBehaviour b;
  b.faults.per_second = 15;
  serve_both(b);
  Collector run({"-j", "2", "--connect-to", site().route(), "电脑", "手机", "电脑", "手机"});
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(run.out(), both(computers_, phones_) + both(computers_, phones_));
  int refused = 0;
  for (const FakeRequest& r : site().requests()) refused += r.fault == "limit";
  EXPECT_LT(refused, static_cast<int>(site().requests().size()) / 5);
}

}  // namespace
}  // namespace qm
