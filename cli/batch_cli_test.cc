// Batches of keywords: order, isolation of parallel runs, --unique across
// keywords, keyword lists, --delay, --proxy and the GNU parallel recipe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <set>

#include "cli/testing/collector.h"
#include "testsupport/servers.h"

namespace qm {
namespace {

using testing::Collector;
using testing::questions;
using testing::read_file;
using testing::title_lines;
using ::testing::HasSubstr;

// The keyword each request of the log belongs to.
std::vector<std::string> keywords_of(const std::vector<FakeRequest>& log,
                                     const std::vector<FakeQuestion>& corpus) {
  std::map<std::string, std::string> keyword_of_path;
  for (const FakeQuestion& q : corpus) keyword_of_path["/question/" + q.id + ".html"] = q.keyword;
  std::vector<std::string> out;
  for (const FakeRequest& r : log)
    out.push_back(r.path == "/search" ? utf8_from_gbk(Text(r.keyword)) : keyword_of_path[r.path]);
  return out;
}

// Each keyword's requests as the site saw them, in order: the path and the
// Cookie header with every cookie named by the place, among the keyword's
// own requests, of the response that set it ("QMH@2"); a cookie set by
// another keyword's response shows as "FOREIGN".
std::map<std::string, std::vector<std::string>> cookie_patterns(
    const std::vector<FakeRequest>& log, const std::vector<FakeQuestion>& corpus) {
  const std::vector<std::string> keywords = keywords_of(log, corpus);
  std::map<int, std::pair<std::string, std::size_t>> origin;  // seq -> keyword, place
  std::map<std::string, std::vector<std::string>> patterns;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const FakeRequest& r = log[i];
    std::vector<std::string>& own = patterns[keywords[i]];
    std::string cookies;
    for (const std::string& item : fake_cookie_items(r.cookie)) {
      const int seq = std::atoi(item.c_str() + 5);  // "QMH=h12"
      const auto from = origin.find(seq);
      cookies += " " + (from != origin.end() && from->second.first == keywords[i]
                            ? item.substr(0, 3) + "@" + std::to_string(from->second.second)
                            : std::string("FOREIGN"));
    }
    origin[r.seq] = {keywords[i], own.size()};
    own.push_back(r.path + cookies);
  }
  return patterns;
}

class BatchCliTest : public testing::SiteTest {};

TEST_F(BatchCliTest, KeywordsComeOutInTheGivenOrderEachWithTheCookiesOfARunAlone) {
  // The first keyword has the most pages and finishes last.
  const auto a = questions("电脑", 25, 1000);
  const auto b = questions("手机", 3, 2000);
  const auto c = questions("健康", 12, 3000);
  const auto corpus = testing::concat(testing::concat(a, b), c);
  FakeBehaviour slow;
  slow.question_delay = std::chrono::milliseconds(20);

  // Each keyword alone: the pattern a single run shows.
  std::map<std::string, std::vector<std::string>> alone;
  for (const std::string keyword : {"电脑", "手机", "健康"}) {
    serve(corpus, slow);
    Collector run({"--connect-to", site().route(), keyword});
    ASSERT_EQ(run.wait(), 0) << run.err();
    alone[keyword] = cookie_patterns(site().requests(), corpus)[keyword];
  }
  ASSERT_EQ(alone["手机"].size(), 5u);

  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    serve(corpus, slow);
    Collector run({"--jobs", jobs, "--connect-to", site().route(), "电脑", "手机", "健康"});
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(run.out(), title_lines(corpus));
    EXPECT_EQ(cookie_patterns(site().requests(), corpus), alone);
    // No connection serves two keywords.
    const std::vector<FakeRequest> log = site().requests();
    const std::vector<std::string> order = keywords_of(log, corpus);
    std::map<int, std::set<std::string>> keywords_of_connection;
    for (std::size_t i = 0; i < order.size(); ++i)
      keywords_of_connection[log[i].client_port].insert(order[i]);
    for (const auto& [port, users] : keywords_of_connection) EXPECT_EQ(users.size(), 1u) << port;
    // One after another, the keyword changes twice along the log; side by
    // side, more often.
    std::size_t changes = 0;
    for (std::size_t i = 1; i < order.size(); ++i) changes += order[i] != order[i - 1];
    if (std::string(jobs) == "1") {
      EXPECT_EQ(changes, 2u);
    } else {
      EXPECT_GT(changes, 2u);
    }
  }
}

