// The headless collector as a program: what it writes for one keyword, its
// conventions (usage errors, --help, --version, the man page), Ctrl-C and a
// hostile site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cli/testing/collector.h"

namespace qm {
namespace {

using testing::Collector;
using testing::questions;
using testing::read_file;
using testing::title_lines;
using ::testing::EndsWith;
using ::testing::HasSubstr;

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 && lead < 0xF5 ? 4 : lead >= 0xE0 ? 3
                                        : lead >= 0xC2 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Waits until the site has been asked for `path`; false after ten seconds.
using testing::wait_for_request;

class CollectCliTest : public testing::SiteTest {};

TEST_F(CollectCliTest, WritesTitlesAsUtf8LinesAndASummaryOnStandardError) {
  const auto computers = questions("电脑", 23, 100);
  const std::vector<FakeQuestion> pythons = {
      {"Python", "51", "Python列表怎么排序", "sorted可以吗"},
      {"Python", "52", "读取大文件的办法", "python一次读进来就满了"},
      {"Python", "53", "字典遍历时删除元素", "在Python里会报错"},
  };
  const auto odd = questions("a&b #1", 2, 800);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string keyword;
    std::string out;
    std::string counts;
  };
  const std::vector<Case> cases = {
      {"all pages", {}, "电脑", title_lines(computers),
       "3 result pages, 23 questions (23 listed, 0 filtered out"},
      {"one page", {"--max-pages", "1"}, "电脑", title_lines({computers.begin(), computers.begin() + 10}),
       "1 result page, 10 questions (10 listed"},
      {"exact", {"--exact"}, "Python", title_lines({pythons[0], pythons[2]}),
       "3 questions (2 listed, 1 filtered out"},
      {"not exact", {}, "Python", title_lines(pythons), "3 questions (3 listed, 0 filtered out"},
      {"keyword with query characters", {"--"}, "a&b #1", title_lines(odd), "(2 listed"},
      {"no results", {}, "旅游", "", "1 result page, 0 questions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(testing::concat(testing::concat(computers, pythons), odd));
    std::vector<std::string> args = {"--connect-to", site().route()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.keyword);
    Collector run(args);
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(run.out(), c.out);
    const std::string err = run.err();
    EXPECT_THAT(err, HasSubstr(c.counts));
    EXPECT_THAT(err, ::testing::StartsWith("qirvomorvalin-collect: 1 keyword, "));
    EXPECT_EQ(testing::split_lines(err).size(), 1u) << err;  // no failures to list
    for (const FakeRequest& r : site().requests()) {
      if (r.path == "/search") {
        EXPECT_EQ(r.keyword, testing::G(c.keyword).str());
      }
    }
  }
}

TEST_F(CollectCliTest, OutputGoesToTheNamedFileOrToStandardOutputForDash) {
  const auto corpus = questions("学习", 4, 70);
  serve(corpus);
  testing::ScratchDir dir;
  const auto file = dir / "titles.txt";
  Collector run({"-o", file.string(), "--connect-to", site().route(), "学习"});
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(run.out(), "");
  EXPECT_EQ(read_file(file), title_lines(corpus));

  Collector dash({"--output=-", "--connect-to", site().route(), "学习"});
  EXPECT_EQ(dash.wait(), 0) << dash.err();
  EXPECT_EQ(dash.out(), title_lines(corpus));

  site().clear_requests();
  Collector unwritable({"--output", (dir / "missing" / "x.txt").string(), "--connect-to",
                        site().route(), "学习"});
  EXPECT_EQ(unwritable.wait(), 1);
  EXPECT_THAT(unwritable.err(), HasSubstr("cannot write"));
  EXPECT_TRUE(site().requests().empty());
}

TEST_F(CollectCliTest, BadUsageIsOneLineAndAHintWithExitTwoBeforeAnyRequest) {
  serve(questions("电脑", 2, 10));
  const std::string route = site().route();
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{}, "no keyword given"},
      {{"--max-pages", "0", "电脑"}, "'--max-pages' wants a whole number"},
      {{"--max-pages=two", "电脑"}, "'--max-pages' wants a whole number"},
      {{"--jobs", "3x", "电脑"}, "'--jobs' wants a whole number"},
      {{"-j0", "电脑"}, "'--jobs' wants a whole number"},
      {{"--timeout=0", "电脑"}, "'--timeout' wants a whole number"},
      {{"--delay=-1", "电脑"}, "'--delay' wants a whole number"},
      {{"电脑", "--max-pages"}, "option '--max-pages' needs a value"},
      {{"电脑", "-o"}, "option '-o' needs a value"},
      {{"--connect-to", "wenda.pelquor.com:80", "电脑"}, "'--connect-to' wants"},
      {{"--connect-to=wenda.pelquor.com:80:127.0.0.1:99999", "电脑"}, "'--connect-to' wants"},
      {{"--output", "", "电脑"}, "'--output' needs a file name"},
      {{"--format=xml", "电脑"}, "'--format' wants lines, tsv, csv or jsonl"},
      {{"--bom", "--format=jsonl", "电脑"}, "'--bom' does not go with JSON Lines"},
      {{"-q", "-v", "电脑"}, "exclude each other"},
      {{"--proxy=", "电脑"}, "'--proxy' wants"},
      {{"--colour", "电脑"}, "option '--colour' is not known"},
      {{"-z", "电脑"}, "option '-z' is not known"},
      {{"--keywords-file", (std::filesystem::temp_directory_path() / "qm-no-such-list").string()},
       "cannot read"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    std::vector<std::string> args = c.args;
    if (args.empty() || args[0].rfind("--connect-to", 0) != 0) {
      args.insert(args.begin(), {"--connect-to", route});
    }
    Collector run(args);
    EXPECT_EQ(run.wait(), 2);
    const std::vector<std::string> lines = testing::split_lines(run.err());
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], HasSubstr(c.message));
    EXPECT_THAT(lines[0], ::testing::StartsWith("qirvomorvalin-collect: "));
    if (std::string(c.message) != "cannot read") {
      EXPECT_THAT(lines, ::testing::ElementsAre(lines[0], "Try 'qirvomorvalin-collect --help'."));
    }
    EXPECT_EQ(run.out(), "");
  }
  EXPECT_TRUE(site().requests().empty());
}

