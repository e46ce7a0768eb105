// The collector on a terminal: one status line, cleared before every other
// line, so that titles and status never share a line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/testing/collector.h"

namespace qm {
namespace {

using testing::Collector;
using testing::questions;
using testing::screen_lines;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class TerminalCliTest : public testing::SiteTest {};

TEST_F(TerminalCliTest, TitlesAndStatusNeverShareALine) {
  auto a = questions("电脑", 12, 1000);
  const auto b = questions("手机", 3, 2000);
  a[2].title = "短";  // shorter than the status line it follows
  a[5].title = "标题里有\x1b[2J和\x07";
  FakeBehaviour behaviour;
  behaviour.quirks[a[7].id] = FakeQuirk::kErrorPage;
  serve(testing::concat(a, b), behaviour);
  for (const char* term : {"xterm", "dumb"}) {
    for (const char* jobs : {"1", "2"}) {
      SCOPED_TRACE(std::string("TERM=") + term + ", --jobs " + jobs);
      const auto run = testing::run_on_terminal(
          {"-v", "--retries=0", "-j", jobs, "--connect-to", site().route(), "电脑", "手机"},
          {{"TERM", term}});
      EXPECT_EQ(run.status, 4);
      const bool dumb = std::string(term) == "dumb";
      if (dumb) {
        EXPECT_EQ(run.bytes.find('\x1b'), std::string::npos);
      } else {
        EXPECT_THAT(run.bytes, HasSubstr("\x1b[K"));
      }
      // The progress line was there while the batch ran ...
      EXPECT_THAT(run.bytes, HasSubstr("/2 keywords, "));
      EXPECT_THAT(run.bytes, HasSubstr(", 电脑, result page 1"));
      // ... and every line left on the screen is a title or a message.
      std::vector<std::string> titles;
      for (const std::string& line : screen_lines(run.bytes)) {
        if (line.starts_with("qirvomorvalin-collect: ")) {
          EXPECT_THAT(line, Not(HasSubstr("/2 keywords"))) << line;
          continue;
        }
        titles.push_back(line);
      }
      std::vector<std::string> expected;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i == 7) continue;
        expected.push_back(i == 5 ? "标题里有 [2J和" : a[i].title);
      }
      for (const FakeQuestion& q : b) expected.push_back(q.title);
      expected.push_back("电脑");  // the keyword to run again, after the summary
      EXPECT_EQ(titles, expected);
    }
  }
}

TEST_F(TerminalCliTest, NoStatusLineWhenStandardErrorIsNoTerminalOrWhenQuiet) {
  serve(questions("健康", 3, 1000));
  Collector piped({"--connect-to", site().route(), "健康"});
  EXPECT_EQ(piped.wait(), 0);
  EXPECT_EQ(piped.err().find('\r'), std::string::npos);
  EXPECT_THAT(piped.err(), Not(HasSubstr("keyword 1/1")));

  const auto quiet = testing::run_on_terminal({"-q", "--connect-to", site().route(), "健康"},
                                              {{"TERM", "xterm"}});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.bytes, "健康问题第1号\r\n健康问题第2号\r\n健康问题第3号\r\n");
}

TEST_F(TerminalCliTest, StatusLineFitsTheTerminalWidth) {
  const std::string long_keyword(200, 'k');
  serve({{long_keyword, "1", "title", "body"}});
  const auto run = testing::run_on_terminal({"--connect-to", site().route(), long_keyword},
                                            {{"TERM", "xterm"}});
  EXPECT_EQ(run.status, 0);
  // Every status line ends before the 80th column: nothing wraps.
  std::size_t at = 0;
  while ((at = run.bytes.find("\rkeyword 1/1", at)) != std::string::npos) {
    const std::size_t end = run.bytes.find("\x1b[K", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - at - 1, 79u);
    at = end;
  }
  EXPECT_THAT(screen_lines(run.bytes), ::testing::Contains(StartsWith("title")));
}

// With several keywords the status line is a progress line: a bar, the
// keywords done of all, titles, the time left, failures, the rate. On a
// narrow terminal and a wide one, in English and in Chinese (whose
// characters take two columns), it never wraps, and no title shares its
// line.
TEST_F(TerminalCliTest, ProgressLineFitsNarrowAndWideTerminals) {
  std::vector<std::string> keywords;
  std::vector<FakeQuestion> corpus;
  for (int k = 0; k < 6; ++k) {
    keywords.push_back("关键词" + std::to_string(k));
    corpus = testing::concat(corpus, questions(keywords.back(), 12, 1000 * (k + 1)));
  }
  FakeBehaviour behaviour;
  behaviour.question_delay = std::chrono::milliseconds(30);
  behaviour.quirks[corpus[3].id] = FakeQuirk::kErrorPage;
  serve(corpus, behaviour);
  // The locale, and how the progress line's parts read in it.
  struct Language {
    const char* locale;
    const char* start;  // after the bar
    const char* time_left;
    const char* failed;
    const char* rate;
  };
  const Language languages[] = {
      {"C", "\\[[#-]+\\] [0-6]/6 keywords.*", " left", " failed, ", " titles/s"},
      {"zh_CN.UTF-8", "\\[[#-]+\\] 关键词 [0-6]/6.*", "剩余 ", "，失败 ", "，每秒 "},
  };
  for (const Language& language : languages) {
    for (const unsigned short columns : {40, 120}) {
      for (const char* term : {"xterm", "dumb"}) {
        SCOPED_TRACE(std::to_string(columns) + " columns, TERM=" + term + ", LC_ALL=" +
                     language.locale);
        std::vector<std::string> args = {"--retries=0", "-j", "2", "--connect-to", site().route()};
        args.insert(args.end(), keywords.begin(), keywords.end());
        const auto run = testing::run_on_terminal(
            args, {{"TERM", term}, {"LC_ALL", language.locale}}, columns);
        EXPECT_EQ(run.status, 4);
        // Each drawing of the line, from its carriage return to what ends it.
        std::size_t drawn = 0;
        bool with_time_left = false;
        for (std::size_t at = 0; (at = run.bytes.find("\r[", at)) != std::string::npos; ++at) {
          const std::size_t end = run.bytes.find_first_of("\r\n\x1b", at + 1);
          const std::string line = run.bytes.substr(at + 1, end - at - 1);
          EXPECT_LT(testing::screen_width(line), columns) << line;
          EXPECT_THAT(line, ::testing::MatchesRegex(language.start)) << line;
          with_time_left = with_time_left || line.find(language.time_left) != std::string::npos;
          ++drawn;
        }
        EXPECT_GT(drawn, 0u);
        if (columns == 120) {
          EXPECT_TRUE(with_time_left);
          EXPECT_THAT(run.bytes, HasSubstr(language.failed));
          EXPECT_THAT(run.bytes, HasSubstr(language.rate));
        }
        // Titles and messages only are left on the screen.
        for (const std::string& line : screen_lines(run.bytes)) {
          EXPECT_THAT(line, Not(StartsWith("["))) << line;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qm
