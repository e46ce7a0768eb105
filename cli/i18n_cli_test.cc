// The collector in its user's language: simplified Chinese under zh_CN and
// zh_SG, English under any other locale; --help laid out for a terminal in
// both; plural forms that follow the counts; and output files that are the
// same bytes in every locale. The programs run with the real locales, which
// scripts/setup generates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <locale.h>

#include <cstdio>
#include <regex>

#include "cli/testing/collector.h"
#include "testsupport/servers.h"

namespace qm {
namespace {

using testing::Collector;
using testing::questions;
using testing::read_file;
using testing::split_lines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Env = std::map<std::string, std::optional<std::string>>;

// The locale is only built, not set, so the test process keeps its own locale; the handle is freed
// at once because only whether the C library can build the locale matters.
bool locale_exists(const char* name) {
  const locale_t found = newlocale(LC_ALL_MASK, name, nullptr);
  if (found != nullptr) freelocale(found);
  return found != nullptr;
}

// Every locale variable unset, then `changes`.
Env locale_env(const Env& changes) {
  // Starting from all four variables keeps a value in the test runner's own environment from
  // choosing the language of a case.
  Env env = {{"LC_ALL", std::nullopt},
             {"LC_MESSAGES", std::nullopt},
             {"LANG", std::nullopt},
             {"LANGUAGE", std::nullopt}};
  // Entries in `changes` override the unset ones or add new names. For example, {{"LANG", "C"}}
  // gives LC_ALL, LC_MESSAGES and LANGUAGE unset and LANG set to "C".
  for (const auto& [name, value] : changes) env[name] = value;
  return env;
}

// Only the environment is set; every other field of the setup keeps its default.
Collector::Setup in(const Env& env) {
  Collector::Setup setup;
  setup.env = env;
  return setup;
}

// LC_ALL is used because it outranks LANG and LC_MESSAGES, so these two settings are decided by
// one variable each.
const Env kChinese = locale_env({{"LC_ALL", "zh_CN.UTF-8"}});
const Env kEnglish = locale_env({{"LC_ALL", "C"}});

class I18nCliTest : public testing::SiteTest {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so a machine without these locales
  // reports the missing locale rather than a wrong language. zh_SG is not required: settings()
  // checks for it itself.
  void SetUp() override {
    for (const char* name : {"zh_CN.UTF-8", "en_US.UTF-8"})
      ASSERT_TRUE(locale_exists(name)) << "the locale " << name
                                       << " is missing here; scripts/setup generates it";
  }
};

// The locale variables as a user may set them, and whether they ask for
// Chinese.
struct Setting {
  // Shown through SCOPED_TRACE, so a failure names the setting.
  std::string name;
  Env env;
  // The expected language: true for the Chinese texts, false for the English ones.
  bool chinese;
};

// There are ten fixed settings plus one zh_SG case, eleven in all; each runs the three programs of
// the test that uses them.
std::vector<Setting> settings() {
  std::vector<Setting> all = {
      {"LANG=zh_CN.UTF-8", locale_env({{"LANG", "zh_CN.UTF-8"}}), true},
      {"LC_ALL=zh_CN.UTF-8 over LANG=en_US.UTF-8",
       locale_env({{"LC_ALL", "zh_CN.UTF-8"}, {"LANG", "en_US.UTF-8"}}), true},
      {"LC_MESSAGES=zh_CN.UTF-8", locale_env({{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}),
       true},
      {"LANGUAGE=zh_CN:en with LANG=en_US.UTF-8",
       locale_env({{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "zh_CN:en"}}), true},
      {"no locale variables", locale_env({}), false},
      {"LC_ALL=C", locale_env({{"LC_ALL", "C"}}), false},
      {"LANG=en_US.UTF-8", locale_env({{"LANG", "en_US.UTF-8"}}), false},
      // The C library ignores LANGUAGE in the C locale.
      {"LANGUAGE=zh_CN with LANG=C", locale_env({{"LANG", "C"}, {"LANGUAGE", "zh_CN"}}), false},
      {"LANGUAGE=xx, a language without a catalogue",
       locale_env({{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "xx"}}), false},
      {"LANG=fr_FR.UTF-8, a locale without a catalogue", locale_env({{"LANG", "fr_FR.UTF-8"}}),
       false},
  };
  // Singapore writes simplified Chinese: its catalogue is zh_CN's.
  if (locale_exists("zh_SG.UTF-8")) {
    all.push_back({"LANG=zh_SG.UTF-8", locale_env({{"LANG", "zh_SG.UTF-8"}}), true});
  } else {
    // Without the zh_SG locale, Singapore is asked for through LANGUAGE under en_US, which is not
    // the C locale, so LANGUAGE is honoured.
    all.push_back({"LANGUAGE=zh_SG with LANG=en_US.UTF-8",
                   locale_env({{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "zh_SG"}}), true});
  }
  return all;
}

// For each setting, three runs check the language: --help on standard output, a usage error on
// standard error, and a batch's summary. The batch's standard output must be the same titles in
// every setting.
TEST_F(I18nCliTest, HelpUsageErrorsAndSummarySpeakTheLocalesLanguage) {
  const auto corpus = questions("电脑", 2, 100);
  serve(corpus);
  for (const Setting& s : settings()) {
    SCOPED_TRACE(s.name);
    Collector help({"--help"}, in(s.env));
    // --jobs takes 1 to 256, so 0 is refused with status 2, the two-line usage error.
    Collector usage({"--jobs=0", "电脑"}, in(s.env));
    Collector batch({"--connect-to", site().route(), "电脑"}, in(s.env));
    EXPECT_EQ(help.wait(), 0);
    EXPECT_EQ(usage.wait(), 2);
    EXPECT_EQ(batch.wait(), 0) << batch.err();
    // Standard output carries titles only, so it must not change with the language.
    EXPECT_EQ(batch.out(), testing::title_lines(corpus));
    if (s.chinese) {
      EXPECT_THAT(help.out(), StartsWith("用法：qirvomorvalin-collect [选项]... 关键词...\n"));
      EXPECT_THAT(help.out(), HasSubstr("\n退出状态：\n"));
      EXPECT_THAT(split_lines(usage.err()),
                  ElementsAre("qirvomorvalin-collect: 选项 '--jobs' 需要 1 到 256 之间的整数，而不是 '0'",
                              "请执行 'qirvomorvalin-collect --help' 查看帮助。"));
      // The summary is printed in separate pieces, so only its start and one later piece are
      // matched, not the whole line.
      EXPECT_THAT(batch.err(), StartsWith("qirvomorvalin-collect: 1 个关键词，1 个结果页，2 个问题（列出 2 个，"));
      EXPECT_THAT(batch.err(), HasSubstr("，写出 2 个标题，"));
    } else {
      EXPECT_THAT(help.out(), StartsWith("Usage: qirvomorvalin-collect [OPTION]... KEYWORD...\n"));
      EXPECT_THAT(help.out(), HasSubstr("\nExit status:\n"));
      EXPECT_THAT(split_lines(usage.err()),
                  ElementsAre("qirvomorvalin-collect: option '--jobs' wants a whole number from 1 "
                              "to 256, not '0'",
                              "Try 'qirvomorvalin-collect --help'."));
      EXPECT_THAT(batch.err(),
                  StartsWith("qirvomorvalin-collect: 1 keyword, 1 result page, 2 questions (2 listed, "));
      EXPECT_THAT(batch.err(), HasSubstr(", 2 titles written, "));
    }
  }
}

// The option column of --help: each line that names options, up to where
// its description begins (the whole line when it has none).
std::vector<std::string> option_column(const std::string& help) {
  std::vector<std::string> out;
  for (const std::string& line : split_lines(help)) {
    // Option lines begin with "  -" (a short option) or six blanks and "--" (long-only options).
    // Continuation lines and exit statuses begin otherwise.
    if (!line.starts_with("  -") && !line.starts_with("      --")) continue;
    // A description begins at index 28 (column 29) only when index 27 is a blank and index 28 is
    // not. A longer option keeps its whole line. For example, "
    // --connect-to=HOST:PORT:ADDR:PORT" has 'T' at index 27.
    out.push_back(line.size() > 28 && line[27] == ' ' && line[28] != ' ' ? line.substr(0, 28) : line);
  }
  return out;
}

// In both languages --help fits a terminal of 80 columns without a line
// wrapping, and the Chinese one keeps the English option column, its
// descriptions starting in the same column, and the exit statuses.
TEST_F(I18nCliTest, HelpKeepsItsLayoutInBothLanguages) {
  Collector english({"--help"}, in(kEnglish));
  Collector chinese({"--help"}, in(kChinese));
  ASSERT_EQ(english.wait(), 0);
  ASSERT_EQ(chinese.wait(), 0);
  for (const Collector* help : {&english, &chinese}) {
    // Under 80 means at most 79 columns, the width the translators' notes ask for.
    for (const std::string& line : split_lines(help->out()))
      EXPECT_LT(testing::screen_width(line), 80u) << line;
  }
  // The English --help has 22 option lines; requiring more than 20 keeps the next comparison from
  // passing on two empty columns.
  EXPECT_THAT(option_column(english.out()), ::testing::SizeIs(::testing::Gt(20u)));
  EXPECT_EQ(option_column(chinese.out()), option_column(english.out()));
  // Descriptions continue in their column.
  for (const std::string& line : split_lines(chinese.out())) {
    // Lines beginning with three blanks are continuations or long-only options. Option
    // descriptions continue at 28, exit-status meanings at 7, and long-only options begin at 6.
    if (line.starts_with("   ")) {
      const std::size_t text = line.find_first_not_of(' ');
      EXPECT_TRUE(text == 28 || text == 7 || text == 6) << line;
    }
  }
  // The pattern matches a line of two blanks, a status and then its meaning. The "\n" anchors it
  // to a line's start, and the digits keep option lines out.
  const std::regex status("\n  ([0-9]+) +[^ ]");
  auto statuses = [&status](const std::string& help) {
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(help.begin(), help.end(), status); it != std::sregex_iterator();
         ++it)
      out.push_back((*it)[1]);
    return out;
  };
  // All six statuses, in this order; the Chinese --help must list the same ones.
  EXPECT_THAT(statuses(english.out()), ElementsAre("0", "1", "2", "3", "4", "130"));
  EXPECT_EQ(statuses(chinese.out()), statuses(english.out()));
}

// Errors of every kind, from the options, the keyword list, the store and
// the output, each in English and in Chinese.
TEST_F(I18nCliTest, ErrorsOfEveryKindAreTranslated) {
  serve(questions("电脑", 2, 100));
  testing::ScratchDir dir;
  // A text file, so --db names an existing file that SQLite cannot open as a store.
  testing::write_file(dir / "notes.txt", "not a database\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> stdin_text;
    int status;
    const char* english;
    const char* chinese;
  };
  const std::vector<Case> cases = {
      {"unknown option", {"--colour", "电脑"}, {}, 2, "option '--colour' is not known",
       "未知的选项 '--colour'"},
      {"bad format", {"--format=xml", "电脑"}, {}, 2, "option '--format' wants lines, tsv",
       "选项 '--format' 需要 lines、tsv"},
      {"keyword GBK cannot hold", {"-f", "-"}, "😀\n电脑\n", 4,
       "-:1: character 1 (U+1F600) has no GBK form; keyword skipped",
       "-:1：第 1 个字符（U+1F600）无法用 GBK 表示；已跳过该关键词"},
      {"keywords file missing", {"-f", (dir / "missing.txt").string()}, {}, 2, "cannot read ",
       "无法读取 "},
      {"not a store", {"--db", (dir / "notes.txt").string(), "电脑"}, {}, 2,
       "is not a store (not an SQLite database); name another store",
       "不是存储（不是 SQLite 数据库）；请指定另一个存储"},
      {"nothing to resume", {"--db", (dir / "new.db").string(), "--resume", "电脑"}, {}, 2,
       "the store holds no batch of these keywords to resume",
       "存储中没有这组关键词的批次可以继续"},
      {"output folder missing", {"-o", (dir / "missing" / "titles.txt").string(), "电脑"}, {}, 1,
       "cannot write ", "无法写入 "},
  };
  for (const Case& c : cases) {
    for (const bool chinese : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (chinese ? ", in Chinese" : ", in English"));
      // Every run gets the route to the fake site, even the ones refused before any request.
      std::vector<std::string> args = {"--connect-to", site().route()};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Collector::Setup setup = in(chinese ? kChinese : kEnglish);
      // Only the GBK case has text for standard input; for the others it stays unset.
      setup.stdin_text = c.stdin_text;
      Collector run(args, setup);
      EXPECT_EQ(run.wait(), c.status);
      const std::vector<std::string> lines = split_lines(run.err());
      // ASSERT, so that lines[0] is never read from an empty error output.
      ASSERT_FALSE(lines.empty());
      EXPECT_THAT(lines[0], StartsWith("qirvomorvalin-collect: "));
      EXPECT_THAT(lines[0], HasSubstr(chinese ? c.chinese : c.english));
    }
  }
}

// The summary's counts take their plural forms: "1 keyword", "2 keywords"
// in English; Chinese has one form.
TEST_F(I18nCliTest, SummaryCountsTakeTheirPluralForms) {
  FakeBehaviour behaviour;
  const auto computers = questions("电脑", 1, 100);
  const auto phones = questions("手机", 2, 200);
  const auto travel = questions("旅游", 1, 300);
  // This question's page is an error page, so with --retries=0 the keyword 旅游 ends with failures.
  behaviour.quirks[travel[0].id] = FakeQuirk::kErrorPage;
  serve(testing::concat(testing::concat(computers, phones), travel), behaviour);
  const std::string route = site().route();
  // Requests for the fake site's port 80 go to a loopback port from unused_loopback_port. The case
  // built on this route expects the site to be unreachable.
  const std::string dead = std::string(kFakeSiteHost) + ":80:127.0.0.1:" +
                           std::to_string(testsupport::unused_loopback_port());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<const char*> english;
    std::vector<const char*> chinese;
  };
  // "one repeat left out": with -u and 电脑 given twice, its one question is written once. "two
  // keywords with failures": 旅游 is given twice around 电脑, and both of its lines are listed, in the
  // order given.
  const std::vector<Case> cases = {
      {"one of each",
       {"--connect-to", route, "电脑"},
       {": 1 keyword, 1 result page, 1 question (1 listed, ", ", 1 title written, "},
       {": 1 个关键词，1 个结果页，1 个问题（列出 1 个，", "，写出 1 个标题，"}},
      {"several of each",
       {"--connect-to", route, "电脑", "手机"},
       {": 2 keywords, 2 result pages, 3 questions (3 listed, ", ", 3 titles written, "},
       {": 2 个关键词，2 个结果页，3 个问题（列出 3 个，", "，写出 3 个标题，"}},
      {"one repeat left out",
       {"-u", "--connect-to", route, "电脑", "电脑"},
       {", 1 title written (1 repeat left out), "},
       {"，写出 1 个标题（省略 1 个重复），"}},
      {"one keyword with failures",
       {"--retries=0", "--connect-to", route, "旅游"},
       {": 1 keyword had failures; to run it again, give this line to --keywords-file:\n旅游\n"},
       {": 1 个关键词的采集有失败；要再次采集，请把下面各行交给 --keywords-file：\n旅游\n"}},
      {"two keywords with failures",
       {"--retries=0", "--connect-to", route, "旅游", "电脑", "旅游"},
       {": 2 keywords had failures; to run them again, give these lines to --keywords-file:\n"
        "旅游\n旅游\n"},
       {": 2 个关键词的采集有失败；要再次采集，请把下面各行交给 --keywords-file：\n旅游\n旅游\n"}},
      {"one request, unanswered",
       {"--retries=0", "--connect-to", dead, "电脑"},
       {": the site could not be reached: http://", ", 1 of 1 request failed (0 asked again), "},
       {": 无法访问网站：http://", "，1 个请求中有 1 个失败（重试 0 个），"}},
  };
  for (const Case& c : cases) {
    for (const bool chinese : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (chinese ? ", in Chinese" : ", in English"));
      Collector run(c.args, in(chinese ? kChinese : kEnglish));
      // The exit status differs from case to case and is not the point here; only the wording on
      // standard error is checked.
      run.wait();
      // Each fragment must appear somewhere in standard error; their order is not checked.
      for (const char* text : chinese ? c.chinese : c.english) EXPECT_THAT(run.err(), HasSubstr(text));
    }
  }
}

