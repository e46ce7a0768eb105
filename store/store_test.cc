/*
 * Tests the Store through its public calls, and checks the SQLite file itself with a plain
 * connection once the store is closed. Helpers make throw-away folders, ready-made stores and
 * pages of sightings. Some tests fork child processes, linked to the test by pipes, to act as a
 * second collector, an unprivileged user or a killed collector. The StoreRecords fixture opens a
 * fresh store per test with a fixed clock, so recorded times can be compared exactly. Tests of
 * opening check the error's kind and message, and check that a refused file's bytes and journal
 * files are left as they were.
 */
#include "store/store.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qm::store {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Kind = Error::Kind;

// A file that cannot be opened reads as an empty string; the read-only test depends on this when
// no store exists, comparing before and after.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Truncates first, so writing "" leaves an existing, empty file, which is the starting point of
// every bad-file case.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A fresh folder, removed with everything in it (read-only parts too).
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer that pattern.data()
    // gives.
    std::string pattern = (fs::temp_directory_path() / "qm-store-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
    // The forked child that drops root to the nobody user must be able to traverse this folder to
    // reach the store.
    fs::permissions(path_, fs::perms(0755));  // reachable for a test's other user
  }
  ~TempFolder() {
    std::error_code ignored;
    // Tests leave folders at 0555. remove_all cannot delete entries inside a folder without write
    // permission, so each folder gets owner_all back first. Errors are ignored so that the
    // destructor never throws.
    for (const auto& entry : fs::recursive_directory_iterator(path_, ignored)) {
      if (entry.is_directory(ignored)) fs::permissions(entry.path(), fs::perms::owner_all, ignored);
    }
    fs::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Rows of a query on a plain SQLite connection (the store must be closed),
// each row's columns joined by '|'.
std::vector<std::string> query(const std::string& path, const std::string& sql) {
  // Opens without SQLITE_OPEN_CREATE and only while the store is closed, because the store holds
  // the file. Tests also use it to write, for example to set user_version or add a table, and the
  // results are then ignored.
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    // sqlite3_exec runs every statement in `sql` and calls back once per result row. Its return
    // code is dropped, so a failing statement just gives fewer rows.
    sqlite3_exec(
        db, sql.c_str(),
        [](void* out, int columns, char** values, char**) {
          std::string row;
          for (int i = 0; i < columns; ++i)
            row += (i > 0 ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
          static_cast<std::vector<std::string>*>(out)->push_back(row);
          return 0;
        },
        &rows, nullptr);
  } else {
    // A failed open gives one row with SQLite's message. The handle is closed in both branches.
    rows.push_back(std::string("open failed: ") + sqlite3_errmsg(db));
  }
  sqlite3_close(db);
  return rows;
}

std::string integrity(const std::string& path) {
  const std::vector<std::string> rows = query(path, "PRAGMA integrity_check");
  // A healthy database answers with the single row "ok". Otherwise the result is a count, so the
  // test shows a readable mismatch.
  return rows.size() == 1 ? rows[0] : "(" + std::to_string(rows.size()) + " rows)";
}

std::unique_ptr<Store> open_store(const std::string& path, Error* error = nullptr) {
  Error ignored;
  // A zero wait means a store held by another process is refused at once. When the caller does not
  // ask for the error, it goes to a local.
  return Store::open(path, milliseconds(0), error != nullptr ? error : &ignored);
}

// Ten questions of a result page, identifiers from `first`.
std::vector<Sighting> page(int pn, int first, int count = 10) {
  // Ids run from `first` to first+count-1 at positions 1..count, all held and listed. For example,
  // page(10, 10) gives ids "10".."19" on pn 10.
  std::vector<Sighting> sightings;
  for (int i = 0; i < count; ++i) {
    const std::string id = std::to_string(first + i);
    sightings.push_back({id, "http://site/q/" + id + ".html", "问题 " + id, pn, i + 1, true, true});
  }
  return sightings;
}

// A store holding one batch of one keyword with one recorded page, closed.
void make_store(const std::string& path) {
  // An ASSERT here returns only from this helper. The store closes when `store` leaves scope, so
  // the file is free for the caller.
  std::unique_ptr<Store> store = open_store(path);
  ASSERT_TRUE(store);
  const std::optional<std::int64_t> batch = store->begin_batch({"电脑"}, nullptr);
  ASSERT_TRUE(batch);
  const std::optional<std::int64_t> run = store->begin_keyword_run(*batch, 0, "电脑", nullptr);
  ASSERT_TRUE(run);
  ASSERT_TRUE(store->record_page(*run, page(0, 1), nullptr));
}

// Runs `body` in a child process; its return value is the child's exit status.
pid_t spawn(const std::function<int()>& body) {
  const pid_t pid = fork();
  // The child leaves by _exit, so it skips the test framework's exit handlers and static
  // destructors that belong to the parent.
  if (pid == 0) _exit(body());
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal is reported as 128 plus the signal number, so tests compare it with
  // 128 + SIGKILL.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A pipe between this process and a child: one byte a signal.
class Pipe {
 public:
  Pipe() {
    // When pipe() fails, both ends stay -1, so send fails and receive returns 0 at once.
    if (pipe(ends_) != 0) ends_[0] = ends_[1] = -1;
  }
  ~Pipe() {
    for (const int end : ends_) {
      if (end >= 0) close(end);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool send(const std::string& bytes) const {
    // Succeeds only when every byte went out in one write.
    return write(ends_[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // One byte; 0 at the end of the stream.
  char receive() const {
    char byte = 0;
    return read(ends_[0], &byte, 1) == 1 ? byte : 0;
  }
  // The parent must close its own copy of the write end. Otherwise receive would block forever
  // after the child exits, because a writer would still be open.
  void close_writing() {
    close(ends_[1]);
    ends_[1] = -1;
  }

 private:
  int ends_[2] = {-1, -1};
};

void expect_no_journal_left(const std::string& path) {
  // These are the WAL, shared-memory and rollback journal files. None may remain after a store
  // closes or after an open is refused.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(fs::exists(path + suffix)) << path << suffix;
  }
}

void expect_refused(const std::optional<Error>& error, const std::string& path,
                    const std::string& says) {
  // ASSERT stops here on nullopt, so the message checks below never touch an empty optional.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, Kind::kRefused);
  EXPECT_NE(error->message.find(path), std::string::npos) << error->message;
  EXPECT_NE(error->message.find(says), std::string::npos) << error->message;
  EXPECT_EQ(error->message.find('\n'), std::string::npos) << error->message;
}

// Opening as a user to whom permissions apply: in a child process that gives
// up root, when the test runs as root. nullopt: opened.
struct OtherUser {
  bool skipped = false;
  std::optional<Error> error;
};
// Without root, permissions already apply, so the store is opened in this process.
OtherUser open_as_other_user(const std::string& path) {
  if (geteuid() != 0) {
    Error error;
    if (open_store(path, &error)) return {};
    return {false, error};
  }
  Pipe pipe;
  const pid_t child = spawn([&] {
    constexpr uid_t kNobody = 65534;
    // Groups and gid are given up before the uid, because once the uid is no longer root the
    // process may not change them.
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      // Status 3 means root could not be given up; the parent reports it as skipped.
      return 3;
    }
    Error error;
    if (open_store(path, &error)) return 0;
    // The reply is a kind byte, 'r' for refused or 'f' for failed, followed by the message.
    pipe.send(std::string(1, error.kind == Kind::kRefused ? 'r' : 'f') + error.message);
    return 1;
  });
  pipe.close_writing();
  std::string reply;
  // Reads until end of stream, which comes when the child exits and closes its copy of the write
  // end.
  for (char byte = pipe.receive(); byte != 0; byte = pipe.receive()) reply += byte;
  const int status = exit_status(child);
  if (status == 3) return {true, std::nullopt};
  // An exit without a reply gives no error, so a caller's expect_refused then fails.
  if (status == 0 || reply.empty()) return {};
  return {false, Error{reply[0] == 'r' ? Kind::kRefused : Kind::kFailed, reply.substr(1)}};
}

// The file's statements as schema.sql writes them: each ends with ';' at a
// line's end; comment lines before a statement are not part of it.
std::vector<std::string> schema_file_statements() {
  // Reads schema.sql under QM_SOURCE_DIR, or else under the working folder. The text is split at
  // ";\n" and the semicolon is dropped, matching the text SQLite keeps in sqlite_schema. For
  // example, "-- note\nCREATE TABLE t (x);\n" gives "CREATE TABLE t (x)". Text after the last
  // ";\n" is ignored.
  const char* source = std::getenv("QM_SOURCE_DIR");
  std::string text =
      read_bytes(std::string(source != nullptr ? source : ".") + "/store/schema.sql");
  std::vector<std::string> statements;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(";\n", start)) != std::string::npos; start = end + 2) {
    std::istringstream lines(text.substr(start, end - start));
    std::string statement;
    for (std::string line; std::getline(lines, line);) {
      // Only leading blank and comment lines are skipped. Those inside a statement stay, because
      // SQLite keeps them in the stored text.
      if (statement.empty() && (line.empty() || line.starts_with("--"))) continue;
      statement += (statement.empty() ? "" : "\n") + line;
    }
    statements.push_back(statement);
  }
  return statements;
}

TEST(StoreSchema, FreshStoreHoldsExactlyTheStatementsOfSchemaSql) {
  TempFolder folder;
  const std::string path = folder / "store.db";
  ASSERT_TRUE(open_store(path));
  const std::vector<std::string> expected = schema_file_statements();
  ASSERT_GE(expected.size(), 5u);
  // "sql IS NOT NULL" leaves out SQLite's automatic indexes, which have no text. The rowid order
  // is the order of creation.
  EXPECT_EQ(query(path, "SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY rowid"),
            expected);
  EXPECT_EQ(query(path, "PRAGMA user_version"), std::vector<std::string>{"1"});
  EXPECT_EQ(query(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // The store is in WAL mode, yet none of its -wal or -shm files may remain once it is closed.
  expect_no_journal_left(path);
}

// A store is a plain SQLite file: the sqlite3 program reads what the store wrote.
TEST(StoreSchema, Sqlite3ProgramReadsTheStore) {
  TempFolder folder;
  const std::string path = folder / "store.db";
  make_store(path);
  // date() returns NULL for text it cannot parse, so a length of 10 shows that first_seen is
  // readable by SQLite's date functions. 2>&1 brings any error into `text`.
  const std::string command = "sqlite3 -batch '" + path +
                              "' \"SELECT count(*), min(title) FROM question;"
                              " SELECT length(date(first_seen)) FROM question LIMIT 1\" 2>&1";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
  EXPECT_EQ(pclose(out), 0) << text;
  // page(0, 1) stored titles "问题 1" to "问题 10". "问题 1" is a prefix of "问题 10", so it is the
  // minimum.
  EXPECT_EQ(text, "10|问题 1\n10\n");
}

struct BadFile {
  const char* what;
  // Builds the bad file at the path, which already exists as an empty file.
  std::function<void(const std::string& path)> make;
  const char* says;
};

// Replaces the first occurrence of `from` in the file with `to` (same length).
void patch(const std::string& path, const std::string& from, const std::string& to) {
  std::string bytes = read_bytes(path);
  const std::size_t at = bytes.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  // Overwrites to.size() bytes at the match, so a same-length `to` keeps the file's size and every
  // offset.
  bytes.replace(at, to.size(), to);
  write_bytes(path, bytes);
}

void patch_at(const std::string& path, std::size_t offset, const std::string& to) {
  std::string bytes = read_bytes(path);
  bytes.replace(offset, to.size(), to);
  write_bytes(path, bytes);
}

TEST(StoreOpen, RefusesWhatIsNotAUsableStoreAndLeavesItsBytes) {
  const std::vector<BadFile> cases = {
      {"PNG image",
       [](const std::string& path) {
         write_bytes(path, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01", 20) +
                               std::string(200, '\0'));
       },
       "not an SQLite database"},
      {"text file", [](const std::string& path) { write_bytes(path, "电脑\n手机\n# keywords\n"); },
       "not an SQLite database"},
      {"short file with SQLite's header text",
       [](const std::string& path) { write_bytes(path, std::string("SQLite format 3\0", 16)); },
       "damaged"},
      {"store with a damaged page size",
       [](const std::string& path) {
         make_store(path);
         // Offset 16 of SQLite's file header holds the page size.
         patch_at(path, 16, "\x01\x03");
       },
       "damaged"},
      {"store with a damaged schema page",
       [](const std::string& path) {
         make_store(path);
         // The first page's b-tree header begins after the 100-byte file header, and the first
         // page holds the schema.
         patch_at(path, 100, std::string(8, '\xff'));
       },
       "damaged"},
      {"store with a damaged schema text",
       [](const std::string& path) {
         make_store(path);
         // A same-length edit breaks only the stored schema text.
         patch(path, "CREATE TABLE sighting", "CREATE TABBY sighting");
       },
       "damaged"},
      {"store of a newer version",
       [](const std::string& path) {
         make_store(path);
         // A fresh store has user_version 1, as the schema test checks, so 2 reads as a newer
         // version.
         query(path, "PRAGMA user_version = 2");
       },
       "newer"},
      {"another program's database",
       [](const std::string& path) { query(path, "CREATE TABLE bookmark (url TEXT)"); },
       "not a collector's store"},
      {"store lacking an index of its schema",
       [](const std::string& path) {
         make_store(path);
         // Dropping one index from an otherwise complete store is enough for a refusal.
         query(path, "DROP INDEX sighting_by_keyword");
       },
       "not a collector's store"},
  };
  for (const BadFile& bad : cases) {
    SCOPED_TRACE(bad.what);
    TempFolder folder;
    const std::string path = folder / "store.db";
    write_bytes(path, "");
    bad.make(path);
    // The bad file must have no journal to begin with, so the check after the open shows that
    // refusing created none.
    expect_no_journal_left(path);
    const std::string before = read_bytes(path);
    Error error;
    EXPECT_FALSE(open_store(path, &error));
    expect_refused(error, path, bad.says);
    EXPECT_EQ(read_bytes(path), before);
    expect_no_journal_left(path);
  }
}

// A log left by a killed collector stays as it was when the store is refused.
TEST(StoreOpen, RefusedStoreKeepsTheLogAKilledHolderLeft) {
  TempFolder folder;
  const std::string path = folder / "store.db";
  make_store(path);
  query(path, "PRAGMA user_version = 2");
  // The child opens the version-2 store, which make_store left in WAL mode, with plain SQLite. It
  // turns off automatic checkpoints so that the new table stays only in the -wal file, then kills
  // itself so that no close folds the log back or removes it.
  const pid_t child = spawn([&] {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA wal_autocheckpoint = 0; CREATE TABLE later (x)", nullptr, nullptr,
                 nullptr);
    kill(getpid(), SIGKILL);
    return 0;
  });
  ASSERT_EQ(exit_status(child), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(path + "-wal"));
  const std::string before = read_bytes(path);
  const std::string log_before = read_bytes(path + "-wal");
  Error error;
  EXPECT_FALSE(open_store(path, &error));
  expect_refused(error, path, "newer");
  EXPECT_EQ(read_bytes(path), before);
  // Refusing must neither replay the log into the main file nor change the log.
  EXPECT_EQ(read_bytes(path + "-wal"), log_before);
}

// Names relative to the working folder, as a user gives them.
TEST(StoreOpen, CreatesAStoreWhereNoneIsOrAnEmptyFileStands) {
  struct Case {
    const char* what;
    const char* name;
    bool empty_file;
  };
  const std::vector<Case> cases = {
      {"no file", "new.db", false},
      {"empty file", "empty.db", true},
      {"name that reads as an SQLite URI", "file:x.db?mode=ro", false},
  };
  // Each case opens by a bare name from inside its folder, and the working folder is restored
  // before the checks.
  const fs::path working = fs::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    const std::string path = folder / c.name;
    if (c.empty_file) write_bytes(path, "");
    fs::current_path(folder.path());
    {
      std::unique_ptr<Store> store = open_store(c.name);
      EXPECT_TRUE(store && store->begin_batch({"a"}, nullptr));
    }
    fs::current_path(working);
    EXPECT_EQ(integrity(path), "ok");
    EXPECT_EQ(query(path, "SELECT count(*) FROM batch"), std::vector<std::string>{"1"});
    // Exactly one entry: the store under the given name, including the URI-like one taken as a
    // plain name, with no journal or other file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
  }
}

TEST(StoreOpen, RefusesAPathWithoutAFolderOrThatIsAFolder) {
  TempFolder folder;
  Error error;
  const std::string missing = folder / "missing/store.db";
  EXPECT_FALSE(open_store(missing, &error));
  expect_refused(error, missing, "does not exist");
  // Refusing must not create the missing folder.
  EXPECT_FALSE(fs::exists(folder / "missing"));

  fs::create_directory(folder / "folder.db");
  EXPECT_FALSE(open_store(folder / "folder.db", &error));
  expect_refused(error, folder / "folder.db", "not a file");

  // Only the kind is checked here, since there is no path for the message to name.
  EXPECT_FALSE(open_store("", &error));
  EXPECT_EQ(error.kind, Kind::kRefused);
}

// Permissions do not stop root, so these open as another user when the test
// runs as root.
TEST(StoreOpen, RefusesAReadOnlyFileOrFolder) {
  struct Case {
    const char* what;
    bool store_there;
    fs::perms file;
    fs::perms folder;
  };
  // The cases are a read-only file in a writable folder, a writable file in a folder where no
  // journal can be created, and a folder where the store itself cannot be created.
  const std::vector<Case> cases = {
      {"read-only store", true, fs::perms(0444), fs::perms(0777)},
      {"store in a read-only folder", true, fs::perms(0666), fs::perms(0555)},
      {"no store in a read-only folder", false, fs::perms(0666), fs::perms(0555)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    const std::string inner = folder / "inner";
    fs::create_directory(inner);
    const std::string path = inner + "/store.db";
    if (c.store_there) {
      make_store(path);
      // Set while the folder is still writable, before the folder's own permissions change.
      fs::permissions(path, c.file);
    }
    const std::string before = read_bytes(path);
    fs::permissions(inner, c.folder);
    const OtherUser opened = open_as_other_user(path);
    // Restored before the checks read the file. GTEST_SKIP, which returns from the whole test,
    // comes after this restore.
    fs::permissions(inner, fs::perms(0755));
    if (opened.skipped) GTEST_SKIP() << "runs as root and cannot become another user";
    expect_refused(opened.error, path, "read-only");
    // In the no-store case, refusing must not leave a created file behind.
    EXPECT_EQ(fs::exists(path), c.store_there);
    EXPECT_EQ(read_bytes(path), before);
    expect_no_journal_left(path);
  }
}

// The first collector holds the store; a second waits, is refused, and the
// first goes on. Once the first lets go, a second waiting long enough opens.
TEST(StoreOpen, SecondCollectorWaitsAndIsRefusedWhileTheFirstHoldsTheStore) {
  // Runs once with the first collector creating the store, and once with it opening an existing
  // one.
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing store" : "new store");
    TempFolder folder;
    const std::string path = folder / "store.db";
    if (existing) make_store(path);
    Pipe to_first;
    Pipe from_first;
    const pid_t first = spawn([&] {
      std::unique_ptr<Store> store = open_store(path);
      // 'o' tells the parent that the store is held. The child then waits for 'r' before writing,
      // so the parent's 200 ms attempt is sure to fall inside the hold. Statuses 1 and 2 mark
      // failures in the child.
      if (!store || !from_first.send("o") || to_first.receive() != 'r') return 1;
      const std::optional<std::int64_t> batch = store->begin_batch({"手机"}, nullptr);
      const std::optional<std::int64_t> run =
          batch ? store->begin_keyword_run(*batch, 0, "手机", nullptr) : std::nullopt;
      if (!run || !store->record_page(*run, page(0, 100), nullptr)) return 2;
      return 0;
    });
    // Closing the parent's write end means a child that dies before sending 'o' yields 0 here
    // instead of a hang.
    from_first.close_writing();
    ASSERT_EQ(from_first.receive(), 'o');
    Error error;
    EXPECT_FALSE(Store::open(path, milliseconds(200), &error));
    expect_refused(error, path, "in use by another collector");
    to_first.send("r");
    // Issued right after 'r', so it must wait while the first records its page and lets go when
    // its Store is destroyed at the lambda's return.
    std::unique_ptr<Store> second = Store::open(path, milliseconds(60'000), &error);
    ASSERT_TRUE(second) << error.message;
    EXPECT_EQ(exit_status(first), 0);
    // page(0, 100) recorded ids "100" to "109", so "105" proves that the first collector's page
    // was committed before the second opened.
    const std::optional<std::optional<Known>> known = second->known("手机", "105", nullptr);
    ASSERT_TRUE(known && *known);
    EXPECT_EQ((*known)->title, "问题 105");
    second.reset();
    EXPECT_EQ(integrity(path), "ok");
  }
}

TEST(StoreUse, FullDiskFailsThePageAndKeepsWhatWasRecordedBefore) {
  TempFolder folder;
  const std::string path = folder / "store.db";
  std::int64_t run = 0;
  int failed_pn = -1;
  {
    std::unique_ptr<Store> store = open_store(path);
    ASSERT_TRUE(store);
    run = *store->begin_keyword_run(*store->begin_batch({"健康"}, nullptr), 0, "健康", nullptr);
    ASSERT_TRUE(store->record_page(run, page(0, 0), nullptr));
    // Bounds the file at its current size. Each later page adds ten new questions with titles
    // padded by 300 bytes, so the file must soon outgrow the bound.
    ASSERT_TRUE(store->limit_pages_for_testing(1, nullptr));
    Error error;
    for (int pn = 10; pn < 100'000 && failed_pn < 0; pn += 10) {
      std::vector<Sighting> sightings = page(pn, pn);
      for (Sighting& sighting : sightings) sighting.title += std::string(300, 'x');
      // failed_pn keeps the first pn whose page failed, which also ends the loop.
      if (!store->record_page(run, sightings, &error)) failed_pn = pn;
    }
    ASSERT_GE(failed_pn, 0);
    EXPECT_EQ(error.kind, Kind::kFailed);
    EXPECT_NE(error.message.find("the disk is full"), std::string::npos) << error.message;
    EXPECT_NE(error.message.find(path), std::string::npos) << error.message;
    // Still usable for reading.
    EXPECT_TRUE(store->known("健康", "0", nullptr).value_or(std::nullopt));
  }
  EXPECT_EQ(integrity(path), "ok");
  std::unique_ptr<Store> store = open_store(path);
  ASSERT_TRUE(store);
  const std::optional<std::vector<Sighting>> rows = store->listed_rows(run, nullptr);
  ASSERT_TRUE(rows);
  // Pages pn 0, 10, ..., failed_pn-10 were committed, ten listed rows each. For example, failing
  // at pn 40 leaves pages 0, 10, 20 and 30, so 40 rows with the last on pn 30.
  ASSERT_EQ(rows->size(), static_cast<std::size_t>(failed_pn));  // ten a page before it
  EXPECT_EQ(rows->back().pn, failed_pn - 10);
}

// A fixed clock the test moves.
struct TestClock {
  // The tests that check times expect text derived from this instant, and from instants reached by
  // moving `now`.
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  Store::Clock clock() {
    // Captures `this`, so later changes to `now` show in the store's times. The TestClock must
    // outlive the store it is given to.
    return [this] { return now; };
  }
};

class StoreRecords : public ::testing::Test {
 protected:
  // Every test gets a new folder and store, and times come from clock_ rather than the system
  // clock.
  void SetUp() override {
    store_ = open_store(path_);
    ASSERT_TRUE(store_);
    store_->set_clock(clock_.clock());
  }
  std::int64_t batch(const std::vector<std::string>& keywords) {
    // -1 on failure, so a failed call shows up as later mismatches or failures rather than a
    // crash.
    return store_->begin_batch(keywords, nullptr).value_or(-1);
  }
  std::int64_t run(std::int64_t batch, std::size_t index, const std::string& keyword) {
    return store_->begin_keyword_run(batch, index, keyword, nullptr).value_or(-1);
  }
  // record_page's answer; one entry per sighting.
  std::vector<bool> record(std::int64_t run, const std::vector<Sighting>& sightings) {
    Error error;
    const std::optional<std::vector<bool>> fresh = store_->record_page(run, sightings, &error);
    EXPECT_TRUE(fresh) << error.message;
    // An empty answer on failure makes the caller's comparison fail as well.
    return fresh.value_or(std::vector<bool>());
  }
  std::optional<Known> known(const std::string& keyword, const std::string& id) {
    // Flattens both levels: nullopt when the call failed or the question is unknown under the
    // keyword.
    return store_->known(keyword, id, nullptr).value_or(std::nullopt);
  }

  TempFolder folder_;
  std::string path_ = folder_ / "store.db";
  TestClock clock_;
  std::unique_ptr<Store> store_;
};

// An empty `title` gives the default title, so a test that needs an empty title clears it
// afterwards.
Sighting question(const std::string& id, int pn, int position, const std::string& title = "") {
  return {id,
          "http://site/q/" + id + ".html",
          title.empty() ? "问题 " + id : title,
          pn,
          position,
          true,
          true};
}

TEST_F(StoreRecords, NewIsPerKeywordAcrossPagesRunsAndBatches) {
  const std::int64_t first = batch({"A", "B"});
  const std::int64_t a = run(first, 0, "A");
  // The third sighting repeats "1", seen earlier on the same page, so it is not new.
  EXPECT_EQ(record(a, {question("1", 0, 1), question("2", 0, 2), question("1", 0, 3)}),
            (std::vector<bool>{true, true, false}));
  EXPECT_EQ(record(a, {question("3", 10, 1), question("2", 10, 2)}),
            (std::vector<bool>{true, false}));
  const std::int64_t b = run(first, 1, "B");
  // "1" is new under B although A has it, because newness is per keyword.
  EXPECT_EQ(record(b, {question("1", 0, 1), question("4", 0, 2)}), (std::vector<bool>{true, true}));
  const std::int64_t second = batch({"A"});
  EXPECT_EQ(record(run(second, 0, "A"), {question("1", 0, 1), question("5", 0, 2)}),
            (std::vector<bool>{false, true}));
  // Starting the second batch's run again drops the sightings of "1" and "5" it had just made.
  // That is why "5" is missing from the list under A below, while "1" stays through the first
  // batch's run.
  EXPECT_EQ(record(run(second, 0, "A"), {}), std::vector<bool>{});

  EXPECT_TRUE(known("A", "3"));
  EXPECT_TRUE(known("B", "4"));
  EXPECT_FALSE(known("B", "3"));
  // An unknown keyword and an unknown id both give the inner nullopt, not a failure.
  EXPECT_FALSE(known("C", "1"));
  EXPECT_FALSE(known("A", "99"));
  const std::optional<std::vector<Known>> under_a = store_->known_under("A", nullptr);
  ASSERT_TRUE(under_a);
  std::vector<std::string> ids;
  for (const Known& k : *under_a) ids.push_back(k.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
  // An unknown keyword gives an empty list, not a failure.
  EXPECT_EQ(store_->known_under("C", nullptr), std::vector<Known>());
}

TEST_F(StoreRecords, KnownGivesTheLatestTitleAddressAndKeywordTest) {
  const std::int64_t b = batch({"A", "B"});
  const std::int64_t a = run(b, 0, "A");
  Sighting held = question("7", 0, 1, "old title");
  record(a, {held});
  Sighting not_held = question("7", 10, 1, "new title");
  not_held.keyword_held = false;
  not_held.address = "http://site/q/7-moved.html";
  record(a, {not_held});
  Sighting untitled = question("7", 0, 1);
  untitled.title.clear();
  untitled.address.clear();
  // This sighting is under B with keyword_held true. It neither overwrites A's stored title nor
  // counts as A's latest sighting, so A keeps keyword_held false from the page-10 sighting.
  record(run(b, 1, "B"), {untitled});  // a page that gave no title keeps the stored one

  const std::optional<Known> k = known("A", "7");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->title, "new title");
  EXPECT_EQ(k->address, "http://site/q/7-moved.html");
  EXPECT_FALSE(k->keyword_held);
  const std::optional<std::vector<Known>> under = store_->known_under("A", nullptr);
  ASSERT_TRUE(under);
  ASSERT_EQ(under->size(), 1u);
  EXPECT_EQ((*under)[0].title, "new title");
  EXPECT_FALSE((*under)[0].keyword_held);
}

TEST_F(StoreRecords, ListedRowsComeInPageOrderWithoutTheUnlisted) {
  const std::int64_t a = run(batch({"A"}), 0, "A");
  Sighting filtered = question("2", 0, 2);
  filtered.listed = false;
  // Page 10 is recorded before page 0, so the order of rows comes from sorting by (pn, position),
  // not from the order of recording.
  record(a, {question("9", 10, 1), question("8", 10, 2)});
  record(a, {question("1", 0, 1), filtered, question("3", 0, 3)});
  const std::optional<std::vector<Sighting>> rows = store_->listed_rows(a, nullptr);
  ASSERT_TRUE(rows);
  std::vector<std::string> seen;
  for (const Sighting& row : *rows) {
    seen.push_back(std::to_string(row.pn) + "/" + std::to_string(row.position) + " " + row.id +
                   " " + row.title);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0/1 1 问题 1", "0/3 3 问题 3", "10/1 9 问题 9",
                                            "10/2 8 问题 8"}));
}

// A run started again drops its sightings: what it had found is new again.
TEST_F(StoreRecords, StartingARunAgainDropsItsEarlierSightings) {
  const std::int64_t b = batch({"A", "B"});
  const std::int64_t a = run(b, 0, "A");
  record(a, {question("1", 0, 1)});
  const std::int64_t other = run(b, 1, "B");
  record(other, {question("2", 0, 1)});
  ASSERT_TRUE(store_->end_keyword_run(a, RunEnding::kComplete, nullptr));

  // Starting again returns the same run id even after the run ended complete, and it clears the
  // ending.
  EXPECT_EQ(run(b, 0, "A"), a);
  EXPECT_FALSE(known("A", "1"));
  // Only the restarted run's sightings go; B's run keeps "2".
  EXPECT_TRUE(known("B", "2"));
  EXPECT_EQ(store_->listed_rows(a, nullptr), std::vector<Sighting>());
  EXPECT_EQ(record(a, {question("1", 0, 1)}), std::vector<bool>{true});
  const std::optional<std::optional<Resumable>> last = store_->last_batch({"A", "B"}, nullptr);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->places[0].ending, std::nullopt);  // running again
}

// last_batch's answer when no batch of that list is the newest.
const std::optional<std::optional<Resumable>> kNoSuchBatch{std::optional<Resumable>()};

TEST_F(StoreRecords, LastBatchIsTheNewestWithTheSameKeywords) {
  // An empty store has no batch, and this is not a failure.
  EXPECT_EQ(store_->last_batch({"A"}, nullptr), kNoSuchBatch);
  const std::int64_t b = batch({"A", "B", "C", "D"});
  const std::int64_t a = run(b, 0, "A");
  ASSERT_TRUE(store_->end_keyword_run(a, RunEnding::kComplete, nullptr));
  const std::int64_t r2 = run(b, 1, "B");
  ASSERT_TRUE(store_->end_keyword_run(r2, RunEnding::kWithFailures, nullptr));
  const std::int64_t r3 = run(b, 2, "C");

  std::optional<std::optional<Resumable>> last = store_->last_batch({"A", "B", "C", "D"}, nullptr);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->batch, b);
  EXPECT_FALSE((*last)->ended);
  ASSERT_EQ((*last)->places.size(), 4u);
  EXPECT_EQ((*last)->places[0].run, a);
  EXPECT_EQ((*last)->places[0].ending, RunEnding::kComplete);
  EXPECT_EQ((*last)->places[1].ending, RunEnding::kWithFailures);
  EXPECT_EQ((*last)->places[2].run, r3);
  EXPECT_EQ((*last)->places[2].ending, std::nullopt);  // started, never ended
  EXPECT_EQ((*last)->places[3].ending, std::nullopt);  // never started
  ASSERT_TRUE(store_->end_keyword_run(r3, RunEnding::kInterrupted, nullptr));
  ASSERT_TRUE(store_->end_batch(b, nullptr));
  last = store_->last_batch({"A", "B", "C", "D"}, nullptr);
  ASSERT_TRUE(last && *last);
  EXPECT_TRUE((*last)->ended);
  EXPECT_EQ((*last)->places[2].ending, RunEnding::kInterrupted);

  // A prefix, a longer list, the same keywords reversed and an empty list all miss: the match is
  // on exact order and length.
  for (const std::vector<std::string>& other : {std::vector<std::string>{"A", "B", "C"},
                                                {"A", "B", "C", "D", "E"},
                                                {"D", "C", "B", "A"},
                                                {}}) {
    EXPECT_EQ(store_->last_batch(other, nullptr), kNoSuchBatch);
  }
  batch({"E"});
  // The {"E"} batch becomes the newest, so the A..D batch is no longer offered although it remains
  // stored.
  EXPECT_EQ(store_->last_batch({"A", "B", "C", "D"}, nullptr), kNoSuchBatch);
}

TEST_F(StoreRecords, TimesAreTheClocksInUtc) {
  const std::int64_t b = batch({"A"});
  const std::int64_t a = run(b, 0, "A");
  record(a, {question("1", 0, 1)});
  // Moving 25 hours changes both the day and the hour of the later stamps, which shows that each
  // stamp is taken from the clock at its own call.
  clock_.now += std::chrono::hours(25);
  record(a, {question("1", 10, 1)});
  ASSERT_TRUE(store_->end_keyword_run(a, RunEnding::kComplete, nullptr));
  ASSERT_TRUE(store_->end_batch(b, nullptr));
  store_.reset();
  // first_seen keeps the first sighting's instant while last_seen follows the latest, as the
  // expected text shows.
  EXPECT_EQ(query(path_, "SELECT first_seen, last_seen FROM question"),
            std::vector<std::string>{"2023-11-14T22:13:20Z|2023-11-15T23:13:20Z"});
  EXPECT_EQ(query(path_, "SELECT seen FROM sighting ORDER BY pn"),
            (std::vector<std::string>{"2023-11-14T22:13:20Z", "2023-11-15T23:13:20Z"}));
  // The run was begun at the first instant and ended after the move. Its index 0 is stored as
  // place 1, and RunEnding::kComplete as "complete".
  EXPECT_EQ(query(path_, "SELECT place, started, ended, ending FROM run"),
            std::vector<std::string>{"1|2023-11-14T22:13:20Z|2023-11-15T23:13:20Z|complete"});
  EXPECT_EQ(query(path_, "SELECT started, ended FROM batch"),
            std::vector<std::string>{"2023-11-14T22:13:20Z|2023-11-15T23:13:20Z"});
}

// Calls that name what the store does not hold fail and record nothing.
TEST_F(StoreRecords, CallsOnWhatTheStoreDoesNotHoldFail) {
  const std::int64_t b = batch({"A"});
  const std::int64_t a = run(b, 0, "A");
  ASSERT_TRUE(store_->end_keyword_run(a, RunEnding::kComplete, nullptr));
  batch({"B", "C"});
  // The id reported for the first place of batch {"B","C"}, whose run was never begun.
  const std::int64_t unstarted = store_->last_batch({"B", "C"}, nullptr)
                                     .value_or(std::nullopt)
                                     .value_or(Resumable{})
                                     .places.at(0)
                                     .run;
  struct Case {
    const char* what;
    std::function<bool(Error*)> call;
  };
  const std::vector<Case> cases = {
      {"page of an ended run",
       [&](Error* e) { return store_->record_page(a, {question("1", 0, 1)}, e).has_value(); }},
      {"page of an unstarted run",
       [&](Error* e) {
         return store_->record_page(unstarted, {question("1", 0, 1)}, e).has_value();
       }},
      {"page of no run",
       [&](Error* e) { return store_->record_page(999, {question("1", 0, 1)}, e).has_value(); }},
      {"run of another keyword",
       [&](Error* e) { return store_->begin_keyword_run(b, 0, "B", e).has_value(); }},
      {"run beyond the list",
       [&](Error* e) { return store_->begin_keyword_run(b, 1, "A", e).has_value(); }},
      {"end of no run",
       [&](Error* e) { return store_->end_keyword_run(999, RunEnding::kComplete, e); }},
      {"end of an unstarted run",
       [&](Error* e) { return store_->end_keyword_run(unstarted, RunEnding::kComplete, e); }},
      {"end of no batch", [&](Error* e) { return store_->end_batch(999, e); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error error;
    // Each call must fail, and fail as kFailed rather than kRefused, with the store's path in the
    // message.
    EXPECT_FALSE(c.call(&error));
    EXPECT_EQ(error.kind, Kind::kFailed);
    EXPECT_NE(error.message.find(path_), std::string::npos) << error.message;
  }
  // "1" was offered only to the failing calls, so it must not be known, and nothing must be
  // recorded under "B".
  EXPECT_FALSE(known("A", "1"));
  EXPECT_EQ(store_->known_under("B", nullptr), std::vector<Known>());
}

// A collector killed mid-batch loses at most the page it was recording.
TEST(StoreDurability, KilledCollectorKeepsEveryCommittedPage) {
  TempFolder folder;
  const std::string path = folder / "store.db";
  Pipe pages;
  const pid_t collector = spawn([&] {
    std::unique_ptr<Store> store = open_store(path);
    if (!store) return 1;
    const std::optional<std::int64_t> batch = store->begin_batch({"旅游"}, nullptr);
    const std::optional<std::int64_t> run =
        batch ? store->begin_keyword_run(*batch, 0, "旅游", nullptr) : std::nullopt;
    for (int pn = 0; run; pn += 10) {
      // 'p' follows each page that record_page has returned for, so every signal stands for a
      // committed page. The loop runs until the kill.
      if (!store->record_page(*run, page(pn, pn), nullptr) || !pages.send("p")) return 2;
    }
    return 3;
  });
  // Without this, a child that died early would leave the parent blocked. Now it ends the count
  // below 50, and the test fails.
  pages.close_writing();
  int committed = 0;
  while (committed < 50 && pages.receive() == 'p') ++committed;
  // The child is killed while it keeps recording, so a page may be half written at that moment.
  kill(collector, SIGKILL);
  ASSERT_EQ(exit_status(collector), 128 + SIGKILL);
  ASSERT_EQ(committed, 50);

  Error error;
  // A killed holder must not keep the store locked: it opens with no wait.
  std::unique_ptr<Store> store = open_store(path, &error);
  ASSERT_TRUE(store) << error.message;
  const std::optional<std::optional<Resumable>> last = store->last_batch({"旅游"}, nullptr);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->places[0].ending, std::nullopt);
  const std::optional<std::vector<Sighting>> rows =
      store->listed_rows((*last)->places[0].run, nullptr);
  ASSERT_TRUE(rows);
  // At least the 50 acknowledged pages. More may have been committed before the kill.
  EXPECT_GE(rows->size(), 50u * 10);
  // Every page has ten listed rows, so a count that is not a multiple of ten would mean a
  // half-kept page.
  EXPECT_EQ(rows->size() % 10, 0u);  // whole pages only
  store.reset();
  EXPECT_EQ(integrity(path), "ok");
}

}  // namespace
}  // namespace qm::store