// Every option, as --help and the man page must show it.
const std::vector<std::string> kOptions = {
    "-f, --keywords-file", "--exact", "--max-pages", "-o, --output", "--format", "--bom",
    "-u, --unique",        "-v, --verbose", "-q, --quiet", "-j, --jobs", "--delay", "--timeout",
    "--proxy",             "--connect-to",  "-h, --help",  "-V, --version"};

TEST_F(CollectCliTest, HelpAndManPageListEveryOptionAndTheExitStatuses) {
  Collector help({"--help"});
  EXPECT_EQ(help.wait(), 0);
  EXPECT_EQ(help.err(), "");
  Collector short_help({"-h"});
  EXPECT_EQ(short_help.wait(), 0);
  EXPECT_EQ(short_help.out(), help.out());

  testing::ScratchDir dir;
  // The page as man renders it, without hyphenation or justification.
  const std::string command = "MANWIDTH=100 man --nh --nj -l -P cat '" QM_MAN_PAGE "' > '" +
                              (dir / "page").string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << read_file(dir / "page");
  const std::string page = read_file(dir / "page");
  for (std::string text : {help.out(), page}) {
    for (const std::string& option : kOptions) EXPECT_THAT(text, HasSubstr(option));
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* status : {"below 400", "could not be written", "bad usage",
                               "could not be reached at all", "some requests failed", "130"})
      EXPECT_THAT(text, HasSubstr(status));
  }
  EXPECT_THAT(page, HasSubstr("EXIT STATUS"));
  EXPECT_THAT(page, HasSubstr(QM_VERSION));
}

TEST_F(CollectCliTest, VersionIsTheProjectVersion) {
  for (const char* option : {"--version", "-V"}) {
    Collector run({option});
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(run.out(), "qirvomorvalin-collect " QM_VERSION "\n");
  }
}

TEST_F(CollectCliTest, CtrlCEndsWith130KeepingTheTitlesWritten) {
  const auto corpus = questions("健康", 5, 90);
  FakeBehaviour behaviour;
  behaviour.quirks[corpus[2].id] = FakeQuirk::kSlow;
  behaviour.slow_delay = std::chrono::seconds(20);
  serve(corpus, behaviour);
  testing::ScratchDir dir;
  const auto file = dir / "titles.txt";
  testing::write_file(file, "yesterday\n");
  for (bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "to a file" : "to standard output");
    site().clear_requests();
    std::vector<std::string> args = {"--connect-to", site().route(), "健康"};
    if (to_file) args.insert(args.begin(), {"-o", file.string()});
    Collector run(args);
    ASSERT_TRUE(wait_for_request(site(), "/question/" + corpus[2].id + ".html"));
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 130);
    const std::string expected = title_lines({corpus[0], corpus[1]});
    EXPECT_EQ(to_file ? read_file(file) : run.out(), expected);
    EXPECT_THAT(run.err(), HasSubstr("interrupted"));
  }
  // The file was put in place, no temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(CollectCliTest, SigtermAlsoPutsWhatWasCollectedInPlace) {
  const auto corpus = questions("健康", 5, 90);
  FakeBehaviour behaviour;
  behaviour.quirks[corpus[1].id] = FakeQuirk::kSlow;
  behaviour.slow_delay = std::chrono::seconds(20);
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    serve(corpus, behaviour);
    testing::ScratchDir dir;
    const auto file = dir / "titles.csv";
    Collector run({"--format=csv", "-j", jobs, "-o", file.string(), "--connect-to",
                   site().route(), "健康", "健康"});
    ASSERT_TRUE(wait_for_request(site(), "/question/" + corpus[1].id + ".html"));
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 130);
    EXPECT_THAT(run.err(), ::testing::Not(HasSubstr("ended early")));
    // Side by side, the answers may still be on their way from the
    // keywords' processes when the signal comes: then nothing had reached
    // the batch, and no file is written.
    if (std::string(jobs) == "2" && !std::filesystem::exists(file)) continue;
    const auto rows = testing::split_lines(read_file(file));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], "keyword,pn,position,id,address,title,keyword_tested\r");
    // Each keyword's first title, the second's too when side by side: what
    // a later keyword collected while it waited for its turn goes out too.
    ASSERT_LE(rows.size(), std::string(jobs) == "1" ? 2u : 3u);
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_THAT(rows[i], HasSubstr(corpus[0].title));
    if (std::string(jobs) == "1") {
      EXPECT_EQ(rows.size(), 2u);
    }
  }
}