TEST_F(BatchCliTest, UniqueWritesEachQuestionOnceAcrossKeywords) {
  const auto a = questions("电脑", 4, 1000);
  const auto b = questions("手机", 3, 2000);
  FakeBehaviour behaviour;
  behaviour.extra_links = {a[1].id};  // on every result page of every keyword
  serve(testing::concat(a, b), behaviour);
  const std::vector<FakeQuestion> once = {a[0], a[1], a[2], a[3], b[0], b[1], b[2]};
  const std::vector<FakeQuestion> every = {a[0], a[1], a[2], a[3], a[1], b[0], b[1], b[2], a[1]};
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    Collector plain({"-j", jobs, "--connect-to", site().route(), "电脑", "手机"});
    EXPECT_EQ(plain.wait(), 0) << plain.err();
    EXPECT_EQ(plain.out(), title_lines(every));
    Collector unique({"-u", "-j", jobs, "--connect-to", site().route(), "电脑", "手机"});
    EXPECT_EQ(unique.wait(), 0) << unique.err();
    EXPECT_EQ(unique.out(), title_lines(once));
    EXPECT_THAT(unique.err(), HasSubstr("7 titles written (2 repeats left out)"));
  }
}

TEST_F(BatchCliTest, KeywordsFileFromStandardInputSkipsWhatGbkCannotHold) {
  const auto a = questions("电脑", 2, 1000);
  const auto b = questions("手机", 2, 2000);
  const auto c = questions("健康", 2, 3000);
  const auto d = questions("旅游", 2, 4000);
  serve(testing::concat(testing::concat(a, b), testing::concat(c, d)));
  const std::string list =
      "\xEF\xBB\xBF# keywords for today\n"
      "\n"
      "电脑\r\n"
      "  \t\n"
      "手机\n"
      "表情\xF0\x9F\x98\x80\n"
      "bad \xFF byte\n"
      "健康";  // no line end
  Collector::Setup setup;
  setup.stdin_text = list;
  Collector run({"--connect-to", site().route(), "旅游", "-f", "-"}, setup);
  EXPECT_EQ(run.wait(), 4);
  EXPECT_EQ(run.out(), title_lines(testing::concat(testing::concat(d, a), testing::concat(b, c))));
  const std::string err = run.err();
  EXPECT_THAT(err, HasSubstr("qirvomorvalin-collect: -:6: character 3 (U+1F600) has no GBK form; "
                             "keyword skipped\n"));
  EXPECT_THAT(err, HasSubstr("qirvomorvalin-collect: -:7: character 5 is not UTF-8 (byte 5); "
                             "keyword skipped\n"));
  EXPECT_THAT(err, HasSubstr("4 keywords (2 more skipped)"));
  std::vector<std::string> searched;
  for (const FakeRequest& r : site().requests()) {
    if (r.path == "/search" && (searched.empty() || searched.back() != r.keyword))
      searched.push_back(r.keyword);
  }
  EXPECT_EQ(searched, (std::vector<std::string>{testing::G("旅游").str(), testing::G("电脑").str(),
                                                testing::G("手机").str(), testing::G("健康").str()}));
}

TEST_F(BatchCliTest, DelayPausesBeforeEveryRequest) {
  serve(questions("学习", 3, 1000));
  const auto start = std::chrono::steady_clock::now();
  Collector run({"--delay=150", "--connect-to", site().route(), "学习"});
  EXPECT_EQ(run.wait(), 0) << run.err();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(site().requests().size(), 5u);  // probe, harvest, three questions
  EXPECT_GE(elapsed, std::chrono::milliseconds(5 * 150));
}

