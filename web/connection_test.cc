// Kept-alive connections: question requests and result-page GETs share one
// connection, a connection the server closed costs one new connection and
// no request twice, and a connection that a late exchange used is never
// used again.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/servers.h"
#include "web/web.h"
#include "web/web_test_util.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Each request as the server saw it: its path and the client's port, which
// tells the connection it came on.
struct Seen {
  std::string path;
  int port = 0;
};

class ConnectionTest : public webtest::WebTest {
 protected:
  ConnectionTest()
      : server_([this](httplib::Server& s) {
          s.set_keep_alive_max_count(1000);
          s.set_keep_alive_timeout(1);  // an idle connection is closed after a second
          s.Get("/page", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("page", "text/plain");
          });
          s.Get("/late", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            server_.nap(1500ms);
            res.set_content("late", "text/plain");
          });
        }) {}

  void record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({req.path, req.remote_port});
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::set<int> ports(const std::string& path) {
    std::set<int> out;
    for (const Seen& s : seen()) {
      if (s.path == path) out.insert(s.port);
    }
    return out;
  }
  ByteString fetch(const std::string& path, int timeout_seconds = 5) {
    return web_fetch_page(Text(server_.url(path)), 0, {}, {}, {}, {}, timeout_seconds);
  }
  ByteString get(const std::string& path) { return inet_get_plain(Text(server_.url(path)), 5s); }

  std::mutex mutex_;
  std::vector<Seen> seen_;
  testsupport::HttpServer server_;
};

TEST_F(ConnectionTest, BothKindsOfRequestKeepOneConnection) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(get("/page").bytes(), "page");
    ASSERT_EQ(fetch("/page").bytes(), "page");
  }
  EXPECT_EQ(seen().size(), 10u);
  EXPECT_EQ(ports("/page").size(), 1u);
}

TEST_F(ConnectionTest, AConnectionTheServerClosedCostsOneNewConnection) {
  ASSERT_EQ(fetch("/page").bytes(), "page");
  std::this_thread::sleep_for(1500ms);  // the server closes the idle connection
  ASSERT_EQ(get("/page").bytes(), "page");
  ASSERT_EQ(fetch("/page").bytes(), "page");
  EXPECT_EQ(seen().size(), 3u);         // no request twice
  EXPECT_EQ(ports("/page").size(), 2u);  // one new connection
}

TEST_F(ConnectionTest, ALateExchangesConnectionIsNeverUsedAgain) {
  ASSERT_EQ(fetch("/page").bytes(), "page");
  EXPECT_EQ(fetch("/late", 1).as_text(), web_timeout_message());
  ASSERT_EQ(fetch("/page").bytes(), "page");
  // After the late answer has come, the requests still go elsewhere.
  std::this_thread::sleep_for(1000ms);
  ASSERT_EQ(fetch("/page").bytes(), "page");
  ASSERT_EQ(get("/page").bytes(), "page");
  const std::set<int> late = ports("/late");
  ASSERT_EQ(late.size(), 1u);
  int after_late = 0;
  bool past_late = false;
  for (const Seen& s : seen()) {
    if (s.path == "/late") past_late = true;
    if (past_late && s.path == "/page") {
      EXPECT_NE(s.port, *late.begin());
      ++after_late;
    }
  }
  EXPECT_EQ(after_late, 3);
}

}  // namespace
}  // namespace qm