// A hostile site through the program: every title it could read is one
// UTF-8 line of the output, and the requests that failed show in the exit
// status.
TEST_F(CollectCliTest, HostileSiteStillGivesOneUtf8LinePerReadableTitle) {
  auto corpus = questions("电脑", 12, 600);
  corpus[3].title = "第一行\r\n第二行";
  std::string long_title = "电脑";
  for (int i = 0; i < (1 << 19); ++i) long_title += "题";
  corpus[4].title = long_title;
  FakeBehaviour behaviour;
  behaviour.hostile_questions = {{corpus[1].id, FakeHostile::kCutMidBody},
                                 {corpus[2].id, FakeHostile::kBadBytes},
                                 {corpus[5].id, FakeHostile::kRedirectLoop},
                                 {corpus[6].id, FakeHostile::kManyCookies}};
  behaviour.hostile_results = {{1, FakeHostile::kLongHeaders}};
  behaviour.extra_links = {"60 1", "601\r\nGET /injected HTTP/1.0", std::string(10000, '6')};
  serve(corpus, behaviour);
  Collector run({"--connect-to", site().route(), "-v", "电脑"});
  EXPECT_EQ(run.wait(), 4) << run.err();

  std::vector<std::string> expected;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    if (i == 5) continue;  // ten redirects, then nothing
    expected.push_back(i == 3 ? "第一行  第二行" : corpus[i].title);
  }
  const std::vector<std::string> got = testing::split_lines(run.out());
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    // Bytes of the code page's odd corners (0x80, 0xFF) come out as valid
    // UTF-8 before the title.
    const std::string& line = got[i];
    EXPECT_TRUE(valid_utf8(line));
    if (i == 2) {
      ASSERT_GT(line.size(), expected[i].size());
      EXPECT_TRUE(line.ends_with(expected[i]));
      continue;
    }
    EXPECT_TRUE(line == expected[i]) << line.substr(0, 80);
  }
  // A link that cannot be requested and one the site refuses (414) are
  // failures; their addresses reach the terminal without control characters.
  const std::string err = run.err();
  EXPECT_THAT(err, HasSubstr("/question/60 1.html: no answer"));
  EXPECT_THAT(err, HasSubstr("/question/" + std::string(10000, '6') + ".html: status 414"));
  EXPECT_THAT(err, HasSubstr("1 keyword had failures"));
  for (const FakeRequest& r : site().requests()) {
    EXPECT_EQ(r.path.find_first_of(" \r\n"), std::string::npos) << r.path.substr(0, 80);
  }
}

// The scenarios of a site that sets cookies of every scope and answers late,
// hides its links behind an unclosed one on a 5 MB line, and sends a header
// line of 128 KiB: the program lists what could be read, reports the
// failures, and leaves each request only the cookies of the result page
// just before it.
TEST_F(CollectCliTest, CookiesOfEveryScopeAnUnclosedLinkAndAHugeHeaderLine) {
  const auto corpus = questions("电脑", 15, 700);
  FakeBehaviour behaviour;
  behaviour.scoped_cookies = true;
  behaviour.quirks[corpus[14].id] = FakeQuirk::kSlow;  // answers after the run's time-out
  behaviour.slow_delay = std::chrono::milliseconds(1300);
  behaviour.hostile_results = {{0, FakeHostile::kUnclosedLink}};
  behaviour.hostile_questions = {{corpus[6].id, FakeHostile::kHugeHeaderLine}};
  serve(corpus, behaviour);
  Collector run({"--connect-to", site().route(), "--timeout", "1", "-v", "电脑"});
  EXPECT_EQ(run.wait(), 4) << run.err();
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    if (i != 6 && i != 14) expected.push_back(corpus[i].title);
  }
  EXPECT_EQ(testing::split_lines(run.out()), expected);
  EXPECT_THAT(run.err(), HasSubstr("/question/" + corpus[14].id + ".html: timed out"));
  EXPECT_THAT(run.err(), HasSubstr("/question/" + corpus[6].id + ".html: status 200, broken off"));
  testing::expect_cookie_pattern(site().requests());
}

}  // namespace
}  // namespace qm
