// The output formats, parsed back, and titles cleaned of control
// characters on every output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/testing/collector.h"

namespace qm {
namespace {

using testing::Collector;
using testing::questions;
using testing::read_file;
using ::testing::HasSubstr;

// The fields of one record, in the formats' order.
using Row = std::vector<std::string>;
// The header row that CSV and TSV write first; JSON Lines has none, but each object must carry
// exactly these seven keys, which parse_jsonl checks by count.
const Row kHeader = {"keyword", "pn", "position", "id", "address", "title", "keyword_tested"};

// RFC 4180: CRLF between records, quoted fields with doubled quotes.
std::vector<Row> parse_csv(const std::string& text) {
  std::vector<Row> rows;
  Row row;
  std::string field;
  bool quoted = false;
  // Walks the text one character at a time with a single quoted flag: inside quotes a doubled
  // quote yields one quote and skips the second, a lone quote closes the field, and commas and
  // line breaks are kept as content. Outside quotes only CRLF ends a record, so a bare LF stays in
  // the field. Example: "a""b",c followed by CRLF gives the row {a"b, c}.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(field);
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      row.push_back(field);
      rows.push_back(row);
      row.clear();
      field.clear();
      ++i;
    } else {
      field += c;
    }
  }
  // A record still being built means the output ended without its final CRLF; empty text gives no
  // rows and passes.
  EXPECT_TRUE(row.empty() && field.empty()) << "the last record lacks its CRLF";
  return rows;
}

std::vector<Row> parse_tsv(const std::string& text) {
  std::vector<Row> rows;
  for (const std::string& line : testing::split_lines(text)) {
    Row row;
    std::size_t start = 0;
    // Splits at every tab, so n tabs give n+1 fields and no field can hold a tab; an empty line
    // gives one empty field.
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      row.push_back(line.substr(start, tab - start));
    row.push_back(line.substr(start));
    rows.push_back(row);
  }
  return rows;
}

std::vector<Row> parse_jsonl(const std::string& text) {
  std::vector<Row> rows;
  for (const std::string& line : testing::split_lines(text)) {
    // Invalid JSON makes parse throw, which fails the test; size() counts the object's keys.
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j.size(), kHeader.size());
    // pn and position come back as JSON numbers and keyword_tested as a bool; they are turned into
    // strings so rows compare directly with the CSV and TSV rows.
    rows.push_back({j.at("keyword").get<std::string>(), std::to_string(j.at("pn").get<int>()),
                    std::to_string(j.at("position").get<int>()), j.at("id").get<std::string>(),
                    j.at("address").get<std::string>(), j.at("title").get<std::string>(),
                    j.at("keyword_tested").get<bool>() ? "true" : "false"});
  }
  return rows;
}

Row row_of(const std::string& keyword, int pn, int position, const FakeQuestion& q,
           const std::string& title, bool tested) {
  return {keyword, std::to_string(pn), std::to_string(position), q.id,
          "http://wenda.pelquor.com/question/" + q.id + ".html", title,
          tested ? "true" : "false"};
}

class FormatsCliTest : public testing::SiteTest {};