TEST_F(BatchCliTest, ProxyCarriesEveryRequest) {
  // A result page without links and without a next page: the run ends there.
  const std::string page = gbk_from_utf8("<html><body>没有结果</body></html>").str();
  const std::string reply = testsupport::http_response("HTTP/1.1 200 OK", {}, page);
  serve(questions("电脑", 1, 1000));
  struct Case {
    const char* name;
    bool option;         // --proxy URL
    bool environment;    // http_proxy=URL
    bool no_proxy;       // no_proxy names the site
  };
  const std::vector<Case> cases = {
      {"--proxy", true, false, false},
      {"http_proxy", false, true, false},
      {"--proxy whatever no_proxy says", true, false, true},
      {"http_proxy and no_proxy", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool direct = !c.option && c.no_proxy;
    testsupport::RawServer proxy(reply);
    const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
    site().clear_requests();
    // The route to the fake site only where the proxy is not to be used:
    // libcurl would tunnel to the route's address through the proxy.
    std::vector<std::string> args = {"电脑"};
    if (direct) args.insert(args.begin(), {"--connect-to", site().route()});
    if (c.option) args.insert(args.begin(), {"--proxy", url});
    Collector::Setup setup;
    if (c.environment) setup.env["http_proxy"] = url;
    if (c.no_proxy) setup.env["no_proxy"] = "wenda.pelquor.com";
    Collector run(args, setup);
    EXPECT_EQ(run.wait(), 0) << run.err();
    if (direct) {
      EXPECT_EQ(site().requests().size(), 3u);
      EXPECT_TRUE(proxy.received().empty());
      continue;
    }
    EXPECT_TRUE(proxy.wait_for_closed(2, std::chrono::seconds(10)));
    const auto received = proxy.received();
    ASSERT_EQ(received.size(), 2u);  // probe and harvest, each on a connection of its own
    for (const std::string& raw : received) {
      EXPECT_EQ(testsupport::request_head_lines(raw).at(0),
                "GET http://wenda.pelquor.com/search?lm=0&rn=10&pn=0&fr=search&ie=gbk&word=%B5%E7%C4%D4 "
                "HTTP/1.0");
    }
    EXPECT_TRUE(site().requests().empty());
  }
}

// The recipe of README.md, run as written, with the collector it finds on
// PATH sent to the fake site.
TEST_F(BatchCliTest, ParallelRecipeOfTheReadmeMergesTheShardsInOrder) {
  const char* source = std::getenv("QM_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string readme = read_file(std::filesystem::path(source) / "README.md");
  const std::size_t at = readme.find("    parallel --pipe");
  ASSERT_NE(at, std::string::npos);
  std::string recipe;
  for (std::size_t pos = at;;) {
    const std::size_t nl = readme.find('\n', pos);
    std::string line = readme.substr(pos, nl - pos);
    const bool more = line.ends_with("\\");
    if (more) line.pop_back();
    recipe += line;
    if (!more) break;
    pos = nl + 1;
  }
  // Shards of two keywords, so that five keywords make three collectors.
  const std::size_t n = recipe.find("-N 50");
  ASSERT_NE(n, std::string::npos) << recipe;
  recipe.replace(n, 5, "-N 2");

  const std::vector<std::string> keywords = {"电脑", "手机", "健康", "旅游", "学习"};
  std::vector<FakeQuestion> corpus;
  std::string list;
  for (std::size_t k = 0; k < keywords.size(); ++k) {
    corpus = testing::concat(corpus, questions(keywords[k], 3 + static_cast<int>(k) * 4,
                                               1000 * static_cast<long long>(k + 1)));
    list += keywords[k] + "\n";
  }
  serve(corpus);
  testing::ScratchDir dir;
  std::filesystem::create_directories(dir / "bin");
  testing::write_file(dir / "bin/qirvomorvalin-collect",
                      "#!/bin/sh\nexec '" QM_COLLECT_CLI "' --connect-to " + site().route() +
                          " \"$@\"\n");
  std::filesystem::permissions(dir / "bin/qirvomorvalin-collect", std::filesystem::perms(0755));
  testing::write_file(dir / "keywords.txt", list);
  testing::write_file(dir / "recipe.sh", "cd '" + dir.path().string() + "' && PATH='" +
                                             (dir / "bin").string() + "':\"$PATH\" && " + recipe +
                                             "\n");
  const std::string command = "bash '" + (dir / "recipe.sh").string() + "' > '" +
                              (dir / "log").string() + "' 2>&1 < /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << read_file(dir / "log");

  std::vector<std::string> got;
  for (const std::string& line : testing::split_lines(read_file(dir / "titles.jsonl"))) {
    const auto j = nlohmann::json::parse(line);
    got.push_back(j.at("keyword").get<std::string>() + " " + j.at("title").get<std::string>());
  }
  std::vector<std::string> expected;
  for (const FakeQuestion& q : corpus) expected.push_back(q.keyword + " " + q.title);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace qm
