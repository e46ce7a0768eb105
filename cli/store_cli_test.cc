// The collector with a store: what is new, batches that resume after a
// kill -9, files that cannot serve as a store, two collectors on one store,
// a full disk, and the schema as README.md writes it down.
#include <sqlite3.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "cli/testing/collector.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::Collector;
using testing::questions;
using testing::read_file;
using testing::title_lines;
using ::testing::HasSubstr;

// Every row of `sql` on the SQLite file at `path`, each column as text
// ("NULL" for a null).
std::vector<std::vector<std::string>> rows_of(const std::filesystem::path& path,
                                              const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  EXPECT_EQ(opened, SQLITE_OK) << path;
  sqlite3_stmt* raw_statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw_statement, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db.get());
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw_statement,
                                                                             &sqlite3_finalize);
  while (statement && sqlite3_step(statement.get()) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(statement.get()); ++c) {
      const auto* text = sqlite3_column_text(statement.get(), c);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// What a store holds, without the times: its questions, the sightings of
// each keyword run and how each run ended.
std::vector<std::vector<std::string>> contents(const std::filesystem::path& store) {
  auto all = rows_of(store, "SELECT site_id, address, title FROM question ORDER BY site_id");
  for (auto& row : rows_of(store,
                           "SELECT r.place, k.text, s.pn, s.position, q.site_id, s.keyword_held, "
                           "s.listed FROM sighting s JOIN run r ON r.id = s.run JOIN keyword k ON "
                           "k.id = s.keyword JOIN question q ON q.id = s.question "
                           "ORDER BY r.place, s.pn, s.position"))
    all.push_back(std::move(row));
  for (auto& row : rows_of(store, "SELECT r.batch, r.place, k.text, r.ending FROM run r JOIN keyword k "
                                  "ON k.id = r.keyword ORDER BY r.batch, r.place"))
    all.push_back(std::move(row));
  return all;
}

std::string integrity(const std::filesystem::path& store) {
  const auto rows = rows_of(store, "PRAGMA integrity_check");
  return rows.empty() ? "" : rows[0][0];
}

class StoreCliTest : public testing::SiteTest {
 protected:
  testing::ScratchDir dir_;
  std::filesystem::path store_ = dir_ / "titles.db";

  std::vector<std::string> question_paths() const {
    std::vector<std::string> out;
    for (const FakeRequest& r : site_->requests())
      if (r.path != "/search") out.push_back(r.path);
    return out;
  }
};

// --new writes exactly the questions added since the last run, under their
// keyword, and fetches only their pages; an unchanged site then costs only
// the result pages, also with --exact, whose test the store answers.
TEST_F(StoreCliTest, NewWritesAndFetchesOnlyWhatTheStoreNeverRecorded) {
  auto computers = questions("电脑", 12, 1000);
  computers.push_back({"电脑", "1999", "不相关的标题", "这里什么都没有。"});
  const auto phones = questions("手机", 5, 2000);
  serve(testing::concat(computers, phones));
  Collector first({"--db", store_.string(), "--connect-to", site().route(), "电脑", "手机"});
  ASSERT_EQ(first.wait(), 0) << first.err();
  EXPECT_EQ(first.out(), title_lines(computers) + title_lines(phones));

  // New questions come first in the results, and push the old ones on.
  const auto new_computers = questions("电脑", 3, 3000);
  const auto new_phones = questions("手机", 2, 4000);
  serve(testing::concat(testing::concat(new_computers, computers),
                        testing::concat(new_phones, phones)));
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    testing::ScratchDir scratch;
    const auto copy = scratch / "copy.db";
    std::filesystem::copy_file(store_, copy);
    site().clear_requests();
    Collector again({"--db", copy.string(), "--new", "-j", jobs, "--format=tsv", "--connect-to",
                     site().route(), "电脑", "手机"});
    ASSERT_EQ(again.wait(), 0) << again.err();
    const auto rows = testing::split_lines(again.out());
    ASSERT_EQ(rows.size(), 6u) << again.out();
    EXPECT_EQ(rows[1], "电脑\t0\t1\t3000\thttp://wenda.pelquor.com/question/3000.html\t" +
                           new_computers[0].title + "\tfalse");
    EXPECT_EQ(rows[5], "手机\t0\t2\t4001\thttp://wenda.pelquor.com/question/4001.html\t" +
                           new_phones[1].title + "\tfalse");
    std::vector<std::string> fetched = question_paths();
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched,
              (std::vector<std::string>{"/question/3000.html", "/question/3001.html",
                                        "/question/3002.html", "/question/4000.html",
                                        "/question/4001.html"}));
    EXPECT_EQ(integrity(copy), "ok");
  }

  // Nothing new now; with --exact the store tells which pages held the
  // keyword, so nothing is fetched either.
  Collector recorded({"--db", store_.string(), "--new", "--connect-to", site().route(), "电脑", "手机"});
  ASSERT_EQ(recorded.wait(), 0) << recorded.err();
  site().clear_requests();
  Collector unchanged({"--db", store_.string(), "--new", "--exact", "--connect-to", site().route(), "电脑"});
  ASSERT_EQ(unchanged.wait(), 0) << unchanged.err();
  EXPECT_EQ(unchanged.out(), "");
  EXPECT_EQ(question_paths(), std::vector<std::string>{});
  EXPECT_THAT(unchanged.err(), HasSubstr("16 questions (15 listed, 1 filtered out"));
}

