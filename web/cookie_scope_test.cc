// The site's cookies against the real store and real loopback servers:
// clearing a site leaves nothing that a later request to its host could
// carry, whatever scope the site gave a cookie; a response's cookies are
// stored once; an exchange given up at its time-out stores none, while the
// redirect hops of one still awaited count.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/servers.h"
#include "web/cookie_store_internal.h"
#include "web/transfer.h"
#include "web/client_internal.h"
#include "web/web.h"
#include "web/web_test_util.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpServer;

constexpr const char* kHost = "wenda.pelquor.com";
constexpr const char* kDeletion = "delete; expires=Fri, 1-Jan-1999 1:1:1 GMT; path=/";

// Addresses of the site's host that requests could go to.
const std::vector<std::string>& host_addresses() {
  static const std::vector<std::string> addresses = {
      "http://wenda.pelquor.com/",
      "http://wenda.pelquor.com/search?pn=0",
      "http://wenda.pelquor.com/question/1.html",
      "http://wenda.pelquor.com/question/deep/er/2.html",
      "https://wenda.pelquor.com/question/1.html",
      "http://wenda.pelquor.com:8080/x",
  };
  return addresses;
}

// "R url" for a read, "W name data" for a write.
class StoreLog {
 public:
  StoreLog() {
    inet::observe_cookie_store([this](const inet::CookieStoreCall& call) {
      log_.push_back(call.write ? "W " + call.name.str() + " " + call.data.str() : "R " + call.url.str());
    });
  }
  ~StoreLog() { inet::observe_cookie_store({}); }
  StoreLog(const StoreLog&) = delete;
  StoreLog& operator=(const StoreLog&) = delete;
  const std::vector<std::string>& log() const { return log_; }

 private:
  std::vector<std::string> log_;
};

class CookieScopeTest : public webtest::WebTest {};

TEST_F(CookieScopeTest, ClearingLeavesNothingARequestToTheHostCouldCarry) {
  struct Set {
    const char* url;
    const char* name;
    const char* data;
  };
  const Set site_cookies[] = {
      {"http://wenda.pelquor.com/", "host", "1; path=/"},
      {"http://wenda.pelquor.com/", "root", "2; path=/; domain=.pelquor.com"},
      {"http://wenda.pelquor.com/", "self", "3; domain=wenda.pelquor.com"},
      {"http://wenda.pelquor.com/", "dotself", "4; path=/; domain=.wenda.pelquor.com"},
      {"http://wenda.pelquor.com/question/1.html", "deflt", "5"},  // path /question
      {"http://wenda.pelquor.com/question/1.html", "deeper", "6; path=/question/"},
      {"http://wenda.pelquor.com/question/deep/er/2.html", "deepest", "7"},
      {"https://wenda.pelquor.com/", "safe", "8; path=/; secure"},
      {"http://wenda.pelquor.com/question/1.html", "host", "9; path=/question"},  // a name twice
      {"http://x.wenda.pelquor.com/", "below", "10; domain=wenda.pelquor.com"},
  };
  for (const Set& s : site_cookies) ASSERT_TRUE(inet_set_cookie(s.url, s.name, s.data)) << s.name;
  // Cookies no request to the host would carry stay.
  ASSERT_TRUE(inet_set_cookie("http://other.pelquor.com/", "other", "o; path=/"));
  ASSERT_TRUE(inet_set_cookie("http://x.wenda.pelquor.com/", "sub", "s; path=/"));
  ASSERT_TRUE(inet_set_cookie("http://elsewhere.example/", "far", "f; path=/"));

  std::vector<std::string> log;
  {
    StoreLog store;
    EXPECT_TRUE(cookie_clear_site(kHost));
    log = store.log();
  }
  for (const std::string& address : host_addresses()) {
    EXPECT_EQ(inet_get_cookie(Text(address)), Text()) << address;
  }
  EXPECT_EQ(inet_get_cookie("http://other.pelquor.com/"), Text("other=o"));
  EXPECT_EQ(inet_get_cookie("http://x.wenda.pelquor.com/"), Text("sub=s"));
  EXPECT_EQ(inet_get_cookie("http://elsewhere.example/"), Text("far=f"));

  // What the clearing shows: a read for the host, the two deletion writes
  // for each cookie listed there, first to last, and a last read.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front(), "R http://wenda.pelquor.com");
  EXPECT_EQ(log.back(), "R http://wenda.pelquor.com");
  ASSERT_EQ(log.size() % 3, 1u);
  std::vector<std::string> deleted;
  for (std::size_t i = 0; i + 1 < log.size(); i += 3) {
    EXPECT_EQ(log[i], "R http://wenda.pelquor.com");
    const std::string name = log[i + 1].substr(2, log[i + 1].find(' ', 2) - 2);
    EXPECT_EQ(log[i + 1], "W " + name + " " + kDeletion);
    EXPECT_EQ(log[i + 2], "W " + name + " " + kDeletion + "; domain=.pelquor.com");
    deleted.push_back(name);
  }
  // Every name a request for the host's root carried, each once.
  EXPECT_EQ(deleted, (std::vector<std::string>{"host", "root", "self", "dotself", "below"}));
}