// What goes to a file is for programs: the same bytes in every locale, in
// every format, written in this process or by side-by-side jobs. German
// writes numbers with a decimal comma: its locale is compiled here
// (localedef, from the sources the locales package ships) and found through
// LOCPATH.
TEST_F(I18nCliTest, OutputFilesAreTheSameBytesInEveryLocale) {
  auto computers = questions("电脑", 12, 100);
  // These titles tempt a conversion: a formula (csv puts an apostrophe in front), a number with a
  // decimal point, and full-width punctuation. Any of them written differently under German or
  // Chinese would change the bytes.
  computers[1].title = "=SUM(1.5,2)";
  computers[2].title = "3.14";
  computers[3].title = "Ａ，全角、标点。";
  serve(testing::concat(computers, questions("手机", 3, 200)));
  testing::ScratchDir locales_dir;
  // The path is quoted for the shell; 2>&1 puts localedef's messages into the same stream.
  const std::string compile = "localedef -i de_DE -f UTF-8 '" +
                              (locales_dir / "de_DE.UTF-8").string() + "' 2>&1";
  ASSERT_EQ(std::system(compile.c_str()), 0) << "localedef cannot make de_DE.UTF-8";
  Env german = locale_env({{"LC_ALL", "de_DE.UTF-8"}});
  // LOCPATH makes the child's C library look for de_DE.UTF-8 in the scratch folder where localedef
  // just compiled it.
  german["LOCPATH"] = locales_dir.path().string();
  const std::vector<Env> locales = {kEnglish, locale_env({{"LANG", "en_US.UTF-8"}}), kChinese,
                                    german};
  // A workbook's sheet and strings: its file also carries the time it was made.
  auto contents = [](const std::filesystem::path& file, const std::string& format) {
    // Every format but xlsx is compared byte for byte. A workbook is compared through two of its
    // zip members, read by Python's zipfile.
    if (format != "xlsx") return read_file(file);
    const std::string command =
        "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
        "sys.stdout.buffer.write(z.read(\"xl/worksheets/sheet1.xml\") + "
        "z.read(\"xl/sharedStrings.xml\"))' '" +
        file.string() + "'";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[4096];
      // The loop reads until fread returns 0, at the end of the pipe.
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
      // Python exits with a non-zero status when the file is not a zip holding both members.
      EXPECT_EQ(pclose(pipe), 0) << "not a workbook: " << file;
    }
    return out;
  };
  // There are five formats, each with one job and with two, and each pair runs in all four
  // locales.
  for (const char* format : {"lines", "tsv", "csv", "jsonl", "xlsx"}) {
    for (const char* jobs : {"1", "2"}) {
      SCOPED_TRACE(std::string(format) + ", -j " + jobs);
      // The first locale's bytes (kEnglish) are the reference the other three are compared with.
      std::optional<std::string> first;
      for (const Env& env : locales) {
        testing::ScratchDir dir;
        const auto file = dir / "titles";
        Collector run({std::string("--format=") + format, "-j", jobs, "--exact", "-o",
                       file.string(), "--connect-to", site().route(), "电脑", "手机"},
                      in(env));
        EXPECT_EQ(run.wait(), 0) << run.err();
        const std::string bytes = contents(file, format);
        EXPECT_FALSE(bytes.empty());
        if (!first) first = bytes;
        // The label is LC_ALL, else LANG, else empty. at() cannot throw, because locale_env puts
        // both keys in every environment.
        EXPECT_EQ(bytes, *first) << "in " << env.at("LC_ALL").value_or(env.at("LANG").value_or(""));
      }
    }
  }
}

}  // namespace
}  // namespace qm
