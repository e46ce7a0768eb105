/*
 * Tests the cookie store through its public calls and the rules behind it. A fixture empties the
 * process-wide store before and after each test. A table of cases writes with inet_set_cookie and
 * compares each return and each later inet_get_cookie string to what the case expects. Other tests
 * cover expiry dates against libcurl's own date parser, deletion, clearing, long Cookie strings,
 * the per-domain bound, transfers that leave the store alone, and concurrent use from several
 * threads.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/servers.h"
#include "web/cookie_rules.h"
#include "web/cookie_store_internal.h"
#include "web/transfer.h"
#include "web/client_internal.h"
#include "web/web.h"

namespace qm {
namespace {

// Every cookie the store holds, as engine lines.
std::vector<std::string> store_entries() { return inet::live_cookie_lines(); }

// The store lives for the whole process and is shared by every test, so clearing it on both sides
// keeps one test's cookies out of another's reads.
class CookieStore : public ::testing::Test {
 protected:
  void SetUp() override { inet_clear_all_cookies(); }
  void TearDown() override { inet_clear_all_cookies(); }
};

// `taken` is what inet_set_cookie must return: false where the store has to refuse the write.
struct Write {
  const char* url;
  const char* name;
  const char* data;
  bool taken;
};
// `cookies` is the exact string expected from inet_get_cookie; "" means nothing is carried.
struct Read {
  const char* url;
  const char* cookies;
};
// The writes run in order on an emptied store, and then the reads run.
struct StoreCase {
  const char* what;
  std::vector<Write> writes;
  std::vector<Read> reads;
};

// Future and past dates for expiry attributes.
constexpr const char* kFuture = "Fri, 1-Jan-2100 1:1:1 GMT";
// A date already passed turns a write into a deletion of the cookie it names.
constexpr const char* kPast = "Fri, 1-Jan-1999 1:1:1 GMT";

// Appends a date to attribute text that ends with "expires=".
Text with(const std::string& head, const char* date) { return Text(head + date); }

// An expiry reads as libcurl's date parser reads it, whatever its form: a
// date passed deletes, one it cannot read leaves a cookie of the session.
TEST(CookieRules, ExpiriesReadAsLibcurlReadsThem) {
  // One target serves every date, since only the expiry attribute varies.
  const std::optional<inet::Target> target = inet::parse_target("http://x.y.z/");
  const char* dates[] = {"Fri, 1-Jan-1999 1:1:1 GMT",     "Wed, 8-May-2013 9:5:7 GMT",
                         "Wed, 08-May-2013 09:05:07 GMT", "Thu, 1-Jan-1960 0:0:0 GMT",
                         "Fri, 31-Dec-9999 23:59:59 GMT", "Mon, 1-Jan-2100 1:1:1 GMT",
                         "Sat, 1-Jan-100 0:0:0 GMT",      "Fri, 31-Feb-2013 1:1:1 GMT",
                         "Wed, 8-May-2013 25:5:7 GMT",    "Sun, 06 Nov 1994 08:49:37 GMT",
                         "Thursday, 01-Jan-2015 00:00:00 GMT", "Fri, 1-Jan-1999 1:1:1 UTC",
                         "garbage",                       ""};
  // A fixed "now" keeps the expected results independent of the clock the test runs under.
  constexpr long long kNow = 1'000'000'000;
  for (const char* date : dates) {
    const long long by_libcurl = curl_getdate(date, nullptr);
    // Maps libcurl's reading onto the store's: -1 (unreadable) becomes 0, a session cookie; a time
    // at or before kNow becomes -1, delete now; a later time stays as it is.
    const long long expected = by_libcurl == -1 ? 0 : (by_libcurl <= kNow ? -1 : by_libcurl);
    const std::optional<inet::CookieWrite> write =
        inet::parse_cookie_write(target, "n", Text(std::string("v; expires=") + date), kNow);
    // No date, not even an empty or unreadable one, may make the store refuse the write.
    ASSERT_TRUE(write.has_value()) << date;
    EXPECT_EQ(write->expires, expected) << date;
  }
}

TEST_F(CookieStore, MatchesCookiesToAddresses) {
  const std::string future_a = "v; path=/; expires=" + std::string(kFuture);
  const std::string past_a = "x; path=/; expires=" + std::string(kPast);
  const std::string mixed =
      "v; Domain=.y.z; HttpOnly; EXPIRES=" + std::string(kFuture) + "; SameSite=Lax; Path=/";
  const std::string other_path = "x; path=/other; expires=" + std::string(kPast);
  const std::vector<StoreCase> cases = {
      {"host cookie: that host alone",
       {{"http://x.y.z", "a", "v; path=/", true}},
       {{"http://x.y.z", "a=v"}, {"http://x.y.z/any/page?q=1", "a=v"},
        {"http://w.x.y.z", ""}, {"http://y.z", ""}, {"http://x.y.zz", ""}}},
      {"domain cookie: the domain and every host below it",
       {{"http://x.y.z", "a", "v; path=/; domain=.y.z", true}},
       {{"http://x.y.z", "a=v"}, {"http://w.y.z", "a=v"}, {"http://y.z", "a=v"},
        {"http://xy.z", ""}, {"http://y.zz", ""}}},
      {"domain without its dot",
       {{"http://x.y.z", "a", "v; domain=y.z", true}},
       {{"http://w.y.z", "a=v"}}},
      {"domain the host does not lie in is refused",
       {{"http://x.y.z", "a", "v; domain=.other.z", false},
        {"http://xy.z", "b", "v; domain=y.z", false},
        {"http://x.y.z", "c", "v; domain=z", false}},
       {{"http://x.y.z", ""}, {"http://other.z", ""}, {"http://y.z", ""}}},
      {"host without a dot is its own domain",
       {{"http://intranet/", "a", "v; path=/; domain=.intranet", true}},
       {{"http://intranet", "a=v"}}},
      {"IP hosts take no domain cookies",
       {{"http://127.0.0.1", "a", "v; domain=.0.1", false},
        {"http://127.0.0.1", "b", "v; path=/; domain=127.0.0.1", true}},
       {{"http://127.0.0.1", "b=v"}, {"http://10.0.0.1", ""}}},
      {"upper-case addresses",
       {{"HTTP://X.Y.Z:8080/", "a", "v; path=/; domain=.Y.Z", true}},
       {{"http://x.y.z", "a=v"}, {"http://W.Y.Z/", "a=v"}}},
      {"paths: prefix at a slash",
       {{"http://x.y.z", "a", "v; path=/a", true}},
       {{"http://x.y.z/a", "a=v"}, {"http://x.y.z/a/b", "a=v"}, {"http://x.y.z/ab", ""},
        {"http://x.y.z/", ""}}},
      {"no path: the directory of the address",
       {{"http://x.y.z/dir/page.html", "a", "v", true}},
       {{"http://x.y.z/dir/other", "a=v"}, {"http://x.y.z/", ""}}},
      {"longer paths first, otherwise in order of writing",
       {{"http://x.y.z", "p", "1; path=/", true},
        {"http://x.y.z", "q", "2; path=/", true},
        {"http://x.y.z", "deep", "3; path=/a/b", true},
        {"http://x.y.z", "r", "4; path=/a", true}},
       {{"http://x.y.z", "p=1; q=2"}, {"http://x.y.z/a/b/c", "deep=3; r=4; p=1; q=2"}}},
      {"a new value keeps its place",
       {{"http://x.y.z", "p", "1; path=/", true},
        {"http://x.y.z", "q", "2; path=/", true},
        {"http://x.y.z", "p", "9; path=/", true}},
       {{"http://x.y.z", "p=9; q=2"}}},
      {"host and domain cookie of one name are two cookies",
       {{"http://x.y.z", "a", "1; path=/", true},
        {"http://x.y.z", "a", "2; path=/; domain=.y.z", true}},
       {{"http://x.y.z", "a=1; a=2"}, {"http://w.y.z", "a=2"}}},
      {"expiry ahead keeps, attributes in any order and case",
       {{"http://x.y.z", "a", future_a.c_str(), true},
        {"http://x.y.z", "b", mixed.c_str(), true}},
       {{"http://x.y.z", "a=v; b=v"}, {"http://w.y.z", "b=v"}}},
      {"a past expiry deletes that cookie only",
       {{"http://x.y.z", "a", "1; path=/", true},
        {"http://x.y.z", "a", "2; path=/; domain=.y.z", true},
        {"http://x.y.z", "b", "3; path=/", true},
        {"http://x.y.z", "a", past_a.c_str(), true}},
       {{"http://x.y.z", "a=2; b=3"}}},
      {"a deletion for another path leaves the cookie",
       {{"http://x.y.z", "a", "1; path=/", true},
        {"http://x.y.z", "a", other_path.c_str(), true}},
       {{"http://x.y.z", "a=1"}}},
      {"max-age",
       {{"http://x.y.z", "a", "1; path=/; max-age=3600", true},
        {"http://x.y.z", "b", "2; path=/", true},
        {"http://x.y.z", "b", "2; path=/; max-age=0", true}},
       {{"http://x.y.z", "a=1"}}},
      {"an unreadable expiry makes a session cookie",
       {{"http://x.y.z", "a", "1; path=/; expires=someday", true}},
       {{"http://x.y.z", "a=1"}}},
      {"secure cookies go to https only",
       {{"https://x.y.z", "s", "1; path=/; secure", true},
        {"http://x.y.z", "p", "2; path=/", true}},
       {{"http://x.y.z", "p=2"}, {"https://x.y.z", "s=1; p=2"}}},
      {"values as written: empty, with '=' and GBK bytes",
       {{"http://x.y.z", "e", "; path=/", true},
        {"http://x.y.z", "q", "k=v; path=/", true},
        {"http://x.y.z", "g", "\xD6\xD0\xCE\xC4; path=/", true}},
       {{"http://x.y.z", "e=; q=k=v; g=\xD6\xD0\xCE\xC4"}}},
      {"names and data that could break a line are refused",
       {{"http://x.y.z", "", "v; path=/", false},
        {"http://x.y.z", "a=b", "v", false},
        {"http://x.y.z", "a;b", "v", false},
        {"http://x.y.z", "a\tb", "v", false},
        {"http://x.y.z", "a\t", "v", false},
        {"http://x.y.z", "\ta", "v", false},
        {"http://x.y.z", "a", "v\tTRUE", false},
        {"http://x.y.z", "a", "v\r\nSet-Cookie: evil=1", false}},
       {{"http://x.y.z", ""}}},
      {"addresses without a host",
       {{"", "a", "v", false}, {"http://", "a", "v", false}},
       {{"", ""}, {"http://", ""}}},
  };
  // Each case starts empty so that cookies from earlier cases cannot show up in its reads.
  for (const StoreCase& c : cases) {
    inet_clear_all_cookies();
    for (const Write& w : c.writes) {
      EXPECT_EQ(inet_set_cookie(w.url, w.name, w.data), w.taken)
          << c.what << ": " << w.url << " " << w.name << " " << Text(w.data);
    }
    for (const Read& r : c.reads) {
      EXPECT_EQ(inet_get_cookie(r.url), Text(r.cookies)) << c.what << ": read " << r.url;
    }
  }
}

TEST_F(CookieStore, DeletionLeavesNoLiveEntry) {
  ASSERT_TRUE(inet_set_cookie("http://x.y.z", "gone", "1; path=/"));
  ASSERT_TRUE(inet_set_cookie("http://x.y.z", "gone", with("delete; path=/; expires=", kPast)));
  EXPECT_EQ(inet_get_cookie("http://x.y.z"), Text(""));
  ASSERT_TRUE(inet_set_cookie("http://x.y.z", "kept", "1; path=/"));
  // live_cookie_lines lists only unexpired entries. The deletion must also have removed "gone"
  // outright, leaving exactly one line.
  const std::vector<std::string> entries = store_entries();
  ASSERT_EQ(entries.size(), 1u);
  // Engine lines are tab-separated with the name just before the value, so "\tkept\t1" finds both
  // fields side by side.
  EXPECT_NE(entries[0].find("\tkept\t1"), std::string::npos) << entries[0];
}

TEST_F(CookieStore, ClearAllEmptiesTheStore) {
  ASSERT_TRUE(inet_set_cookie("http://x.y.z", "a", "1; path=/"));
  ASSERT_TRUE(inet_set_cookie("http://o.p", "b", "1; path=/; domain=o.p"));
  inet_clear_all_cookies();
  EXPECT_TRUE(store_entries().empty());
  EXPECT_EQ(inet_get_cookie("http://x.y.z"), Text(""));
}

TEST_F(CookieStore, LongCookieStringsAreReadWhole) {
  std::string expected;
  const std::string value(100, 'v');
  // 150 names stay under kMaxCookiesPerDomain (180), so every write is taken. The expected string
  // is 490 name bytes, 150 "=", 15000 value bytes and 149 "; " separators, 15938 characters in
  // all.
  for (int i = 0; i < 150; ++i) {
    const std::string name = "c" + std::to_string(i);
    ASSERT_TRUE(inet_set_cookie("http://x.y.z", Text(name), Text(value + "; path=/")));
    if (!expected.empty()) expected += "; ";
    expected += name + "=" + value;
  }
  const Text got = inet_get_cookie("http://x.y.z");
  EXPECT_GT(got.length(), 7500);
  EXPECT_EQ(got, Text(expected));
}

TEST_F(CookieStore, AFloodOfNamesIsBoundedPerDomain) {
  int taken = 0;
  // Only the first kMaxCookiesPerDomain new names under x.y.z are taken; all later ones are
  // refused.
  for (int i = 0; i < 10000; ++i) {
    taken += inet_set_cookie("http://x.y.z", Text("f" + std::to_string(i)), "v; path=/") ? 1 : 0;
  }
  EXPECT_EQ(taken, static_cast<int>(inet::kMaxCookiesPerDomain));
  EXPECT_EQ(store_entries().size(), inet::kMaxCookiesPerDomain);
  // A full domain still replaces its own cookies and takes a new one once
  // one is gone; other domains are not affected.
  EXPECT_TRUE(inet_set_cookie("http://x.y.z", "f0", "changed; path=/"));
  EXPECT_FALSE(inet_set_cookie("http://x.y.z", "new", "v; path=/"));
  // A deletion returns true and removes f1, which frees exactly one place.
  EXPECT_TRUE(inet_set_cookie("http://x.y.z", "f1", with("x; path=/; expires=", kPast)));
  EXPECT_TRUE(inet_set_cookie("http://x.y.z", "new", "v; path=/"));
  // That single free place went to "new", so the domain is full again.
  EXPECT_FALSE(inet_set_cookie("http://x.y.z", "newer", "v; path=/"));
  // The bound counts entries whose domain equals the write's domain, so a domain cookie for y.z is
  // not refused by the full x.y.z.
  EXPECT_TRUE(inet_set_cookie("http://x.y.z", "d", "v; path=/; domain=y.z"));
  EXPECT_TRUE(inet_set_cookie("http://other.z", "o", "v; path=/"));
  const std::string got = inet_get_cookie("http://x.y.z").str();
  // All paths are "/", so store order holds: f0 keeps its first place with its new value, and f1
  // is gone, so f2 follows.
  EXPECT_TRUE(got.starts_with("f0=changed; f2=v")) << got.substr(0, 40);
  EXPECT_NE(got.find("new=v"), std::string::npos);
  inet_clear_all_cookies();
  // Clearing removes every entry, so the domain's count starts again from zero.
  EXPECT_TRUE(inet_set_cookie("http://x.y.z", "again", "v; path=/"));
}

// A transfer sends the store's cookies and keeps what the response sets
// apart, for its caller to accept.
TEST_F(CookieStore, TransfersSendTheStoresCookiesAndLeaveItAlone) {
  testsupport::HttpServer server;
  ASSERT_TRUE(inet_set_cookie("http://127.0.0.1", "sent", "1; path=/"));
  ASSERT_TRUE(inet_set_cookie("http://127.0.0.1", "dropped", "1; path=/"));
  // The deletion removes "dropped" before any transfer starts, so the lines a transfer starts from
  // lack it.
  ASSERT_TRUE(inet_set_cookie("http://127.0.0.1", "dropped", with("delete; path=/; expires=", kPast)));
  const auto transfer = [&server](const std::string& path) {
    auto t = std::make_unique<inet::Transfer>(nullptr, inet::Clock::now() + std::chrono::seconds(3));
    const std::string url = server.url(path);
    t->option(CURLOPT_URL, url.c_str());
    // The transfer's own cookie engine starts from the store's live lines, so "sent" goes out with
    // the request.
    EXPECT_TRUE(t->use_cookie_store());
    EXPECT_EQ(t->perform(), CURLE_OK);
    return t;
  };
  const std::string body = transfer("/echo")->body();
  // The /echo body is expected to hold the request as received, Cookie header included.
  EXPECT_NE(body.find("Cookie: sent=1"), std::string::npos) << body;
  EXPECT_EQ(body.find("dropped"), std::string::npos) << body;

  const std::vector<ReceivedCookie> received = transfer("/cookies?n=2")->received_cookies(true);
  ASSERT_EQ(received.size(), 2u);
  // Each received cookie keeps the address it came from, its name and its cookie data as the
  // response gave them.
  EXPECT_EQ(received[1].url, Text(server.url("/cookies?n=2")));
  EXPECT_EQ(received[1].name, Text("c1"));
  EXPECT_EQ(received[1].data, Text("v1;"));
  // The received cookies are not stored until a caller hands them to inet_set_cookie, so the store
  // still holds "sent" alone.
  EXPECT_EQ(inet_get_cookie(Text(server.url("/"))), Text("sent=1"));
}

TEST_F(CookieStore, ThreadsWriteAndReadAtOnce) {
  // Four threads, each with its own host hN.y.z, write 40 host cookies and 40 domain cookies for
  // .y.z. The 160 domain cookies stay under the per-domain bound of 180, so no write should be
  // refused.
  constexpr int kThreads = 4;
  constexpr int kCookies = 40;
  std::vector<std::thread> threads;
  // Each thread counts into its own slot, so the threads never write the same counter.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      const std::string url = "http://h" + std::to_string(t) + ".y.z";
      for (int i = 0; i < kCookies; ++i) {
        if (!inet_set_cookie(Text(url), Text("c" + std::to_string(i)), "v; path=/")) ++failures[t];
        const std::string shared = "d" + std::to_string(t) + "_" + std::to_string(i);
        if (!inet_set_cookie(Text(url), Text(shared), "v; path=/; domain=.y.z")) ++failures[t];
        // A read right after the thread's own writes must find at least those cookies.
        if (inet_get_cookie(Text(url)).empty()) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
    const std::string url = "http://h" + std::to_string(t) + ".y.z";
    const std::string got = inet_get_cookie(Text(url)).str();
    for (int i = 0; i < kCookies; ++i) {
      EXPECT_NE(got.find("c" + std::to_string(i) + "=v"), std::string::npos) << url << " c" << i;
    }
  }
  // Every thread's domain cookies are there for everyone.
  const std::string domain_cookies = inet_get_cookie("http://y.z").str();
  // Each value is "v", so each cookie adds exactly one "=". A request to y.z carries only the 4 ×
  // 40 = 160 domain cookies, not the threads' host cookies.
  EXPECT_EQ(std::count(domain_cookies.begin(), domain_cookies.end(), '='), kThreads * kCookies);
}

}  // namespace
}  // namespace qm
