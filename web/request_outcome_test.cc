// What front ends learn of a request's end, and the process-wide proxy, for
// both kinds of request: the result-page GET and the timed fetch.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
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

ByteString by_plain_get(const std::string& url, RequestOutcome* outcome) {
  return inet_get_plain(Text(url), 1s, outcome);
}
ByteString by_fetch(const std::string& url, RequestOutcome* outcome) {
  return web_fetch_page(Text(url), 0, {}, {}, {}, {}, 1, nullptr, {}, nullptr, {}, outcome);
}

class RequestOutcomeTest : public webtest::WebTest,
                           public ::testing::WithParamInterface<const char*> {
 protected:
  Road road() const { return std::string(GetParam()) == "plain_get" ? Road(by_plain_get) : Road(by_fetch); }
  void TearDown() override {
    inet_set_proxy({});
    unsetenv("http_proxy");
    webtest::WebTest::TearDown();
  }
  HttpServer server_;
};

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
  road()("http://127.0.0.1/a b", &bad);
  EXPECT_EQ(bad.kind, Kind::kNoConnection);

  RawServer silent(std::nullopt);
  RequestOutcome late;
  road()(silent.url("/"), &late);
  EXPECT_EQ(late.kind, Kind::kTimedOut);
  EXPECT_FALSE(late.reason.empty());
}

TEST_P(RequestOutcomeTest, ProxyIsDirectUnlessTheProcessSaysOtherwise) {
  RawServer proxy(testsupport::http_response("HTTP/1.1 200 OK", {}, "via proxy"));
  const std::string target = "http://unreachable.invalid/search?pn=0";
  setenv("http_proxy", proxy.url("").c_str(), 1);

  // Direct (the default): the environment is not read, the name does not
  // resolve, and the proxy sees nothing.
  RequestOutcome direct;
  EXPECT_TRUE(road()(target, &direct).empty());
  EXPECT_EQ(direct.kind, Kind::kNoConnection);

  inet_set_proxy({ProxySetting::Mode::kFromEnvironment, ""});
  EXPECT_EQ(road()(target, nullptr).bytes(), "via proxy");
  unsetenv("http_proxy");

  inet_set_proxy({ProxySetting::Mode::kUrl, proxy.url("")});
  EXPECT_EQ(road()(target, nullptr).bytes(), "via proxy");

  ASSERT_TRUE(proxy.wait_for_closed(2, 5s));
  const std::vector<std::string> seen = proxy.received();
  ASSERT_EQ(seen.size(), 2u);
  for (const std::string& request : seen) {
    EXPECT_EQ(testsupport::request_head_lines(request).at(0).rfind("GET " + target + " HTTP/1.", 0), 0u)
        << request;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, RequestOutcomeTest, ::testing::Values("plain_get", "fetch"),
                         [](const auto& param_info) { return std::string(param_info.param); });

TEST(PercentEncodeTest, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(url_percent_encode(Text()), Text());
  EXPECT_EQ(url_percent_encode("aZ09-._~"), Text("aZ09-._~"));
  EXPECT_EQ(url_percent_encode("a b&c#d%e+f/"), Text("a%20b%26c%23d%25e%2Bf%2F"));
  EXPECT_EQ(url_percent_encode(gbk_from_utf8("电脑")), Text("%B5%E7%C4%D4"));
}

}  // namespace
}  // namespace qm