TEST_F(FormatsCliTest, EveryFormatParsesBackToTheFieldsOfEachTitle) {
  auto corpus = questions("电脑", 12, 500);
  corpus[0].title = "逗号,引号\"在\"标题里";
  corpus[1].title = "换行\r\n在标题里";
  corpus[2].title = "制表\t符";
  corpus[11].title = "第二页的\"题\"";
  std::vector<Row> expected;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    std::string title = corpus[i].title;
    // Control characters become one blank each, so CRLF turns into two blanks and the tab into
    // one.
    if (i == 1) title = "换行  在标题里";
    if (i == 2) title = "制表 符";
    // Pages hold ten questions: i below 10 gives pn 0, later ones pn 10, and position restarts at
    // 1, so i = 11 gives pn 10, position 2.
    expected.push_back(row_of("电脑", i < 10 ? 0 : 10, static_cast<int>(i % 10) + 1, corpus[i],
                              title, true));
  }
  serve(corpus);
  struct Case {
    std::string format;
    bool bom;
    std::vector<Row> (*parse)(const std::string&);
    bool header;
  };
  const std::vector<Case> cases = {
      {"csv", false, parse_csv, true},
      {"csv", true, parse_csv, true},
      {"tsv", false, parse_tsv, true},
      {"jsonl", false, parse_jsonl, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + (c.bom ? " with BOM" : ""));
    std::vector<std::string> args = {"--format=" + c.format, "--exact", "--connect-to",
                                     site().route(), "电脑"};
    if (c.bom) args.insert(args.begin(), "--bom");
    Collector run(args);
    EXPECT_EQ(run.wait(), 0) << run.err();
    std::string out = run.out();
    // The BOM is the three UTF-8 bytes EF BB BF; it is removed so the parser sees the first field
    // name.
    EXPECT_EQ(out.starts_with("\xEF\xBB\xBF"), c.bom);
    if (c.bom) out.erase(0, 3);
    std::vector<Row> rows = c.parse(out);
    if (c.header) {
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows.front(), kHeader);
      rows.erase(rows.begin());
    }
    EXPECT_EQ(rows, expected);
  }
  // Without --exact the keyword test is not applied.
  Collector fuzzy({"--format=tsv", "--max-pages=1", "--connect-to", site().route(), "电脑"});
  EXPECT_EQ(fuzzy.wait(), 0);
  const auto rows = parse_tsv(fuzzy.out());
  // Eleven rows are the header plus the ten titles of one page; the last field of the first title
  // row must be false.
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[1].back(), "false");
}

TEST_F(FormatsCliTest, ControlCharactersInTitlesBecomeBlanksOnEveryOutput) {
  auto corpus = questions("手机", 3, 600);
  // Clear the screen, write the clipboard (OSC 52), ring, back up, delete.
  corpus[0].title = "清屏\x1b[2J\x1b[H标题";
  corpus[1].title = "剪贴板\x1b]52;c;aGk=\x07标题\x08\x7f";
  corpus[2].title = "\x01\x02\x03\x04\x05\x06\x0b\x0c\x0e\x0f\x10\x1a\x1c\x1d\x1e\x1f完";
  // One blank per control byte: each ESC and the BEL become one blank, backspace and DEL two, the
  // sixteen bytes of the last title sixteen, while the printable rest such as [2J stays.
  const std::vector<std::string> clean = {"清屏 [2J [H标题", "剪贴板 ]52;c;aGk= 标题  ",
                                          std::string(16, ' ') + "完"};
  serve(corpus);
  testing::ScratchDir dir;
  for (const std::string format : {"lines", "tsv", "csv", "jsonl"}) {
    for (const bool to_file : {false, true}) {
      SCOPED_TRACE(format + (to_file ? " to a file" : " to standard output"));
      std::vector<std::string> args = {"--format", format, "--connect-to", site().route(), "手机"};
      const auto file = dir / ("out." + format);
      if (to_file) args.insert(args.begin(), {"--output", file.string()});
      Collector run(args);
      EXPECT_EQ(run.wait(), 0) << run.err();
      const std::string out = to_file ? read_file(file) : run.out();
      // Every byte must be printable ASCII or a byte of a multi-byte UTF-8 character (0x80 and
      // up), apart from the format's own separators: LF everywhere, CR only for CSV's CRLF, tab
      // only in TSV.
      for (char ch : out) {
        const auto c = static_cast<unsigned char>(ch);
        const bool separator = c == '\n' || (c == '\r' && format == "csv") ||
                               (c == '\t' && format == "tsv");
        EXPECT_TRUE((c >= 0x20 && c != 0x7F) || separator) << "byte " << int{c};
      }
      for (const std::string& title : clean) EXPECT_THAT(out, HasSubstr(title));
      // Three titles, plus the header line that only TSV and CSV write.
      EXPECT_EQ(testing::split_lines(out).size(), 3u + (format == "tsv" || format == "csv"));
    }
  }
}

}  // namespace
}  // namespace qm