// A batch killed with SIGKILL side by side, then resumed: the output and
// the store are those of a batch that was never interrupted.
TEST_F(StoreCliTest, AKilledBatchResumesToWhatAnUninterruptedOneGives) {
  const std::vector<std::string> keywords = {"电脑", "手机", "健康", "旅游", "学习", "美食"};
  std::vector<FakeQuestion> corpus;
  for (std::size_t k = 0; k < keywords.size(); ++k)
    corpus = testing::concat(corpus, questions(keywords[k], 14, 1000 * (static_cast<long long>(k) + 1)));
  FakeBehaviour slow;
  slow.question_delay = 25ms;
  serve(corpus, slow);
  const auto args = [&](const std::filesystem::path& db, const std::filesystem::path& out) {
    std::vector<std::string> a = {"--db", db.string(), "-j", "3", "--format=jsonl", "-o",
                                  out.string(), "--connect-to", site().route()};
    a.insert(a.end(), keywords.begin(), keywords.end());
    return a;
  };
  Collector whole(args(dir_ / "whole.db", dir_ / "whole.jsonl"));
  ASSERT_EQ(whole.wait(), 0) << whole.err();

  site().clear_requests();
  {
    Collector killed(args(store_, dir_ / "resumed.jsonl"));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (site().requests().size() < 40 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    killed.signal(SIGKILL);
    killed.wait();
  }
  const auto after_kill = contents(store_);
  EXPECT_EQ(integrity(store_), "ok");
  ASSERT_LT(after_kill.size(), contents(dir_ / "whole.db").size());

  auto resumed_args = args(store_, dir_ / "resumed.jsonl");
  resumed_args.insert(resumed_args.begin(), "--resume");
  Collector resumed(resumed_args);
  ASSERT_EQ(resumed.wait(), 0) << resumed.err();
  EXPECT_EQ(read_file(dir_ / "resumed.jsonl"), read_file(dir_ / "whole.jsonl"));
  EXPECT_EQ(contents(store_), contents(dir_ / "whole.db"));
  EXPECT_EQ(integrity(store_), "ok");

  // Without the same keywords there is nothing to resume.
  Collector other({"--db", store_.string(), "--resume", "--connect-to", site().route(), "电脑"});
  EXPECT_EQ(other.wait(), 2);
  EXPECT_THAT(other.err(), HasSubstr("no batch of these keywords to resume"));
  Collector no_store({"--resume", "电脑"});
  EXPECT_EQ(no_store.wait(), 2);
  EXPECT_THAT(no_store.err(), HasSubstr("'--resume' needs a store"));
}

// Interrupted side by side while the first keyword is still running, the
// batch writes what the later ones collected: the store records those rows
// as written, and a later --new would not write them again.
TEST_F(StoreCliTest, AnInterruptedBatchWritesWhatTheStoreRecordsAsWritten) {
  const auto slow = questions("电脑", 3, 1000);
  const auto quick = questions("手机", 4, 2000);
  FakeBehaviour behaviour;
  behaviour.quirks[slow[1].id] = FakeQuirk::kSlow;
  behaviour.slow_delay = 20s;
  serve(testing::concat(slow, quick), behaviour);
  Collector run({"--db", store_.string(), "--new", "-j", "2", "--connect-to", site().route(),
                 "电脑", "手机"});
  ASSERT_TRUE(testing::wait_for_request(site(), "/question/" + slow[1].id + ".html"));
  ASSERT_TRUE(testing::wait_for_request(site(), "/question/" + quick.back().id + ".html"));
  std::this_thread::sleep_for(300ms);  // the last page reaches the batch
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 130);
  // The first keyword's page was still in flight: neither written nor
  // recorded.
  EXPECT_EQ(run.out(), title_lines(quick));
  EXPECT_EQ(rows_of(store_, "SELECT count(*) FROM sighting WHERE listed = 1")[0][0], "4");
}

