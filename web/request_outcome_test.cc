// What front ends learn of a request's end, and the process-wide proxy, for
// both kinds of request: the result-page GET and the timed fetch.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/servers.h"
#include "web/web.h"
#include "web/web_test_util.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Kind = RequestOutcome::Kind;
using testsupport::HttpServer;
using testsupport::RawServer;

// One request by either road, with a one-second time-out.
using Road = std::function<ByteString(const std::string& url, RequestOutcome*)>;

// The result-page road, with a one-second time-out.
ByteString by_plain_get(const std::string& url, RequestOutcome* outcome) {
  return inet_get_plain(Text(url), 1s, outcome);
}
ByteString by_fetch(const std::string& url, RequestOutcome* outcome) {
  // The fetch road; `outcome` is the last argument and the others are left empty or null.
  return web_fetch_page(Text(url), 0, {}, {}, {}, {}, 1, nullptr, {}, nullptr, {}, outcome);
}

class RequestOutcomeTest : public webtest::WebTest,
                           public ::testing::WithParamInterface<const char*> {
 protected:
  // Any parameter other than "plain_get" selects the fetch road.
  Road road() const { return std::string(GetParam()) == "plain_get" ? Road(by_plain_get) : Road(by_fetch); }
  // Restores the process-wide proxy setting and the environment before the base class tears down,
  // so that no proxy leaks into later tests.
  void TearDown() override {
    inet_set_proxy({});
    unsetenv("http_proxy");
    webtest::WebTest::TearDown();
  }
  HttpServer server_;
};

// The status reported is that of the final response: /chain?n=2 follows two redirects and reports
// 200.
TEST_P(RequestOutcomeTest, AnsweredCarriesTheFinalStatus) {
  const struct {
    std::string path;
    int status;
  } cases[] = {{"/hello", 200}, {"/status?code=403", 403}, {"/status?code=503", 503}, {"/chain?n=2", 200}};
  for (const auto& c : cases) {
    RequestOutcome outcome;
    road()(server_.url(c.path), &outcome);
    EXPECT_EQ(outcome.kind, Kind::kAnswered) << c.path << ": " << outcome.reason;
    EXPECT_EQ(outcome.status, c.status) << c.path;
  }
}

TEST_P(RequestOutcomeTest, AnAnswerThatGoesWrongIsIncomplete) {
  const struct {
    std::string path;
    int status;
  } cases[] = {{"/loop", 302}, {"/broken?bytes=1000", 200}};
  for (const auto& c : cases) {
    RequestOutcome outcome;
    road()(server_.url(c.path), &outcome);
    EXPECT_EQ(outcome.kind, Kind::kIncomplete) << c.path;
    EXPECT_EQ(outcome.status, c.status) << c.path;
    EXPECT_FALSE(outcome.reason.empty()) << c.path;
  }
}

TEST_P(RequestOutcomeTest, NoConnectionAndTimeOutSayWhy) {
  RequestOutcome refused;
  EXPECT_TRUE(road()(testsupport::loopback_url(testsupport::unused_loopback_port(), "/"), &refused).empty());
  EXPECT_EQ(refused.kind, Kind::kNoConnection);
  EXPECT_FALSE(refused.reason.empty());

  RequestOutcome bad;
  // An address with a space in it is reported as no connection, like a refused port.
  road()("http://127.0.0.1/a b", &bad);
  EXPECT_EQ(bad.kind, Kind::kNoConnection);

  // The silent server accepts but never answers, so the one-second limit gives kTimedOut with a
  // reason.
  RawServer silent(std::nullopt);
  RequestOutcome late;
  road()(silent.url("/"), &late);
  EXPECT_EQ(late.kind, Kind::kTimedOut);
  EXPECT_FALSE(late.reason.empty());
}

