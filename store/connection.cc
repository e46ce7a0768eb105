/*
 * Wraps one SQLite connection and the statements prepared on it. open() keeps either a handle or
 * the code of a failed open, and code() and message() read from whichever is present. prepare()
 * keeps each statement so the destructor can finalise it before closing. A Use steps one kept
 * statement and remembers the first failed bind, so that step() reports that bind's failure
 * instead of running the statement.
 */
#include "store/connection.h"

namespace qm::store {

// Statements are finalised first because sqlite3_close leaves the connection open while any
// prepared statement remains.
Connection::~Connection() {
  for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
  if (db_ != nullptr) sqlite3_close(db_);
}

int Connection::open(const std::string& filename, int flags) {
  sqlite3* db = nullptr;
  open_code_ = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (open_code_ != SQLITE_OK) {
    sqlite3_close(db);  // SQLite may hand out a handle even when opening failed
    return open_code_;
  }
  db_ = db;
  sqlite3_extended_result_codes(db_, 1);
  return SQLITE_OK;
}

int Connection::exec(const std::string& sql) {
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

sqlite3_stmt* Connection::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  // The length is passed, so `sql` need not end in a NUL. SQLITE_PREPARE_PERSISTENT marks the
  // statement as long-lived, since it is kept until the connection closes.
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  statements_.push_back(statement);
  return statement;
}

// Without a handle, only the code of the failed open is left to report.
int Connection::code() const { return db_ != nullptr ? sqlite3_extended_errcode(db_) : open_code_; }

std::string Connection::message() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(open_code_);
}

Use::~Use() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

Use& Use::bind(int index, std::string_view text) {
  const int code = sqlite3_bind_text64(statement_, index, text.data(), text.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
  // Only the first failing bind's code is kept, so later successful binds cannot hide it from
  // step().
  if (bind_code_ == SQLITE_OK) bind_code_ = code;
  return *this;
}

Use& Use::bind(int index, std::int64_t value) {
  const int code = sqlite3_bind_int64(statement_, index, value);
  if (bind_code_ == SQLITE_OK) bind_code_ = code;
  return *this;
}

int Use::step() { return bind_code_ != SQLITE_OK ? bind_code_ : sqlite3_step(statement_); }

std::int64_t Use::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::string Use::text(int column) const {
  // The text is taken before its length, and the length comes from sqlite3_column_bytes, so NUL
  // bytes inside the value survive.
  const auto* bytes = sqlite3_column_text(statement_, column);
  if (bytes == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(bytes),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

bool Use::is_null(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

}  // namespace qm::store