// A file that cannot serve as a store: one line, status 2, before any
// request, and neither the file nor the output file changed.
TEST_F(StoreCliTest, AFileThatIsNoStoreIsRefusedUntouched) {
  const auto questions_ = questions("电脑", 3, 1000);
  serve(questions_);
  // A real store to damage and to date forward.
  Collector made({"--db", store_.string(), "--connect-to", site().route(), "电脑"});
  ASSERT_EQ(made.wait(), 0) << made.err();
  const std::string store_bytes = read_file(store_);
  ASSERT_GT(store_bytes.size(), 4096u);

  std::string damaged = store_bytes;
  for (std::size_t i = 100; i < 4096; ++i) damaged[i] = static_cast<char>(0xA5);
  const auto newer_path = dir_ / "newer.db";
  std::filesystem::copy_file(store_, newer_path);
  rows_of(newer_path, "PRAGMA user_version = 99");
  const std::string newer = read_file(newer_path);

  const bool root = ::geteuid() == 0;
  // Permissions do not stop root: the read-only cases run as nobody.
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                              "--clear-groups", "--"};
  struct Case {
    const char* name;
    std::string bytes;
    std::filesystem::perms file_mode = std::filesystem::perms(0644);
    bool read_only_folder = false;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"a PNG image", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(200, 'x'),
       std::filesystem::perms(0644), false, "not"},
      {"a text file", "电脑\n手机\n", std::filesystem::perms(0644), false, "not"},
      {"a damaged store", damaged, std::filesystem::perms(0644), false, ""},
      {"a store of a newer version", newer, std::filesystem::perms(0644), false, "newer"},
      {"a read-only file", store_bytes, std::filesystem::perms(0444), false, "read-only"},
      {"a file in a read-only folder", store_bytes, std::filesystem::perms(0644), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir scratch;
    std::filesystem::permissions(scratch.path(), std::filesystem::perms(0777));
    const auto folder = scratch / "store";
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms(0777));
    const auto file = folder / "titles.db";
    testing::write_file(file, c.bytes);
    std::filesystem::permissions(file, c.file_mode);
    const auto out = scratch / "out.txt";
    testing::write_file(out, "yesterday\n");
    std::filesystem::permissions(out, std::filesystem::perms(0666));
    if (c.read_only_folder) std::filesystem::permissions(folder, std::filesystem::perms(0555));
    site().clear_requests();
    Collector::Setup setup;
    const bool permission_case = c.file_mode != std::filesystem::perms(0644) || c.read_only_folder;
    if (root && permission_case) setup.wrapper = as_nobody;
    Collector run({"--db", file.string(), "-o", out.string(), "--connect-to", site().route(), "电脑"},
                  setup);
    EXPECT_EQ(run.wait(), 2);
    const auto lines = testing::split_lines(run.err());
    ASSERT_EQ(lines.size(), 1u) << run.err();
    EXPECT_THAT(lines[0], ::testing::StartsWith("qirvomorvalin-collect: "));
    EXPECT_THAT(lines[0], HasSubstr(c.says));
    EXPECT_EQ(read_file(file), c.bytes);
    EXPECT_EQ(read_file(out), "yesterday\n");
    EXPECT_TRUE(site().requests().empty());
    std::filesystem::permissions(folder, std::filesystem::perms(0777));
  }
}