// What a front end needs to tell a busy site from an answer: whether the
// connection was lost before a whole response, and the wait the site asked for.
TEST_P(RequestOutcomeTest, TellsLostConnectionsAndRetryAfter) {
  // Formats a time as an HTTP date in UTC, for a Retry-After header.
  const auto http_date = [](std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(text);
  };
  const auto now = std::chrono::system_clock::now();
  // A 503 response whose Retry-After header carries the given text.
  const auto busy = [](const std::string& retry_after) {
    return testsupport::http_response("HTTP/1.1 503 Service Unavailable",
                                      {"Retry-After: " + retry_after}, "busy");
  };
  // With `reply` set, a RawServer serves it and `path` is requested there; with nullopt the
  // fixture's HttpServer serves `path`.
  const struct {
    const char* name;
    std::optional<std::string> reply;  // nullopt: the HttpServer's `path`
    std::string path;
    Kind kind;
    bool lost;
    std::chrono::seconds least_wait;
    std::chrono::seconds most_wait;
  } cases[] = {
      {"Retry-After in seconds", busy("7"), "/", Kind::kAnswered, false, 7s, 7s},
      {"Retry-After as a date", busy(http_date(now + 120s)), "/", Kind::kAnswered, false, 110s, 121s},
      {"Retry-After in the past", busy(http_date(now - 120s)), "/", Kind::kAnswered, false, 0s, 0s},
      {"no Retry-After", std::nullopt, "/status?code=503", Kind::kAnswered, false, 0s, 0s},
      {"closed without a byte", "", "/", Kind::kNoConnection, true, 0s, 0s},
      {"cut off mid-body", std::nullopt, "/broken?bytes=1000", Kind::kIncomplete, true, 0s, 0s},
      {"redirect loop", std::nullopt, "/loop", Kind::kIncomplete, false, 0s, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A RawServer exists only for the case that needs one and goes at the end of that iteration.
    std::optional<RawServer> raw;
    if (c.reply) raw.emplace(*c.reply);
    RequestOutcome outcome;
    road()(raw ? raw->url(c.path) : server_.url(c.path), &outcome);
    EXPECT_EQ(outcome.kind, c.kind) << outcome.reason;
    EXPECT_EQ(outcome.connection_lost, c.lost) << outcome.reason;
    EXPECT_GE(outcome.retry_after, c.least_wait);
    EXPECT_LE(outcome.retry_after, c.most_wait);
  }
  // A refused connection is no connection, but not a lost one, since none was ever made.
  RequestOutcome refused;
  road()(testsupport::loopback_url(testsupport::unused_loopback_port(), "/"), &refused);
  EXPECT_EQ(refused.kind, Kind::kNoConnection);
  EXPECT_FALSE(refused.connection_lost);
}

// The stall safety net never ends a transfer before the caller's time-out,
// also for fractions of a second: only the caller's deadline ends a request
// that nothing answers.
using StallNetTest = webtest::WebTest;
TEST_F(StallNetTest, NeverFiresBeforeTheDeadline) {
  RawServer silent(std::nullopt);
  // With the 100 ms margin, 1500 ms becomes a 2 s stall net and 2300 ms becomes 3 s, so only the
  // caller's deadline can end these waits.
  for (const auto timeout : {1500ms, 2300ms}) {
    RequestOutcome outcome;
    EXPECT_TRUE(inet_get_plain(Text(silent.url("/")), timeout, &outcome).empty());
    EXPECT_EQ(outcome.kind, Kind::kTimedOut);
    // The reason quotes the caller's own time-out, not the rounded limit.
    EXPECT_EQ(outcome.reason, "no answer within " + std::to_string(timeout.count()) + " ms");
  }
}

TEST_P(RequestOutcomeTest, ProxyIsDirectUnlessTheProcessSaysOtherwise) {
  RawServer proxy(testsupport::http_response("HTTP/1.1 200 OK", {}, "via proxy"));
  const std::string target = "http://unreachable.invalid/search?pn=0";
  // The environment names the proxy from the start, so the direct case proves it is ignored.
  setenv("http_proxy", proxy.url("").c_str(), 1);

  // Direct (the default): the environment is not read, the name does not
  // resolve, and the proxy sees nothing.
  RequestOutcome direct;
  // A name under .invalid never resolves, so a direct request gets no connection.
  EXPECT_TRUE(road()(target, &direct).empty());
  EXPECT_EQ(direct.kind, Kind::kNoConnection);

  inet_set_proxy({ProxySetting::Mode::kFromEnvironment, ""});
  EXPECT_EQ(road()(target, nullptr).bytes(), "via proxy");
  // Removed so that the kUrl case below can reach the proxy only through its own setting.
  unsetenv("http_proxy");

  inet_set_proxy({ProxySetting::Mode::kUrl, proxy.url("")});
  EXPECT_EQ(road()(target, nullptr).bytes(), "via proxy");

  // One connection per proxied request: two in all, both closed before their requests are read.
  ASSERT_TRUE(proxy.wait_for_closed(2, 5s));
  const std::vector<std::string> seen = proxy.received();
  ASSERT_EQ(seen.size(), 2u);
  for (const std::string& request : seen) {
    // A proxied request line carries the absolute target address; the prefix check accepts
    // HTTP/1.0 and HTTP/1.1 alike.
    EXPECT_EQ(testsupport::request_head_lines(request).at(0).rfind("GET " + target + " HTTP/1.", 0), 0u)
        << request;
  }
}

// Runs every TEST_P on both roads, each named after its parameter.
INSTANTIATE_TEST_SUITE_P(Roads, RequestOutcomeTest, ::testing::Values("plain_get", "fetch"),
                         [](const auto& param_info) { return std::string(param_info.param); });

// Only letters, digits and -._~ stay as they are; every other byte becomes %XX in upper-case hex,
// so the two GBK-encoded characters become four escaped bytes.
TEST(PercentEncodeTest, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(url_percent_encode(Text()), Text());
  EXPECT_EQ(url_percent_encode("aZ09-._~"), Text("aZ09-._~"));
  EXPECT_EQ(url_percent_encode("a b&c#d%e+f/"), Text("a%20b%26c%23d%25e%2Bf%2F"));
  EXPECT_EQ(url_percent_encode(gbk_from_utf8("电脑")), Text("%B5%E7%C4%D4"));
}

}  // namespace
}  // namespace qm