TEST_F(CookieScopeTest, ClearingEndsWhenTheFirstCookieCannotBeNamed) {
  // A name holding "=" (which no write makes) reads as a shorter name, which
  // the deletion writes do not reach: the next pass finds the same name and
  // ends the clearing; the cookie goes all the same.
  ASSERT_TRUE(inet::store_line("wenda.pelquor.com\tFALSE\t/\tFALSE\t0\ta=b\t1"));
  ASSERT_TRUE(inet_set_cookie("http://wenda.pelquor.com", "z", "2; path=/"));
  ASSERT_EQ(inet_get_cookie("http://wenda.pelquor.com"), Text("a=b=1; z=2"));
  {
    StoreLog store;
    EXPECT_TRUE(cookie_clear_site(kHost));
    EXPECT_EQ(store.log().size(), 4u);  // read, two writes for "a", read: "a" again ends it
  }
  for (const std::string& address : host_addresses()) {
    EXPECT_EQ(inet_get_cookie(Text(address)), Text()) << address;
  }
}

// Routes of a site that sets one cookie a response, some on redirect hops.
class CookieSite {
 public:
  CookieSite()
      : server_([this](httplib::Server& s) {
          // A question page setting a cookie without a path: by the
          // cookie rules its path would be /question.
          s.Get("/question/1.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "T=1");
            res.set_content("question", "text/plain");
          });
          s.Get("/hop", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "H=1; path=/");
            res.set_redirect(server_.url("/question/1.html"));
          });
          s.Get("/late", [this](const httplib::Request&, httplib::Response& res) {
            server_.nap(1080ms);
            res.set_header("Set-Cookie", "L=1; path=/");
            res.set_content("late", "text/plain");
            answered_late_ = true;
          });
          s.Get("/late-hop", [this](const httplib::Request&, httplib::Response& res) {
            server_.nap(1080ms);
            res.set_header("Set-Cookie", "LH=1; path=/");
            res.set_redirect(server_.url("/question/1.html"));
            answered_late_ = true;
          });
        }) {}
  std::string url(const std::string& path) const { return server_.url(path); }
  // The late routes' answers have gone out and had time to be read.
  void wait_for_late_answer() const {
    for (int i = 0; i < 300 && !answered_late_; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
  }

 private:
  std::atomic<bool> answered_late_{false};  // before the server, whose routes write it
  HttpServer server_;
};

ByteString fetch(const std::string& url, int timeout_seconds = 5) {
  return web_fetch_page(Text(url), 0, {}, {}, {}, {}, timeout_seconds);
}

TEST_F(CookieScopeTest, AResponsesCookiesAreStoredOnce) {
  CookieSite site;
  ASSERT_EQ(fetch(site.url("/question/1.html")).bytes(), "question");
  EXPECT_EQ(inet_get_cookie(Text(site.url("/question/1.html"))), Text("T=1"));
  EXPECT_EQ(inet_get_cookie(Text(site.url("/"))), Text("T=1"));

  inet_clear_all_cookies();
  ASSERT_EQ(inet_get_plain(Text(site.url("/question/1.html"))).bytes(), "question");
  EXPECT_EQ(inet_get_cookie(Text(site.url("/question/1.html"))), Text("T=1"));
}

TEST_F(CookieScopeTest, RedirectHopsOfAnAnsweredExchangeStoreTheirCookies) {
  CookieSite site;
  ASSERT_EQ(fetch(site.url("/hop")).bytes(), "question");
  EXPECT_EQ(inet_get_cookie(Text(site.url("/question/1.html"))), Text("H=1; T=1"));
  inet_clear_all_cookies();
  // The result-page GET stores the last response's cookie from its own
  // address too, so it has the longer path and comes first.
  ASSERT_EQ(inet_get_plain(Text(site.url("/hop"))).bytes(), "question");
  EXPECT_EQ(inet_get_cookie(Text(site.url("/question/1.html"))), Text("T=1; H=1"));
}

TEST_F(CookieScopeTest, AnAnswerAfterTheTimeOutStoresNoCookie) {
  const struct {
    const char* what;
    const char* path;
    bool plain_get;
  } cases[] = {
      {"timed fetch", "/late", false},
      {"timed fetch, redirect hop", "/late-hop", false},
      {"result-page GET", "/late", true},
      {"result-page GET, redirect hop", "/late-hop", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    inet_clear_all_cookies();
    CookieSite site;
    if (c.plain_get) {
      EXPECT_TRUE(inet_get_plain(Text(site.url(c.path)), 1s).empty());
    } else {
      EXPECT_EQ(fetch(site.url(c.path), 1).as_text(), web_timeout_message());
    }
    site.wait_for_late_answer();
    EXPECT_EQ(inet_get_cookie(Text(site.url("/question/1.html"))), Text());
  }
}

}  // namespace
}  // namespace qm