// A second collector on a store in use waits a bounded time, then says so;
// the first goes on, and the store stays whole.
TEST_F(StoreCliTest, ASecondCollectorOnTheStoreWaitsThenSaysSo) {
  FakeBehaviour slow;
  slow.question_delay = 400ms;
  serve(questions("电脑", 30, 1000), slow);
  Collector first({"--db", store_.string(), "--connect-to", site().route(), "电脑"});
  ASSERT_TRUE(testing::wait_for_request(site(), "/question/1000.html"));
  Collector second({"--db", store_.string(), "--connect-to", site().route(), "电脑"});
  EXPECT_EQ(second.wait(), 2);
  EXPECT_THAT(second.err(), HasSubstr("in use by another collector"));
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 130);
  EXPECT_EQ(integrity(store_), "ok");
  const auto runs = rows_of(store_, "SELECT ending FROM run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0][0], "interrupted");
}

// A store that cannot grow (a file-size limit stands in for a full disk):
// status 1, a line that names the store, and every page committed before
// is there.
TEST_F(StoreCliTest, AFullDiskEndsTheBatchKeepingWhatWasCommitted) {
  std::vector<std::string> keywords;
  std::vector<FakeQuestion> corpus;
  for (int k = 0; k < 12; ++k) {
    keywords.push_back("关键词" + std::to_string(k));
    corpus = testing::concat(corpus, questions(keywords.back(), 40, 10000 * (k + 1)));
  }
  serve(corpus);
  Collector made({"--db", store_.string(), "--connect-to", site().route(), keywords[0]});
  ASSERT_EQ(made.wait(), 0) << made.err();
  const auto size = std::filesystem::file_size(store_);
  Collector::Setup limited;
  limited.wrapper = {"prlimit", "--fsize=" + std::to_string(size + 16384), "--"};
  std::vector<std::string> args = {"--db", store_.string(), "--connect-to", site().route()};
  args.insert(args.end(), keywords.begin() + 1, keywords.end());
  Collector full(args, limited);
  EXPECT_EQ(full.wait(), 1);
  EXPECT_THAT(full.err(), HasSubstr(store_.string()));
  EXPECT_EQ(integrity(store_), "ok");
  const auto sightings = rows_of(store_, "SELECT count(*) FROM sighting");
  ASSERT_EQ(sightings.size(), 1u);
  EXPECT_GT(std::stoi(sightings[0][0]), 40);
}

