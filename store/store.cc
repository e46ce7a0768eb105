/*
 * Keeps the collector's record in one SQLite file. Store::open checks the path, the file's header
 * and its schema, then sets up WAL, migrates in one transaction and prepares every statement of
 * kSqlTexts. Writers then add a batch of keyword runs, each run's sightings of questions page by
 * page, and the endings of runs and batches. Each multi-step write runs in its own BEGIN IMMEDIATE
 * transaction, which is rolled back on any failure. Readers answer what was seen before under a
 * keyword, for resuming a batch and judging newness. Errors are translated messages, split into
 * refusals at open time and failures in use.
 */
#include "store/store.h"

#include <fcntl.h>
#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "store/connection.h"
#include "store/schema.h"

namespace qm::store {
namespace {

// PRAGMA user_version of the schema this program writes.
constexpr int kVersion = 1;
// kMigrations[v - 1] brings a store of version v to version v + 1. A store of
// an older version takes every step it lacks in the one transaction that
// also sets user_version; a new store (version 0) takes kSchemaSql instead.
constexpr std::array<const char*, kVersion - 1> kMigrations = {};

// The statements a store keeps prepared, by name.
enum Sql : std::size_t {
  // kBegin through kRollback must stay first: set_up prepares them before the schema exists, and
  // prepares the rest only after committing.
  kBegin,
  kCommit,
  kRollback,
  kFindKeyword,
  kInsertKeyword,
  kInsertBatch,
  kInsertRun,
  kNewestBatch,
  kBatchRuns,
  kRunAtPlace,
  kDropSightings,
  kStartRun,
  kRunToRecord,
  kUpsertQuestion,
  kSightingExists,
  kInsertSighting,
  kEndRun,
  kEndBatch,
  kKnown,
  kKnownUnder,
  kListedRows,
  // Counts the entries above and sizes both Statements and kSqlTexts, so each name needs its text
  // at the same index.
  kSqlCount
};

// Indexed by Sql. In the upsert, an empty address or title keeps the stored one and last_seen
// always moves forward. RETURNING yields the row id whether the question was inserted or updated.
// kKnown takes a question's latest sighting under a keyword by ordering on run, pn and position,
// newest first.
constexpr std::array<const char*, kSqlCount> kSqlTexts = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT id FROM keyword WHERE text = ?1",
    "INSERT INTO keyword (text) VALUES (?1)",
    "INSERT INTO batch (started) VALUES (?1)",
    "INSERT INTO run (batch, place, keyword) VALUES (?1, ?2, ?3)",
    "SELECT id, ended IS NOT NULL FROM batch ORDER BY id DESC LIMIT 1",
    "SELECT run.id, keyword.text, run.ending FROM run JOIN keyword ON keyword.id = run.keyword"
    " WHERE run.batch = ?1 ORDER BY run.place",
    "SELECT run.id, keyword.text FROM run JOIN keyword ON keyword.id = run.keyword"
    " WHERE run.batch = ?1 AND run.place = ?2",
    "DELETE FROM sighting WHERE run = ?1",
    "UPDATE run SET started = ?2, ended = NULL, ending = NULL WHERE id = ?1",
    "SELECT keyword, started IS NOT NULL AND ended IS NULL FROM run WHERE id = ?1",
    "INSERT INTO question (site_id, address, title, first_seen, last_seen)"
    " VALUES (?1, ?2, ?3, ?4, ?4) ON CONFLICT (site_id) DO UPDATE SET"
    " address = iif(excluded.address = '', address, excluded.address),"
    " title = iif(excluded.title = '', title, excluded.title),"
    " last_seen = excluded.last_seen RETURNING id",
    "SELECT EXISTS (SELECT 1 FROM sighting WHERE keyword = ?1 AND question = ?2)",
    "INSERT INTO sighting (run, pn, position, question, keyword, keyword_held, listed, seen)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
    "UPDATE run SET ended = ?2, ending = ?3 WHERE id = ?1 AND started IS NOT NULL",
    "UPDATE batch SET ended = ?2 WHERE id = ?1",
    "SELECT question.title, question.address, sighting.keyword_held"
    " FROM keyword, question, sighting WHERE keyword.text = ?1 AND question.site_id = ?2"
    " AND sighting.keyword = keyword.id AND sighting.question = question.id"
    " ORDER BY sighting.run DESC, sighting.pn DESC, sighting.position DESC LIMIT 1",
    // In index order, so that the last row of each question is its latest sighting.
    "SELECT sighting.question, question.site_id, question.title, question.address,"
    " sighting.keyword_held FROM keyword, sighting, question WHERE keyword.text = ?1"
    " AND sighting.keyword = keyword.id AND question.id = sighting.question"
    " ORDER BY sighting.question, sighting.run, sighting.pn, sighting.position",
    "SELECT question.site_id, question.address, question.title, sighting.pn,"
    " sighting.position, sighting.keyword_held FROM sighting, question"
    " WHERE sighting.run = ?1 AND sighting.listed AND question.id = sighting.question"
    " ORDER BY sighting.pn, sighting.position",
};

// The texts stored in run.ending, one for each RunEnding.
constexpr std::array<std::pair<RunEnding, std::string_view>, 3> kEndings = {{
    {RunEnding::kComplete, "complete"},
    {RunEnding::kWithFailures, "with failures"},
    {RunEnding::kInterrupted, "interrupted"},
}};

std::string_view ending_text(RunEnding ending) {
  // An ending missing from this table yields an empty view.
  for (const auto& [value, text] : kEndings) {
    if (value == ending) return text;
  }
  return {};
}

std::optional<RunEnding> ending_of(std::string_view text) {
  // A run that has not ended has a NULL ending, which Use::text reads as empty, so that run gets
  // nullopt here.
  for (const auto& [value, name] : kEndings) {
    if (name == text) return value;
  }
  return std::nullopt;
}

// The message catalogues' text domain, which the program binds (the
// collector's i18n_init); unbound, messages stay English.
constexpr char kTextDomain[] = "qirvomorvalin";

// `message`, translated, with its {name} placeholders filled. Each message
// stays one literal, so that it is translated whole (po/CMakeLists.txt has
// xgettext take the first argument of say()); control characters of a value
// (a file name may hold a line break) become '?', so a message stays one line.
std::string say(const char* message,
                std::initializer_list<std::pair<std::string_view, std::string_view>> values = {}) {
  // Without a bound catalogue, dgettext returns the message itself.
  const std::string_view text = dgettext(kTextDomain, message);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '{') {
      const std::size_t close = text.find('}', i);
      // When no '}' follows, close is npos and substr simply takes the rest. The check below then
      // copies the '{' as it stands, as it also does for a name not among `values`.
      const std::string_view name = text.substr(i + 1, close - i - 1);
      const auto value = std::find_if(values.begin(), values.end(),
                                      [&](const auto& pair) { return pair.first == name; });
      if (close != std::string_view::npos && value != values.end()) {
        for (const char c : value->second) {
          // Only bytes below 0x20 and DEL are replaced; bytes from 0x80 up pass, so UTF-8 names
          // stay intact. For example, a file value "a\nb" becomes "a?b".
          out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
        }
        i = close + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string utc_text(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  // gmtime_r gives UTC, so stored times do not depend on the local zone, and the format ends in Z
  // to say so.
  gmtime_r(&seconds, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

// The CREATE statements of a schema text, each as SQLite keeps it in
// sqlite_schema: from CREATE to the end, without the semicolon.
std::vector<std::string> statements_of(std::string_view schema) {
  std::vector<std::string> statements;
  std::string pending;
  std::size_t start = 0;
  while (start < schema.size()) {
    std::size_t end = schema.find('\n', start);
    end = end == std::string_view::npos ? schema.size() : end + 1;
    const std::string_view line = schema.substr(start, end - start);
    start = end;
    // Blank lines and "--" lines are skipped only between statements; inside a statement they are
    // kept, just as sqlite_schema keeps the text.
    if (pending.empty() && line.find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
    if (pending.empty() && line.starts_with("--")) continue;
    pending += line;
    // sqlite3_complete reports whether `pending` ends in a whole statement. The erase then removes
    // the final ';' and whatever follows it, so "CREATE TABLE a (x);\n" becomes "CREATE TABLE a
    // (x)".
    if (sqlite3_complete(pending.c_str()) != 0) {
      pending.erase(pending.find_last_of(';'));
      statements.push_back(std::move(pending));
      pending.clear();
    }
  }
  return statements;
}

// Hands a failure to the caller: false, or nullopt, as the call returns.
bool set_error(Error* error, Error value) {
  // Returning false lets a caller write `return ok || set_error(...)`.
  if (error != nullptr) *error = std::move(value);
  return false;
}
// nullopt_t converts to any optional, so one helper serves every return type.
std::nullopt_t fail(Error* error, Error value) {
  set_error(error, std::move(value));
  return std::nullopt;
}

bool exists(const std::string& path) {
  // lstat counts even a dangling symbolic link as present.
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

bool writable(const std::string& path, int mode) {
  // AT_EACCESS checks with the effective ids, which are the ones the later open uses.
  return faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

using Statements = std::array<sqlite3_stmt*, kSqlCount>;

// One unit of work: begin() starts it (BEGIN IMMEDIATE); unless commit()
// ended it, it is rolled back when the Transaction goes.
class Transaction {
 public:
  // Holds references only: it must not outlive the Connection or the Statements it was given.
  Transaction(const Connection& db, const Statements& sql) : db_(db), sql_(sql) {}
  ~Transaction() {
    // After a commit, or after SQLite itself has rolled back, autocommit is on again, so ROLLBACK
    // runs only for a transaction still open. A failed COMMIT leaves one open, and it is rolled
    // back here.
    if (begun_ && sqlite3_get_autocommit(db_.get()) == 0) Use(sql_[kRollback]).step();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  int begin() {
    const int code = Use(sql_[kBegin]).step();
    // A failed BEGIN sets nothing, so the destructor then leaves the connection alone.
    begun_ = code == SQLITE_DONE;
    return code;
  }
  int commit() { return Use(sql_[kCommit]).step(); }

 private:
  const Connection& db_;
  const Statements& sql_;
  bool begun_ = false;
};

}  // namespace

struct Store::Impl {
  std::string path;
  Connection db;
  Statements sql{};
  // Replaced by set_clock; every stored time comes from now().
  Clock clock = [] { return std::chrono::system_clock::now(); };

  std::string now() const { return utc_text(clock()); }

  Error refused(std::string message) const { return {Error::Kind::kRefused, std::move(message)}; }
  Error failed(std::string message) const { return {Error::Kind::kFailed, std::move(message)}; }

  // A failure of the open-time checks or set-up, by SQLite's result code.
  Error refusal(int code) const {
    const std::string detail = db.message();
    // Extended codes are on, so the low byte selects the primary code. For example,
    // SQLITE_IOERR_READ (266) masked with 0xff gives 10, which is SQLITE_IOERR.
    switch (code & 0xff) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return refused(
            say("{file} is in use by another collector; wait until it ends or name another store",
                {{"file", path}}));
      case SQLITE_NOTADB:
      case SQLITE_CORRUPT:
        return refused(say(
            "{file} is a damaged store ({detail}); restore it from a copy or name another store",
            {{"file", path}, {"detail", detail}}));
      case SQLITE_READONLY:
      case SQLITE_CANTOPEN:
      case SQLITE_PERM:
      case SQLITE_AUTH:
        return refused(
            say("cannot write the store {file} ({detail}); make the file and its folder writable "
                "or name another store",
                {{"file", path}, {"detail", detail}}));
      case SQLITE_FULL:
      case SQLITE_IOERR:
      case SQLITE_NOMEM:
        // A full disk, an I/O error or no memory are not the store's fault, so they get the in-use
        // wording.
        return failure(code);
      default:
        return refused(
            say("cannot open the store {file}: {detail}", {{"file", path}, {"detail", detail}}));
    }
  }

  // A failure while in use, by SQLite's result code.
  Error failure(int code) const {
    const std::string detail = db.message();
    switch (code & 0xff) {
      case SQLITE_FULL:
        return failed(
            say("cannot write the store {file}: the disk is full; what was recorded before is "
                "kept: free some space and run the batch again to resume it",
                {{"file", path}}));
      case SQLITE_IOERR:
        return failed(
            say("cannot use the store {file}: input/output error ({detail}); what was recorded "
                "before is kept",
                {{"file", path}, {"detail", detail}}));
      case SQLITE_CORRUPT:
        return failed(say(
            "the store {file} is damaged ({detail}); restore it from a copy or name another store",
            {{"file", path}, {"detail", detail}}));
      default:
        return failed(say("the store {file} failed: {detail}", {{"file", path}, {"detail", detail}}));
    }
  }

  // Store::open's work; the connection is closed again when it fails.
  std::optional<Error> open(std::chrono::milliseconds wait);
  std::optional<Error> check_path() const;
  std::optional<Error> check_contents(int* version);
  std::optional<Error> set_up(int version);
  std::optional<Error> keyword_id(const std::string& text, std::int64_t* id);
};

// What stands at the path, before SQLite touches it.
std::optional<Error> Store::Impl::check_path() const {
  if (path.empty()) return refused(say("the store's file name is empty; name a store file"));
  // A bare file name has no parent, so its folder is the current one.
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    const int reason = errno;
    struct stat folder_info {};
    // ENOTDIR means a part of the path is not a folder, so the file's folder cannot exist either.
    if (reason == ENOTDIR || stat(folder.c_str(), &folder_info) != 0 ||
        !S_ISDIR(folder_info.st_mode)) {
      return refused(
          say("cannot create the store {file}: its folder {folder} does not exist; create the "
              "folder or name another store",
              {{"file", path}, {"folder", folder}}));
    }
    if (reason != ENOENT) {
      return refused(say("cannot open the store {file}: {detail}",
                         {{"file", path}, {"detail", std::strerror(reason)}}));
    }
    // Creating a file needs both write and search permission on the folder.
    if (!writable(folder, W_OK | X_OK)) {
      return refused(
          say("cannot create the store {file}: its folder is read-only; make the folder writable "
              "or name another store",
              {{"file", path}}));
    }
    return std::nullopt;
  }
  // stat follows symbolic links, so a link to a regular file passes this check.
  if (!S_ISREG(info.st_mode)) {
    return refused(say("{file} is not a file; name a store file", {{"file", path}}));
  }
  if (!writable(path, W_OK)) {
    return refused(
        say("{file} is read-only; make it writable or name another store", {{"file", path}}));
  }
  // The journal lives beside the file.
  if (!writable(folder, W_OK | X_OK)) {
    return refused(
        say("the folder of the store {file} is read-only, and the store keeps its journal beside "
            "it; make the folder writable or move the store",
            {{"file", path}}));
  }
  // An empty file is let through, because SQLite takes a zero-length file as a new database.
  if (info.st_size > 0) {
    // SQLite's own header text; anything else is not a database at all.
    static constexpr std::string_view kMagic{"SQLite format 3\0", 16};
    char head[16] = {};
    // A file shorter than 16 bytes leaves the rest of head zeroed, which then fails the
    // comparison.
    std::ifstream(path, std::ios::binary).read(head, sizeof head);
    if (std::string_view(head, sizeof head) != kMagic) {
      return refused(say("{file} is not a store (not an SQLite database); name another store",
                         {{"file", path}}));
    }
  }
  return std::nullopt;
}

// How deep the check goes: SQLite reads the file's header and the whole
// schema (sqlite_schema, parsing every statement), and the schema must hold
// every statement of kSchemaSql; that costs the same at every size. The
// tables' and indexes' own pages are not read. PRAGMA quick_check would read
// every page: on a store of a million questions (265 MB) the better part of a
// second from the system's cache and seconds from disk, at every start of the
// collector (bench/README.md, "Store"). Damage there is reported by the call
// that meets it, as an error. Nothing here writes.
std::optional<Error> Store::Impl::check_contents(int* version) {
  // Taken at the first read and kept while the store lives (WAL without
  // shared memory then, so the -shm file is never made).
  if (const int code = db.exec("PRAGMA locking_mode = EXCLUSIVE"); code != SQLITE_OK) {
    return refusal(code);
  }
  {
    sqlite3_stmt* statement = db.prepare("PRAGMA user_version");
    if (statement == nullptr) return refusal(db.code());
    Use use(statement);
    // The version is read before the schema, because a version above kVersion is refused whatever
    // its tables hold.
    if (const int code = use.step(); code != SQLITE_ROW) return refusal(code);
    *version = static_cast<int>(use.integer(0));
  }
  std::set<std::string> kept;
  std::size_t objects = 0;
  {
    sqlite3_stmt* statement = db.prepare("SELECT sql FROM sqlite_schema");
    if (statement == nullptr) return refusal(db.code());
    Use use(statement);
    int code = SQLITE_OK;
    while ((code = use.step()) == SQLITE_ROW) {
      ++objects;
      kept.insert(use.text(0));
    }
    if (code != SQLITE_DONE) return refusal(code);
  }
  if (*version > kVersion) {
    return refused(
        say("{file} is a store of version {version}, newer than this collector knows ({known}); "
            "use a newer collector or name another store",
            {{"file", path},
             {"version", std::to_string(*version)},
             {"known", std::to_string(kVersion)}}));
  }
  // A store counts as ours when it carries a version, or when version 0 comes with no objects at
  // all, which is a new or empty file. At kVersion every statement of kSchemaSql must also appear
  // verbatim in sqlite_schema. Older versions are accepted here and left for the migrations.
  bool ours = *version > 0 || objects == 0;
  if (*version == kVersion) {
    for (const std::string& statement : statements_of(kSchemaSql)) {
      ours = ours && kept.contains(statement);
    }
  }
  if (!ours) {
    return refused(
        say("{file} is an SQLite database but not a collector's store (its tables differ); name "
            "another store",
            {{"file", path}}));
  }
  return std::nullopt;
}

// Write-ahead log, the migration to the current version in one transaction,
// the statements. synchronous=FULL syncs the log at every commit, so that a
// power cut, like a killed process, loses at most the result page being
// recorded (NORMAL would sync at checkpoints only and could lose the last
// hundreds of pages). A sync costs well under a millisecond against a result
// page's requests over a real network.
std::optional<Error> Store::Impl::set_up(int version) {
  {
    sqlite3_stmt* statement = db.prepare("PRAGMA journal_mode = WAL");
    if (statement == nullptr) return refusal(db.code());
    Use use(statement);
    if (const int code = use.step(); code != SQLITE_ROW) return refusal(code);
    if (use.text(0) != "wal") {
      return refused(
          say("cannot keep a journal beside the store {file}; make its folder writable or move "
              "the store",
              {{"file", path}}));
    }
  }
  if (const int code = db.exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON");
      code != SQLITE_OK) {
    return refusal(code);
  }
  // Only the transaction statements are prepared now. The others name tables that a new store
  // lacks until kSchemaSql has run, and preparing them now would fail.
  for (std::size_t i = kBegin; i <= kRollback; ++i) {
    if ((sql[i] = db.prepare(kSqlTexts[i])) == nullptr) return refusal(db.code());
  }
  // Always a write transaction, also with nothing to migrate: the file's lock
  // is taken here at the latest, not at the first page of a batch.
  Transaction transaction(db, sql);
  if (const int code = transaction.begin(); code != SQLITE_DONE) return refusal(code);
  if (version == 0) {
    if (const int code = db.exec(kSchemaSql); code != SQLITE_OK) return refusal(code);
  } else {
    // Here version is between 1 and kVersion, so a store of version v takes kMigrations[v-1]
    // onwards. At kVersion the span is empty.
    for (const char* step : std::span(kMigrations).subspan(static_cast<std::size_t>(version - 1))) {
      if (const int code = db.exec(step); code != SQLITE_OK) return refusal(code);
    }
  }
  // A store already at kVersion still gets its write transaction, but its user_version is left
  // untouched.
  if (version != kVersion) {
    const int code = db.exec("PRAGMA user_version = " + std::to_string(kVersion));
    if (code != SQLITE_OK) return refusal(code);
  }
  if (const int code = transaction.commit(); code != SQLITE_DONE) return refusal(code);
  for (std::size_t i = kRollback + 1; i < kSqlCount; ++i) {
    if ((sql[i] = db.prepare(kSqlTexts[i])) == nullptr) return refusal(db.code());
  }
  return std::nullopt;
}

std::optional<Error> Store::Impl::open(std::chrono::milliseconds wait) {
  // Path checks come before SQLite opens anything, because an open with SQLITE_OPEN_CREATE would
  // make the file.
  if (std::optional<Error> refusal = check_path()) return refusal;
  // A log left by a killed holder stays as it was when the file is refused:
  // closing would otherwise fold it into the file.
  const bool log_existed = exists(path + "-wal");
  // A name such as "file:x" must stay a file name, not become an SQLite URI.
  const std::string filename = path.starts_with("file:") ? "./" + path : path;
  if (const int code =
          db.open(filename, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXRESCODE);
      code != SQLITE_OK) {
    return refusal(code);
  }
  // SQLite can fall back to a read-only connection even when READWRITE was asked for, so this is
  // checked explicitly.
  if (sqlite3_db_readonly(db.get(), "main") == 1) {
    return refused(
        say("{file} is read-only; make it writable or name another store", {{"file", path}}));
  }
  // The wait is clamped to int. A negative wait becomes 0, which turns busy waiting off, while 3 s
  // becomes 3000.
  sqlite3_busy_timeout(db.get(), static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
                                     wait.count(), 0, std::numeric_limits<int>::max())));
  // The no-checkpoint flag holds only while the file may still be refused. Once check_contents
  // accepts the file, it is cleared again.
  if (log_existed) sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  int version = 0;
  if (std::optional<Error> refusal = check_contents(&version)) return refusal;
  if (log_existed) sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  return set_up(version);
}

std::unique_ptr<Store> Store::open(const std::string& path, std::chrono::milliseconds wait,
                                   Error* error) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  // On a refusal the Impl goes out of scope here, and its Connection closes the handle.
  if (std::optional<Error> refusal = impl->open(wait)) {
    set_error(error, std::move(*refusal));
    return nullptr;
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

void Store::set_clock(Clock now) { impl_->clock = std::move(now); }

bool Store::limit_pages_for_testing(std::int64_t pages, Error* error) {
  // With max_page_count capped, writes past the cap fail as SQLITE_FULL, the same as a full disk.
  const int code = impl_->db.exec("PRAGMA max_page_count = " + std::to_string(pages));
  return code == SQLITE_OK || set_error(error, impl_->failure(code));
}

// Finds first and inserts only when the text is missing, so each keyword text gets one row. The
// inner block resets the find's statement before the insert runs.
std::optional<Error> Store::Impl::keyword_id(const std::string& text, std::int64_t* id) {
  {
    Use find(sql[kFindKeyword]);
    const int code = find.bind(1, text).step();
    if (code == SQLITE_ROW) {
      *id = find.integer(0);
      return std::nullopt;
    }
    if (code != SQLITE_DONE) return failure(code);
  }
  Use insert(sql[kInsertKeyword]);
  if (const int code = insert.bind(1, text).step(); code != SQLITE_DONE) return failure(code);
  *id = sqlite3_last_insert_rowid(db.get());
  return std::nullopt;
}

// The batch row and one run for each keyword are written in one transaction, so a failure leaves
// no partial batch. Places are 1-based: {"a","b"} gives places 1 and 2. A keyword given twice gets
// two runs sharing one keyword row.
std::optional<std::int64_t> Store::begin_batch(const std::vector<std::string>& keywords,
                                               Error* error) {
  Impl& s = *impl_;
  Transaction transaction(s.db, s.sql);
  if (const int code = transaction.begin(); code != SQLITE_DONE) {
    return fail(error, s.failure(code));
  }
  {
    Use insert(s.sql[kInsertBatch]);
    if (const int code = insert.bind(1, s.now()).step(); code != SQLITE_DONE) {
      return fail(error, s.failure(code));
    }
  }
  const std::int64_t batch = sqlite3_last_insert_rowid(s.db.get());
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    std::int64_t keyword = 0;
    if (std::optional<Error> failure = s.keyword_id(keywords[i], &keyword)) {
      return fail(error, std::move(*failure));
    }
    Use insert(s.sql[kInsertRun]);
    // A failed bind is held in the Use and comes back from step() below.
    insert.bind(1, batch).bind(2, static_cast<std::int64_t>(i + 1)).bind(3, keyword);
    if (const int code = insert.step(); code != SQLITE_DONE) return fail(error, s.failure(code));
  }
  if (const int code = transaction.commit(); code != SQLITE_DONE) {
    return fail(error, s.failure(code));
  }
  return batch;
}

// The outer nullopt means a failure; an empty inner optional means there is nothing to resume.
// That covers no batch at all, and a newest batch whose runs differ from `keywords` in text, order
// or count. For example, stored runs "a" and "b" against {"a","b","c"} give an empty inner
// optional.
std::optional<std::optional<Resumable>> Store::last_batch(const std::vector<std::string>& keywords,
                                                          Error* error) {
  Impl& s = *impl_;
  Resumable resumable;
  {
    Use newest(s.sql[kNewestBatch]);
    const int code = newest.step();
    if (code == SQLITE_DONE) return std::optional<Resumable>();
    if (code != SQLITE_ROW) return fail(error, s.failure(code));
    resumable.batch = newest.integer(0);
    resumable.ended = newest.integer(1) != 0;
  }
  Use runs(s.sql[kBatchRuns]);
  runs.bind(1, resumable.batch);
  int code = SQLITE_OK;
  while ((code = runs.step()) == SQLITE_ROW) {
    const std::size_t place = resumable.places.size();
    if (place >= keywords.size() || runs.text(1) != keywords[place]) {
      return std::optional<Resumable>();
    }
    // An unended run reads as a NULL ending, which becomes nullopt here.
    resumable.places.push_back({runs.integer(0), ending_of(runs.text(2))});
  }
  if (code != SQLITE_DONE) return fail(error, s.failure(code));
  if (resumable.places.size() != keywords.size()) return std::optional<Resumable>();
  return std::optional<Resumable>(std::move(resumable));
}

// `index` is 0-based and the stored place is index + 1. The run's earlier sightings are dropped
// and its ending cleared, so a restarted run records its pages afresh.
std::optional<std::int64_t> Store::begin_keyword_run(std::int64_t batch, std::size_t index,
                                                     const std::string& keyword, Error* error) {
  Impl& s = *impl_;
  Transaction transaction(s.db, s.sql);
  if (const int code = transaction.begin(); code != SQLITE_DONE) {
    return fail(error, s.failure(code));
  }
  std::int64_t run = 0;
  {
    Use find(s.sql[kRunAtPlace]);
    const int code = find.bind(1, batch).bind(2, static_cast<std::int64_t>(index + 1)).step();
    // A missing place and a different keyword at that place both give the same message. Any other
    // non-row code is a store failure.
    if (code == SQLITE_DONE || (code == SQLITE_ROW && find.text(1) != keyword)) {
      return fail(error, s.failed(say("the store {file} holds no batch {batch} with the keyword "
                                      "\"{keyword}\" at place {place}",
                                      {{"file", s.path},
                                       {"batch", std::to_string(batch)},
                                       {"keyword", keyword},
                                       {"place", std::to_string(index + 1)}})));
    }
    if (code != SQLITE_ROW) return fail(error, s.failure(code));
    run = find.integer(0);
  }
  if (const int code = Use(s.sql[kDropSightings]).bind(1, run).step(); code != SQLITE_DONE) {
    return fail(error, s.failure(code));
  }
  if (const int code = Use(s.sql[kStartRun]).bind(1, run).bind(2, s.now()).step();
      code != SQLITE_DONE) {
    return fail(error, s.failure(code));
  }
  if (const int code = transaction.commit(); code != SQLITE_DONE) {
    return fail(error, s.failure(code));
  }
  return run;
}

std::optional<std::vector<bool>> Store::record_page(std::int64_t run,
                                                    const std::vector<Sighting>& sightings,
                                                    Error* error, Newness newness) {
  Impl& s = *impl_;
  Transaction transaction(s.db, s.sql);
  if (const int code = transaction.begin(); code != SQLITE_DONE)
    return fail(error, s.failure(code));
  std::int64_t keyword = 0;
  {
    Use find(s.sql[kRunToRecord]);
    const int code = find.bind(1, run).step();
    // The second column is false for a run never started or already ended, and pages are recorded
    // only into a running run.
    if (code == SQLITE_DONE || (code == SQLITE_ROW && find.integer(1) == 0)) {
      return fail(error, s.failed(say("the store {file} holds no running keyword run {run}",
                                      {{"file", s.path}, {"run", std::to_string(run)}})));
    }
    if (code != SQLITE_ROW) return fail(error, s.failure(code));
    keyword = find.integer(0);
  }
  const std::string now = s.now();
  std::vector<bool> fresh;
  fresh.reserve(sightings.size());
  for (const Sighting& sighting : sightings) {
    std::int64_t question = 0;
    {
      Use upsert(s.sql[kUpsertQuestion]);
      upsert.bind(1, sighting.id).bind(2, sighting.address).bind(3, sighting.title).bind(4, now);
      // RETURNING yields a row on an insert and on an update alike, so anything other than
      // SQLITE_ROW is a failure.
      if (const int code = upsert.step(); code != SQLITE_ROW) return fail(error, s.failure(code));
      question = upsert.integer(0);
    }
    // With kUnasked every sighting counts as fresh and the existence check is skipped. Otherwise,
    // fresh means no earlier sighting of the question under this run's keyword, in any run.
    if (newness == Newness::kUnasked) {
      fresh.push_back(true);
    } else {
      // The sightings of this page recorded already count.
      Use seen(s.sql[kSightingExists]);
      if (const int code = seen.bind(1, keyword).bind(2, question).step(); code != SQLITE_ROW) {
        return fail(error, s.failure(code));
      }
      fresh.push_back(seen.integer(0) == 0);
    }
    // Under kListedIfNew a sighting already seen loses its listing. For example, sighting.listed
    // true but fresh false gives listed false, and then listed_rows leaves it out.
    const bool listed = sighting.listed && (newness != Newness::kListedIfNew || fresh.back());
    Use insert(s.sql[kInsertSighting]);
    insert.bind(1, run)
        .bind(2, std::int64_t{sighting.pn})
        .bind(3, std::int64_t{sighting.position})
        .bind(4, question)
        .bind(5, keyword)
        .bind(6, std::int64_t{sighting.keyword_held})
        .bind(7, std::int64_t{listed})
        .bind(8, now);
    if (const int code = insert.step(); code != SQLITE_DONE) return fail(error, s.failure(code));
  }
  if (const int code = transaction.commit(); code != SQLITE_DONE)
    return fail(error, s.failure(code));
  return fresh;
}

// A single statement, committed on its own. Its WHERE clause matches only a started run, so
// sqlite3_changes tells an unknown or unstarted run apart from success.
bool Store::end_keyword_run(std::int64_t run, RunEnding ending, Error* error) {
  Impl& s = *impl_;
  Use end(s.sql[kEndRun]);
  if (const int code = end.bind(1, run).bind(2, s.now()).bind(3, ending_text(ending)).step();
      code != SQLITE_DONE) {
    return set_error(error, s.failure(code));
  }
  return sqlite3_changes(s.db.get()) == 1 ||
         set_error(error, s.failed(say("the store {file} holds no started keyword run {run}",
                                       {{"file", s.path}, {"run", std::to_string(run)}})));
}

// Like end_keyword_run, with no change meaning there is no such batch.
bool Store::end_batch(std::int64_t batch, Error* error) {
  Impl& s = *impl_;
  Use end(s.sql[kEndBatch]);
  if (const int code = end.bind(1, batch).bind(2, s.now()).step(); code != SQLITE_DONE) {
    return set_error(error, s.failure(code));
  }
  return sqlite3_changes(s.db.get()) == 1 ||
         set_error(error, s.failed(say("the store {file} holds no batch {batch}",
                                       {{"file", s.path}, {"batch", std::to_string(batch)}})));
}

// The outer nullopt means a failure; an empty inner optional means the question was never seen
// under the keyword.
std::optional<std::optional<Known>> Store::known(const std::string& keyword, const std::string& id,
                                                 Error* error) {
  Impl& s = *impl_;
  Use find(s.sql[kKnown]);
  const int code = find.bind(1, keyword).bind(2, id).step();
  if (code == SQLITE_DONE) return std::optional<Known>();
  if (code != SQLITE_ROW) return fail(error, s.failure(code));
  return std::optional<Known>(Known{id, find.text(0), find.text(1), find.integer(2) != 0});
}

std::optional<std::vector<Known>> Store::known_under(const std::string& keyword, Error* error) {
  Impl& s = *impl_;
  Use rows(s.sql[kKnownUnder]);
  rows.bind(1, keyword);
  std::vector<Known> known;
  std::int64_t last_question = 0;
  int code = SQLITE_OK;
  // Rows come grouped by question and oldest first, so each row overwrites its question's entry
  // and the last, latest sighting stays. For example, question 5 seen in runs 1 and 3 yields one
  // Known, taken from run 3. The check on known.empty covers a first question whose id is 0.
  while ((code = rows.step()) == SQLITE_ROW) {
    const std::int64_t question = rows.integer(0);
    if (known.empty() || question != last_question) known.emplace_back();
    last_question = question;
    known.back() = Known{rows.text(1), rows.text(2), rows.text(3), rows.integer(4) != 0};
  }
  if (code != SQLITE_DONE) return fail(error, s.failure(code));
  return known;
}

std::optional<std::vector<Sighting>> Store::listed_rows(std::int64_t run, Error* error) {
  Impl& s = *impl_;
  Use rows(s.sql[kListedRows]);
  rows.bind(1, run);
  std::vector<Sighting> listed;
  int code = SQLITE_OK;
  while ((code = rows.step()) == SQLITE_ROW) {
    // Only listed sightings are selected, so listed is always true, and rows come in page and
    // position order.
    listed.push_back(Sighting{rows.text(0), rows.text(1), rows.text(2),
                              static_cast<int>(rows.integer(3)), static_cast<int>(rows.integer(4)),
                              rows.integer(5) != 0, true});
  }
  if (code != SQLITE_DONE) return fail(error, s.failure(code));
  return listed;
}

}  // namespace qm::store
