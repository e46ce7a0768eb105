// The Chinese manual pages, rendered by man-db as a reader in a zh_CN.UTF-8
// locale sees them: without a warning from man or groff, with their sections
// and no markup left in the text, and naming every option, field and status
// the English page names.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Rendered {
  int status = -1;
  std::string page;      // standard output
  std::string messages;  // standard error
};

// A temporary folder, removed with everything in it.
struct ScratchDir {
  ScratchDir() {
    std::string name = (fs::temp_directory_path() / "qm-man-XXXXXX").string();
    if (mkdtemp(name.data())) path = name;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  fs::path path;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// `man -l` on `file` at 80 columns, with groff's warnings, in `locale`.
Rendered render(const std::string& file, const std::string& locale) {
  const ScratchDir dir;
  if (dir.path.empty()) return {};
  const std::string command = "env -u LC_ALL -u LC_MESSAGES -u LANGUAGE LANG=" + locale +
                              " MANWIDTH=80 man --warnings -l -P cat '" + file + "' >'" +
                              (dir.path / "page").string() + "' 2>'" +
                              (dir.path / "messages").string() + "'";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir.path / "page"),
          read_file(dir.path / "messages")};
}

// The first group of every match of `pattern` in `text`, where a word broken
// after a hyphen at the end of a line is whole again.
std::set<std::string> all_of(const std::string& page, const std::string& pattern) {
  const std::string text = std::regex_replace(page, std::regex("-\n +"), "-");
  const std::regex re(pattern);
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    found.insert((*it)[1].str());
  }
  return found;
}

struct PagePair {
  const char* name;
  const char* english;
  const char* chinese;
  std::vector<const char*> sections;  // the Chinese page's headings
};

const std::vector<PagePair>& pages() {
  static const std::vector<PagePair> pairs = {
      {"qirvomorvalin-collect(1)", QM_COLLECT_PAGE, QM_COLLECT_PAGE_ZH,
       {"名称", "概述", "描述", "选项", "格式", "存储", "繁忙的网站", "退出状态", "示例", "参见"}},
#ifdef QM_APP_PAGE
      {"qirvomorvalin(1)", QM_APP_PAGE, QM_APP_PAGE_ZH,
       {"名称", "概述", "描述", "退出状态", "环境", "文件", "参见"}},
#endif
  };
  return pairs;
}

class ChineseManPages : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const locale_t found = newlocale(LC_ALL_MASK, "zh_CN.UTF-8", nullptr);
    locale_missing_ = found == nullptr;
    if (found) freelocale(found);
  }
  void SetUp() override {
    ASSERT_FALSE(locale_missing_) << "the locale zh_CN.UTF-8 is missing here; scripts/setup "
                                     "generates it";
  }
  static bool locale_missing_;
};
bool ChineseManPages::locale_missing_ = false;

TEST_F(ChineseManPages, RenderWithoutWarningsInTheirSections) {
  for (const PagePair& pair : pages()) {
    SCOPED_TRACE(pair.name);
    const Rendered zh = render(pair.chinese, "zh_CN.UTF-8");
    EXPECT_EQ(zh.status, 0);
    EXPECT_EQ(zh.messages, "") << "man or groff warned";
    for (const char* section : pair.sections) {
      EXPECT_NE(zh.page.find(std::string("\n") + section + "\n"), std::string::npos)
          << "no section " << section << " in\n"
          << zh.page;
    }
    EXPECT_NE(zh.page.find("QirvoMorvalin " QM_VERSION), std::string::npos);
    // scdoc takes _ and * beside a Chinese character for text, not markup.
    EXPECT_EQ(all_of(zh.page, "([\\x80-\\xff][_*]|[_*][\\x80-\\xff])"), std::set<std::string>())
        << "markup left in the text";
  }
}

// What stays English in both pages: options, environment variables, field
// and format names, exit statuses, status codes and defaults, other pages.
TEST_F(ChineseManPages, NameEverythingTheEnglishPagesName) {
  const std::vector<std::string> patterns = {
      "(?:^|[^\\w-])(--?[a-zA-Z][a-zA-Z-]*)",
      "\\b([A-Z][A-Z_]{2,})\\b",
      "\\b([a-z]+_[a-z_]+)\\b",
      "\\b([0-9]{1,3})\\b",
      "([a-z-]+\\([0-9]\\))",
  };
  // The English headings and placeholders, which are translated.
  const std::set<std::string> translated = {
      "NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FORMATS", "STORE", "BUSY", "SITES", "EXIT",
      "STATUS", "EXAMPLES", "SEE", "ALSO", "ENVIRONMENT", "FILES", "FILE", "KEYWORD",
      "OPTION", "FORMAT", "SECONDS", "HOST", "PORT", "ADDR"};
  for (const PagePair& pair : pages()) {
    SCOPED_TRACE(pair.name);
    const Rendered en = render(pair.english, "en_US.UTF-8");
    const Rendered zh = render(pair.chinese, "zh_CN.UTF-8");
    ASSERT_EQ(en.status, 0) << en.messages;
    for (const std::string& pattern : patterns) {
      const std::set<std::string> in_chinese = all_of(zh.page, pattern);
      for (const std::string& term : all_of(en.page, pattern)) {
        if (translated.count(term) == 0) {
          EXPECT_EQ(in_chinese.count(term), 1u)
              << "the Chinese page lacks \"" << term << "\" of the English one";
        }
      }
    }
  }
}

}  // namespace