// README.md writes the schema down: it is the schema of a store the program
// makes, statement for statement, and its version.
TEST_F(StoreCliTest, TheSchemaInTheReadmeIsTheStoresOwn) {
  serve(questions("电脑", 2, 1000));
  Collector made({"--db", store_.string(), "--connect-to", site().route(), "电脑"});
  ASSERT_EQ(made.wait(), 0) << made.err();
  std::vector<std::string> actual;
  for (const auto& row : rows_of(store_, "SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY rowid"))
    actual.push_back(row[0]);

  const char* source = std::getenv("QM_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string readme = read_file(std::filesystem::path(source) / "README.md");
  const std::size_t begin = readme.find("```sql\n-- The collector's store");
  ASSERT_NE(begin, std::string::npos);
  const std::size_t end = readme.find("```", begin + 6);
  const std::string block = readme.substr(begin + 7, end - begin - 7);
  std::vector<std::string> written;
  std::string statement;
  for (const std::string& line : testing::split_lines(block)) {
    if (statement.empty() && (line.empty() || line.starts_with("--"))) continue;
    statement += (statement.empty() ? "" : "\n") + line;
    if (line.ends_with(";")) {
      statement.pop_back();
      written.push_back(statement);
      statement.clear();
    }
  }
  EXPECT_EQ(written, actual);
  EXPECT_THAT(block, HasSubstr("PRAGMA user_version = " +
                               rows_of(store_, "PRAGMA user_version").at(0).at(0)));
}

// The README's block of shell lines that begins with `first`, without the
// indentation, up to the blank line after it.
std::string readme_block(const std::string& readme, const std::string& first) {
  std::size_t at = readme.find("\n    " + first);
  EXPECT_NE(at, std::string::npos) << first;
  if (at == std::string::npos) return "";
  std::string block;
  for (std::size_t pos = at + 1; pos < readme.size();) {
    const std::size_t nl = readme.find('\n', pos);
    const std::string line = readme.substr(pos, nl - pos);
    if (!line.starts_with("    ")) break;
    block += line.substr(4) + "\n";
    pos = nl + 1;
  }
  return block;
}

// Every sqlite3 recipe of README.md, run as it stands on stores the
// collector made: a store per slice of GNU parallel, merged into one, then
// the questions new today, the CSV export and the keywords that found
// nothing.
TEST_F(StoreCliTest, TheReadmesStoreRecipesWork) {
  const std::vector<std::string> keywords = {"电脑", "手机", "健康", "无结果"};
  const auto corpus = testing::concat(
      testing::concat(questions("电脑", 12, 1000), questions("手机", 5, 2000)),
      questions("健康", 3, 3000));
  serve(corpus);
  const char* source = std::getenv("QM_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string readme = read_file(std::filesystem::path(source) / "README.md");
  const std::size_t sql_at = readme.find("```sql\n-- merge.sql");
  ASSERT_NE(sql_at, std::string::npos);
  const std::size_t sql_end = readme.find("```", sql_at + 6);
  testing::write_file(dir_ / "merge.sql", readme.substr(sql_at + 7, sql_end - sql_at - 7));

  std::string slices = readme_block(readme, "parallel --pipe -N 50 --keep-order -j 4 \\\n        qirvomorvalin-collect --format=jsonl -q --db");
  const std::size_t n = slices.find("-N 50");
  ASSERT_NE(n, std::string::npos);
  slices.replace(n, 5, "-N 2");
  std::filesystem::create_directories(dir_ / "bin");
  testing::write_file(dir_ / "bin/qirvomorvalin-collect",
                      "#!/bin/sh\nexec '" QM_COLLECT_CLI "' --connect-to " + site().route() +
                          " \"$@\"\n");
  std::filesystem::permissions(dir_ / "bin/qirvomorvalin-collect", std::filesystem::perms(0755));
  std::string list;
  for (const std::string& k : keywords) list += k + "\n";
  testing::write_file(dir_ / "keywords.txt", list);
  const auto run = [&](const std::string& name, const std::string& script) {
    testing::write_file(dir_ / (name + ".sh"), "set -e\ncd '" + dir_.path().string() + "'\nPATH='" +
                                                    (dir_ / "bin").string() + "':\"$PATH\"\n" +
                                                    script);
    const std::string command = "bash '" + (dir_ / (name + ".sh")).string() + "' > '" +
                                (dir_ / (name + ".out")).string() + "' 2> '" +
                                (dir_ / (name + ".err")).string() + "' < /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << name << ": " << read_file(dir_ / (name + ".err"));
    return read_file(dir_ / (name + ".out"));
  };
  run("slices", slices);
  ASSERT_TRUE(std::filesystem::exists(dir_ / "slice2.db"));
  run("merge", readme_block(readme, "cp slice1.db all.db"));
  const auto all = dir_ / "all.db";
  EXPECT_EQ(integrity(all), "ok");
  EXPECT_EQ(rows_of(all, "SELECT count(*) FROM question")[0][0], "20");
  EXPECT_EQ(rows_of(all, "SELECT count(*) FROM sighting")[0][0], "20");
  EXPECT_EQ(rows_of(all, "SELECT count(*) FROM run WHERE ending = 'complete'")[0][0], "4");

  const auto with_store = [](std::string recipe) {
    for (std::size_t at; (at = recipe.find("titles.db")) != std::string::npos;)
      recipe.replace(at, 9, "all.db");
    return recipe;
  };
  const std::string today = run("today", with_store(readme_block(readme, "sqlite3 -header -column titles.db")));
  for (const FakeQuestion& q : corpus) EXPECT_THAT(today, HasSubstr(q.title));
  run("csv", with_store(readme_block(readme, "{ printf")));
  const auto csv = testing::split_lines(read_file(dir_ / "questions.csv"));
  ASSERT_EQ(csv.size(), corpus.size() + 1);
  EXPECT_EQ(csv[0], "\xEF\xBB\xBFkeyword,id,address,title,first_seen,last_seen");
  const std::string nothing = run("nothing", with_store(readme_block(readme, "sqlite3 titles.db \"")));
  EXPECT_EQ(nothing, "无结果\n");
}

}  // namespace
}  // namespace qm
