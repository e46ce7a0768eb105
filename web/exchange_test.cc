// The exchange worker against real loopback servers: the record it hands
// back, the cookies it stores and the limits it keeps with hostile servers.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "testsupport/servers.h"
#include "web/cookie_store_internal.h"
#include "web/web.h"
#include "web/web_test_util.h"

namespace qm {
namespace {

using testsupport::HttpServer;
using testsupport::RawServer;
using webtest::RecordFields;
using webtest::run_worker;

// One store write as the observer reports it; the defaulted == lets the whole vector of writes be
// compared with EXPECT_EQ, in call order.
struct CookieWriteSeen {
  std::string url;
  std::string name;
  std::string data;
  friend bool operator==(const CookieWriteSeen&, const CookieWriteSeen&) = default;
};

// gtest finds this overload by argument-dependent lookup and prints a mismatched write field by
// field.
void PrintTo(const CookieWriteSeen& w, std::ostream* out) {
  *out << "{" << w.url << ", " << w.name << ", " << w.data << "}";
}

// Records every write that reaches the store while it lives.
class CookieWrites {
 public:
  // Installs a cookie-store observer for this object's lifetime and keeps only writes, skipping
  // reads; the mutex keeps a write arriving from the exchange from racing with writes() copying
  // the vector.
  CookieWrites() {
    inet::observe_cookie_store([this](const inet::CookieStoreCall& call) {
      if (!call.write) return;
      std::lock_guard<std::mutex> lock(mutex_);
      writes_.push_back({call.url.str(), call.name.str(), call.data.str()});
    });
  }
  // Installing an empty function clears the observer, so store calls after this object dies reach
  // no destroyed `this`.
  ~CookieWrites() { inet::observe_cookie_store({}); }
  // Returns a copy taken under the lock, so the caller can compare it while further writes are
  // still possible.
  std::vector<CookieWriteSeen> writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CookieWriteSeen> writes_;
};

// Each test gets its own loopback HttpServer with the stock routes (/hello, /chain, /cookies,
// /echo and others) that the tests below rely on.
class ExchangeTest : public webtest::WebTest {
 protected:
  HttpServer server_;
};

// In the record the worker returns, slot 0 holds the body, slot 1 the received-cookie summary and
// slot 5 the response head; request slots it does not fill come back as they went in.
TEST_F(ExchangeTest, BodyHeadersAndUntouchedSlots) {
  ExchangeRecord back = run_worker(
      RecordFields(server_.url("/hello")).proxy("").extra_headers("X-A: 1\r\n").post_data("p"));
  EXPECT_EQ(back.slots[0].bytes(), "hello");
  EXPECT_TRUE(back.slots[1].empty());  // no cookie set
  EXPECT_EQ(back.slots[3].bytes(), "X-A: 1\r\n");  // the defaults are not written back
  EXPECT_EQ(back.slots[4].bytes(), "p");
  EXPECT_EQ(back.slots[6].bytes(), gbk_from_utf8("真").str());
  // The head runs from the status line to the blank line. Its last four bytes are CR LF CR LF, and
  // its Content-Length of 5 matches "hello".
  const std::string& head = back.slots[5].bytes();
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nContent-Length: 5\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

// A 404 is not a failure here: its body and its head come back like any other page's.
TEST_F(ExchangeTest, ErrorPagesArePages) {
  const ExchangeRecord back = run_worker(RecordFields(server_.url("/status?code=404")));
  EXPECT_EQ(back.slots[0].bytes(), "status 404");
  EXPECT_EQ(back.slots[5].bytes().rfind("HTTP/1.1 404", 0), 0u);
}

TEST_F(ExchangeTest, RedirectsFollowedOrNot) {
  const ExchangeRecord followed = run_worker(RecordFields(server_.url("/chain?n=3")));
  EXPECT_EQ(followed.slots[0].bytes(), "end");
  EXPECT_EQ(followed.slots[5].bytes().rfind("HTTP/1.1 200", 0), 0u);  // the final response's

  // With redirects off, the first 302 is the result, and its Location points one step further down
  // the chain.
  const ExchangeRecord kept = run_worker(RecordFields(server_.url("/chain?n=3")).redirects(false));
  EXPECT_EQ(kept.slots[5].bytes().rfind("HTTP/1.1 302", 0), 0u);
  EXPECT_NE(kept.slots[5].bytes().find("Location: /chain?n=2\r\n"), std::string::npos);

  // Any text but "真" means no redirects.
  ExchangeRecord odd = webtest::make_record(RecordFields(server_.url("/chain?n=1")));
  odd.slots[6] = ByteString(std::string("true"));
  EXPECT_EQ(run_worker(odd).slots[5].bytes().rfind("HTTP/1.1 302", 0), 0u);
}

// /loop redirects without end; the exchange stops after the tenth redirect with an empty body, not
// with the last redirect page.
TEST_F(ExchangeTest, RedirectLoopEndsAfterTenRedirects) {
  const ExchangeRecord back = run_worker(RecordFields(server_.url("/loop")));
  EXPECT_TRUE(back.slots[0].empty());
  EXPECT_EQ(server_.requests_seen(), 11);  // the first request and ten redirects
}

TEST_F(ExchangeTest, TwoCookieLinesAreSummedUpAndStored) {
  HttpServer server([](httplib::Server& s) {
    s.Get("/two", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "a=1; path=/");
      res.set_header("Set-Cookie", "b=2; expires=Wed, 08-May-2030 09:05:07 GMT");
      res.set_header("Set-Cookie", "whole=x=y");  // no ";": value to the end
      res.set_content("two", "text/plain");
    });
  });
  CookieWrites writes;
  const ExchangeRecord back = run_worker(RecordFields(server.url("/two")));
  // The summary adds each line's name=value up to its first ";", followed by ";". The third line
  // has no ";", so it adds only an empty entry, a lone ";", while the store still gets its name
  // and value.
  EXPECT_EQ(back.slots[1].bytes(), "a=1;b=2;;");
  // Each line is written on its own under the scheme-and-host URL, with everything after the first
  // "=" as data, attributes included.
  const std::vector<CookieWriteSeen> want = {
      {"http://127.0.0.1", "a", "1; path=/"},
      {"http://127.0.0.1", "b", "2; expires=Wed, 08-May-2030 09:05:07 GMT"},
      {"http://127.0.0.1", "whole", "x=y"},
  };
  EXPECT_EQ(writes.writes(), want);
}

// /cookies?n=2 sets c0=v0 and c1=v1, and /echo reflects the request head it received. The store
// may send the two cookies in either order.
TEST_F(ExchangeTest, StoredCookiesGoWithTheNextRequestUnlessItBringsItsOwn) {
  run_worker(RecordFields(server_.url("/cookies?n=2")));
  const std::string with_store = run_worker(RecordFields(server_.url("/echo"))).slots[0].bytes();
  const std::size_t line = with_store.find("\nCookie: ");
  ASSERT_NE(line, std::string::npos) << with_store;
  // Cuts out the Cookie line itself, from just after its newline up to the next newline.
  const std::string cookie_line = with_store.substr(line + 1, with_store.find('\n', line + 1) - line - 1);
  EXPECT_TRUE(cookie_line == "Cookie: c0=v0; c1=v1" || cookie_line == "Cookie: c1=v1; c0=v0")
      << cookie_line;

  // A request that brings its own cookies sends only those; the stored c0 must be absent from the
  // echoed head.
  const std::string own =
      run_worker(RecordFields(server_.url("/echo")).cookies("mine=1")).slots[0].bytes();
  EXPECT_NE(own.find("Cookie: mine=1\n"), std::string::npos) << own;
  EXPECT_EQ(own.find("c0=v0"), std::string::npos) << own;
}

TEST_F(ExchangeTest, OwnRequestCookiesKeepTheTransferFromUpdatingTheStore) {
  // The transfer itself leaves the store alone; the cookie lines of the
  // response are still written into it one by one afterwards.
  CookieWrites writes;
  const ExchangeRecord back = run_worker(RecordFields(server_.url("/cookies?n=1")).cookies("k=v"));
  // The summary lists the response's one cookie with its trailing ";". The single write that
  // follows comes from the line-by-line storing alone.
  EXPECT_EQ(back.slots[1].bytes(), "c0=v0;");
  EXPECT_EQ(writes.writes().size(), 1u);
  // The store hands back plain name=value pairs, without the ";" that the summary appends.
  EXPECT_EQ(inet_get_cookie("http://127.0.0.1/").str(), "c0=v0");
}

// The head grows past 5000 bytes (slot 5's size), and its cookie still reaches both the summary
// and the store.
TEST_F(ExchangeTest, HeadersBeyond2048BytesKeepTheirCookies) {
  const ExchangeRecord back = run_worker(RecordFields(server_.url("/long-headers?bytes=5000")));
  EXPECT_EQ(back.slots[0].bytes(), "long");
  EXPECT_GT(back.slots[5].size(), 5000u);
  EXPECT_EQ(back.slots[1].bytes(), "long=1;");
  EXPECT_EQ(inet_get_cookie("http://127.0.0.1/").str(), "long=1");
}

TEST_F(ExchangeTest, UnreachableHostGivesEmptySlots) {
  CookieWrites writes;
  // A port nobody listens on refuses the connection, so body, summary and head stay empty, and the
  // store sees no write, own cookies or not.
  const int port = testsupport::unused_loopback_port();
  const ExchangeRecord back =
      run_worker(RecordFields(testsupport::loopback_url(port, "/x")).cookies("k=v"));
  EXPECT_TRUE(back.slots[0].empty());
  EXPECT_TRUE(back.slots[1].empty());
  EXPECT_TRUE(back.slots[5].empty());
  EXPECT_TRUE(writes.writes().empty());
}

TEST_F(ExchangeTest, TransferBrokenOffKeepsWhatArrived) {
  // The server breaks off after 3000 bytes of 'x'; those bytes and the head are returned rather
  // than thrown away.
  const ExchangeRecord back = run_worker(RecordFields(server_.url("/broken?bytes=3000")));
  EXPECT_EQ(back.slots[0].bytes(), std::string(3000, 'x'));
  EXPECT_EQ(back.slots[5].bytes().rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(ExchangeTest, BodyStopsAt64MiB) {
  // 64 << 20 = 67,108,864 bytes. The 104,857,600-byte (100 MiB) body is cut to exactly that, and
  // every kept byte is still 'x'.
  constexpr std::size_t kCap = std::size_t{64} << 20;
  // 100 MiB announced; an endless body goes through the same cap (see the
  // result-page GET's tests).
  const ExchangeRecord back = run_worker(RecordFields(server_.url("/big?bytes=104857600")));
  EXPECT_EQ(back.slots[0].size(), kCap);
  EXPECT_EQ(back.slots[0].bytes().find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(back.slots[5].bytes().rfind("HTTP/1.1 200", 0), 0u);
}

// Builds the summary expected from /cookies?n=N in sending order; for example, n=2 gives
// "c0=v0;c1=v1;".
std::string cookie_series(int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += "c" + std::to_string(k) + "=v" + std::to_string(k) + ";";
  return out;
}

TEST_F(ExchangeTest, TenThousandCookieLinesAreAllTaken) {
  // 10,000 Set-Cookie lines stay under libcurl's head limit, so every one is taken, in order, and
  // the body still arrives.
  const ExchangeRecord back = run_worker(RecordFields(server_.url("/cookies?n=10000")));
  EXPECT_EQ(back.slots[0].bytes(), "cookies");
  EXPECT_EQ(back.slots[1].bytes(), cookie_series(10000));
}

TEST_F(ExchangeTest, HeaderBlockBeyondLibcurlsLimitEndsTheTransfer) {
  // libcurl refuses a response head above 300 KiB; what arrived until then
  // still counts.
  const ExchangeRecord back = run_worker(RecordFields(server_.url("/cookies?n=40000")));
  EXPECT_TRUE(back.slots[0].empty());
  const std::string& summary = back.slots[1].bytes();
  // Each taken cookie adds exactly one ";", so counting them gives how many arrived. The summary
  // must then be exactly the first `taken` cookies, in order: more than 1000 but not all 40,000,
  // and no body.
  const auto taken = static_cast<int>(std::count(summary.begin(), summary.end(), ';'));
  EXPECT_GT(taken, 1000);
  EXPECT_LT(taken, 40000);
  EXPECT_EQ(summary, cookie_series(taken));
}

TEST_F(ExchangeTest, NulBytesInTheBodyAreKept) {
  // Four bytes with two NULs must come back whole, so nothing along the way treats the body as a C
  // string.
  const std::string body("a\0b\0", 4);
  RawServer raw(testsupport::http_response("HTTP/1.1 200 OK", {}, body));
  EXPECT_EQ(run_worker(RecordFields(raw.url("/"))).slots[0].bytes(), body);
}

TEST_F(ExchangeTest, AbortFlagEndsATransferInFlight) {
  // Without the flag this exchange would wait 5 s and bring back "slow".
  HandoffStream stream;
  // As in web_fetch_page, the record goes into the stream first. The worker reads it, and the
  // other thread sets abort after 200 ms while the transfer is waiting.
  ASSERT_TRUE(stream.write_record(webtest::make_record(RecordFields(server_.url("/slow?ms=5000")))));
  std::thread stopper([&stream] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stream.abort = true;
  });
  web_exchange_worker(stream);
  stopper.join();
  // Rewinding lets the test read back what the worker wrote over its input: a record is still
  // there, with an empty body.
  stream.rewind();
  const std::optional<ExchangeRecord> back = stream.read_record();
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->slots[0].empty());
}

// ---- Hand-off stream --------------------------------------------------------

ExchangeRecord record_of(const std::string& tag) {
  // Slot i gets the tag, a NUL and i*300 bytes of value i, so the slots differ in length and each
  // holds a NUL. Slot 3 is then emptied to cover an empty slot.
  ExchangeRecord record;
  for (std::size_t i = 0; i < record.slots.size(); ++i) {
    record.slots[i] = ByteString(tag + std::string("\0", 1) + std::string(i * 300, static_cast<char>(i)));
  }
  record.slots[3] = ByteString();
  return record;
}

// A record keeps every byte of every slot, NUL bytes and empty slots
// included.
TEST(HandoffStreamTest, RoundTripKeepsEveryByte) {
  const ExchangeRecord record = record_of("s");
  HandoffStream stream;
  ASSERT_TRUE(stream.write_record(record));
  stream.rewind();
  const std::optional<ExchangeRecord> back = stream.read_record();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->slots, record.slots);
}

// Writing after a rewind overwrites from the start and drops whatever followed, so the 1000-byte
// record leaves no trace behind "s".
TEST(HandoffStreamTest, WritingAgainReplacesTheRest) {
  ExchangeRecord big;
  big.slots[0] = ByteString(std::string(1000, 'b'));
  ExchangeRecord small;
  small.slots[0] = ByteString(std::string("s"));
  HandoffStream stream;
  ASSERT_TRUE(stream.write_record(big));
  stream.rewind();
  ASSERT_TRUE(stream.write_record(small));
  stream.rewind();
  EXPECT_EQ(stream.read_record()->slots, small.slots);
  EXPECT_FALSE(stream.read_record().has_value());  // nothing after it

  // After a first record, a second one is replaced by a third.
  ASSERT_TRUE(stream.write_record(record_of("second")));
  stream.rewind();
  ASSERT_TRUE(stream.read_record().has_value());
  ASSERT_TRUE(stream.write_record(record_of("third")));
  stream.rewind();
  EXPECT_EQ(stream.read_record()->slots, small.slots);
  EXPECT_EQ(stream.read_record()->slots, record_of("third").slots);
  EXPECT_FALSE(stream.read_record().has_value());
}

TEST(HandoffStreamTest, EmptyStreamHoldsNoRecord) {
  HandoffStream stream;
  EXPECT_FALSE(stream.read_record().has_value());
}

// Without a record to read, the worker writes nothing back, so the reader still finds none.
TEST(HandoffStreamTest, WorkerWithoutARecordWritesNothing) {
  HandoffStream stream;
  web_exchange_worker(stream);
  stream.rewind();
  EXPECT_FALSE(stream.read_record().has_value());
}

}  // namespace
}  // namespace qm
