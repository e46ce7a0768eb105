// Internal to store/: the one owner of an SQLite connection and of the
// statements prepared on it, and one use of a kept statement. Not for
// callers outside store/. Not thread-safe: one owner thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::store {

class Connection {
 public:
  Connection() = default;
  ~Connection();  // finalises every kept statement, then closes
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens `filename` with sqlite3_open_v2's `flags`; returns SQLite's result
  // code. On failure the connection stays closed and message() says why.
  int open(const std::string& filename, int flags);
  sqlite3* get() const noexcept { return db_; }

  // Runs one or more statements, ignoring their rows; returns the result code.
  int exec(const std::string& sql);
  // Prepares `sql` and keeps it until the connection closes; nullptr on
  // failure (code() and message() say why).
  sqlite3_stmt* prepare(std::string_view sql);

  // The extended result code and SQLite's message of the latest failure.
  int code() const;
  std::string message() const;

 private:
  sqlite3* db_ = nullptr;
  int open_code_ = SQLITE_OK;  // a failure of open(), when there is no handle
  std::vector<sqlite3_stmt*> statements_;
};

// One use of a kept statement: binds, steps, reads columns; the statement is
// reset and its bindings cleared when the Use goes.
class Use {
 public:
  explicit Use(sqlite3_stmt* statement) : statement_(statement) {}
  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  Use& bind(int index, std::string_view text);
  Use& bind(int index, std::int64_t value);
  // SQLITE_ROW, SQLITE_DONE or the failure's code (a failed bind's first).
  int step();

  std::int64_t integer(int column) const;
  std::string text(int column) const;  // empty for NULL
  bool is_null(int column) const;

 private:
  sqlite3_stmt* statement_;
  int bind_code_ = SQLITE_OK;
};

}  // namespace qm::store
