// The collector's pieces, shared by its sources only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "collect/collect.h"
#include "store/store.h"

// libxlsxwriter's handles (xlsxwriter.h), for the workbook below.
struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace qm::cli {

inline constexpr const char* kProgram = "qirvomorvalin-collect";

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitOutput = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreached = 3;
inline constexpr int kExitSomeFailed = 4;
inline constexpr int kExitInterrupted = 130;

// How long a batch waits for another collector to let go of its store.
inline constexpr std::chrono::seconds kStoreWait{5};

// ---- Options --------------------------------------------------------------

enum class Format { kLines, kTsv, kCsv, kJsonl, kXlsx };

struct Options {
  std::vector<std::string> keywords;          // from the command line, as given
  std::optional<std::string> keywords_file;   // "-": standard input
  std::optional<std::string> output;          // "-": standard output
  Format format = Format::kLines;
  bool bom = false;
  bool exact = false;
  bool unique = false;
  bool verbose = false;
  bool quiet = false;
  std::optional<int> max_pages;
  int jobs = 1;
  int delay_ms = 0;
  int timeout_seconds = 60;
  int retries = 3;
  std::chrono::milliseconds retry_delay{1000};  // the first back-off's ceiling
  int max_wait_seconds = 300;                   // the longest Retry-After waited out
  std::optional<std::string> proxy;
  std::optional<std::string> connect_to;
  std::optional<std::string> db;  // the store's file
  bool only_new = false;          // --new
  bool resume = false;
  // Internal: run the one keyword given and stream its events to standard
  // output (a child of a parallel batch), starting with this extra pause.
  bool child = false;
  std::chrono::milliseconds pace_ms{0};
  // Internal: the child reads the questions the store holds for its keyword
  // (known_line) from standard input, and does not fetch them again.
  bool child_known = false;
};

// What the command line asks for: options to run with, or a finished answer
// (help, version, usage error) to print and exit with.
struct Parsed {
  Options options;
  std::optional<int> exit_status;  // set: print `text` and exit with it
  std::string text;                // for standard output (0) or standard error
};
Parsed parse_options(int argc, char** argv);
// The child's command line for one keyword of `options`, starting with the
// extra pause `pace`; `known`: it reads known questions on standard input.
std::vector<std::string> child_arguments(const Options& options, const std::string& keyword,
                                         std::chrono::milliseconds pace, bool known);

// ---- The site's pace ---------------------------------------------------------

// The pause before each request of one job: --delay, plus an extra pause
// that the site's refusals add. A 429 or 503 raises the extra by a quarter,
// to at least kLeastExtra; every other answer lowers it by a tenth, and below a
// millisecond it is gone. Not thread-safe: one job's.
class Pace {
 public:
  static constexpr std::chrono::milliseconds kLeastExtra{200};
  static constexpr std::chrono::milliseconds kMostExtra{60000};

  Pace(std::chrono::milliseconds delay, std::chrono::milliseconds extra);
  std::chrono::milliseconds pause() const noexcept;
  std::chrono::milliseconds extra() const noexcept;
  // Every attempt's end, whether it is asked again or not.
  void attempt_ended(const RequestOutcome& outcome) noexcept;

 private:
  std::chrono::milliseconds delay_;
  double extra_ms_;
};

// One keyword to run: its UTF-8 text as given and where it came from.
struct Keyword {
  std::string utf8;
  std::string origin;  // "argument 2", "list.txt:14"
};

// Keyword lines of a list: blank lines and lines starting with "#" skipped,
// a trailing CR and a leading byte-order mark dropped.
std::vector<Keyword> keyword_lines(std::string_view text, const std::string& name);
// Why a keyword cannot go to the site as GBK ("character 3 (U+1F600) ..."),
// or nullopt when it can.
std::optional<std::string> keyword_problem(std::string_view utf8);

// ---- Texts on every output ------------------------------------------------

// UTF-8 with every C0 control, DEL and C1 control as a blank and every
// ill-formed sequence as U+FFFD: one line, safe on a terminal.
std::string clean_text(std::string_view utf8);
// "WHAT: WHY", for messages: what failed and why, in the user's language.
std::string because(const std::string& what, const std::string& why);
// Terminal columns of clean UTF-8 text.
std::size_t display_width(std::string_view utf8);
// The longest start of clean UTF-8 text that fits in `columns`.
std::string fit_columns(std::string_view utf8, std::size_t columns);

// ---- Events of a run --------------------------------------------------------

// What a keyword's run reports, on the way from the run (in this process or
// in a child) to the report. Texts are UTF-8, not yet cleaned.
struct Event {
  // kRequest: before each attempt; kRetry: an attempt that is asked again;
  // kOutcome: a request's last attempt; kPage: a result page's questions
  // are done; kPace: a child's pace at its end.
  enum class Type { kRequest, kOutcome, kQuestion, kRetry, kPace, kPage };
  Type type = Type::kRequest;
  RunRequest::Kind request = RunRequest::Kind::kProbe;  // kRequest, kOutcome
  RequestOutcome outcome;                               // kOutcome, kRetry
  int attempt = 0;                                      // kRequest, kRetry
  std::chrono::milliseconds wait{0};                    // kRetry; kPace: the extra pause
  QuestionFate::Kind fate = QuestionFate::Kind::kEmpty;  // kQuestion
  std::int32_t search_offset = 0;
  int position = 0;  // kQuestion
  std::string address;
  std::string id;     // kQuestion
  std::string title;  // kQuestion, listed or filtered out
  bool keyword_tested = false;
  bool keyword_found = false;  // kQuestion: QuestionFate::keyword_found
  bool recalled = false;       // kQuestion: answered from the store
};

Event event_from(const RunRequest& request);
Event event_from(const RunRequest& request, const RequestOutcome& outcome);
Event retry_event(const RunRequest& request, const RequestOutcome& outcome,
                  std::chrono::milliseconds wait);
Event event_from(const QuestionFate& fate);
// One JSON line (with its "\n") and back; nullopt for a line that is not an event.
std::string event_line(const Event& event);
std::optional<Event> event_parse(std::string_view line);
// A question the store knows, as a JSON line for a child, and back.
std::string known_line(const store::Known& known);
std::optional<store::Known> known_parse(std::string_view line);

// ---- The batch in the store ---------------------------------------------------

// The batch as the store keeps it: its keyword runs and their result pages.
// Not thread-safe: its owner (the report) serialises the calls. Every call
// that fails sets error() and returns false or nullopt.
class BatchRecord {
 public:
  // Begins a new batch of `keywords`, or with `resume` takes up the store's
  // newest batch of the same keywords. Nullopt and *message (one line)
  // when the store fails or holds no such batch.
  static std::optional<BatchRecord> start(store::Store& store, const std::vector<Keyword>& keywords,
                                          bool resume, std::string* message,
                                          bool* refused);
  // The resumed batch's run of keyword `k` ended complete: it is not run
  // again, its rows come from the store.
  bool complete(std::size_t k) const;
  // The rows the complete run of keyword `k` listed, in page order.
  std::optional<std::vector<store::Sighting>> rows_of(std::size_t k);
  bool keyword_started(std::size_t k);
  // The questions of one result page of keyword `k`'s run, in one
  // transaction. With `only_new_listed`: for each, whether the store had
  // not met it under the keyword before (earlier ones of the page count),
  // and only those are recorded as listed; without, every answer is true.
  std::optional<std::vector<bool>> record_page(std::size_t k,
                                               const std::vector<store::Sighting>& page,
                                               bool only_new_listed);
  bool keyword_ended(std::size_t k, store::RunEnding ending);
  bool batch_ended();
  // What the store knows of question `id` under keyword `k`.
  std::optional<std::optional<store::Known>> known(std::size_t k, const std::string& id);
  std::optional<std::vector<store::Known>> known_under(std::size_t k);
  // Whether keyword `k`'s run has begun and not ended.
  bool running(std::size_t k) const;
  std::size_t complete_count() const;
  const std::string& error() const noexcept { return error_; }

 private:
  BatchRecord(store::Store& store, std::vector<std::string> keywords, std::int64_t batch);
  bool failed(const store::Error& error);

  store::Store* store_;
  std::vector<std::string> keywords_;  // UTF-8, as the store keeps them
  std::int64_t batch_ = 0;
  std::vector<std::optional<std::int64_t>> runs_;  // begun runs, by keyword
  std::vector<bool> complete_;
  std::vector<bool> running_;
  std::string error_;
};

// ---- Output records ---------------------------------------------------------

// The fields of one listed title, clean.
struct Record {
  std::string keyword;
  std::int32_t pn = 0;
  int position = 0;
  std::string id;
  std::string address;
  std::string title;
  bool keyword_tested = false;
};
// What goes before the first record (byte-order mark, header row), and one
// record, in a text format (not kXlsx: Workbook writes those).
std::string output_head(Format format, bool bom);
std::string output_record(Format format, const Record& record);

// ---- Excel workbook ----------------------------------------------------------

// Records as an Excel workbook (libxlsxwriter): one sheet with a bold header
// row frozen at the top and columns as wide as their longest value. Texts go
// in as string cells (never formulas, never numbers), pn and position as
// numbers, keyword_tested as a boolean. Not thread-safe.
class Workbook {
 public:
  // A workbook that close() writes to the file `path`; the library keeps its
  // own temporary files in `tmpdir` (empty: the system's). On failure every
  // call returns false and error() says why.
  Workbook(const std::string& path, const std::string& tmpdir);
  // An unclosed workbook is dropped, its file left unwritten.
  ~Workbook();
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  // The next row; false once the sheet is full or the library failed.
  bool add(const Record& record);
  // Writes the whole file; false when the library cannot. Once only.
  bool close();
  const std::string& error() const noexcept { return error_; }

 private:
  struct Free {
    void operator()(lxw_workbook* book) const noexcept;
  };
  bool string_cell(int column, std::string_view text);
  bool check(int status);  // an lxw_error

  std::string tmpdir_;  // the library keeps a pointer to it
  std::unique_ptr<lxw_workbook, Free> book_;
  lxw_worksheet* sheet_ = nullptr;  // owned by book_
  lxw_format* bold_ = nullptr;      // owned by book_
  std::uint32_t row_ = 0;           // the next row, from 0
  std::array<std::size_t, 7> widths_{};  // terminal columns of each column's longest text
  std::string error_;
};

// ---- Output destination ------------------------------------------------------

// Writes all of `bytes` to `fd`, retrying after interruptions; false with
// errno set when it fails.
bool write_all(int fd, std::string_view bytes) noexcept;

// Standard output, or a named file written beside itself under a temporary
// name and renamed into place by commit(). A destination that is not a
// regular file (a device, a pipe) is written directly. A workbook (kXlsx)
// is built from write_head() on and written by commit(): into the temporary
// name, or, for a destination written directly, into a file of $TMPDIR whose
// bytes commit() then copies there; that file is removed on every path.
class Output {
 public:
  Output() = default;
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Opens `path` (nullopt or "-": standard output). On failure: false and a
  // message in error().
  bool open(const std::optional<std::string>& path);
  // False once a write has failed; error() says why.
  bool write(std::string_view bytes);
  // What goes before the first record, and one record, in `format`. A
  // workbook is refused on a terminal.
  bool write_head(Format format, bool bom);
  bool write_record(Format format, const Record& record);
  // Writes the workbook, if any, and puts the file in place; false (and
  // error()) when the last writes fail.
  bool commit();
  // Drops the temporary files and the workbook; an existing destination
  // stays as it was.
  void abandon();

  bool ok() const noexcept { return errno_ == 0; }
  int error_number() const noexcept { return errno_; }
  const std::string& error() const noexcept { return error_; }
  bool is_terminal() const noexcept { return terminal_; }

 private:
  // "cannot write FILE", or standard output.
  std::string cannot_write() const;
  void fail(const std::string& what, int number);
  // A failure that errno does not name: `message` as it is, reported as EIO.
  void fail_with(const std::string& message);
  bool start_workbook();
  void finish_workbook();

  int fd_ = 1;
  bool own_fd_ = false;
  std::string destination_;  // named files
  std::string temporary_;    // empty when written directly
  std::string name_;         // for messages; empty: standard output
  std::unique_ptr<Workbook> workbook_;  // kXlsx, from write_head() to commit()
  std::string spool_;        // the workbook's file in $TMPDIR, for a direct destination
  bool terminal_ = false;
  int errno_ = 0;
  std::string error_;
};

// ---- Terminal status line ---------------------------------------------------

// One status line on a terminal, rewritten in place. Inactive unless
// standard error is a terminal; with TERM=dumb (or no TERM) only carriage
// returns and blanks are sent.
class StatusLine {
 public:
  explicit StatusLine(int fd, bool wanted);
  bool active() const noexcept { return active_; }
  // The columns a line may take without wrapping.
  std::size_t width() const { return columns() - 1; }
  void show(const std::string& clean_utf8);
  // Takes the line off the screen; redraw() puts it back.
  void clear();
  void redraw();

 private:
  std::size_t columns() const;

  int fd_;
  bool active_ = false;
  bool dumb_ = false;
  std::string text_;        // what the line should show
  std::size_t shown_ = 0;   // columns on screen now
};

// ---- The report of a batch ----------------------------------------------------

// Everything that goes to the outputs: records in keyword order, the status
// line, verbose lines, the closing summary and the exit status. Thread-safe:
// every public member takes the report's lock; interrupt() may come from
// the signal thread at any time.
class Report {
 public:
  // `record` (may be null): the batch in the store, which the report alone
  // then uses, under its lock.
  Report(const Options& options, std::vector<Keyword> keywords, Output& output,
         BatchRecord* record);

  // A keyword that cannot be run: reported at once, also in quiet mode.
  void keyword_skipped(const Keyword& keyword, const std::string& problem);
  // Byte-order mark and header row; false when the output failed.
  bool begin();
  // Keyword `k`'s run begins; false when the store failed (the batch stops).
  bool keyword_started(std::size_t keyword);
  // A keyword's event, as it happens: counts, status line, verbose lines,
  // the store, and the records to the output in keyword order.
  void live(std::size_t keyword, const Event& event);
  // A keyword's run ended abnormally (a child that died).
  void keyword_broken(std::size_t keyword, const std::string& why);
  // A keyword's run ended: the keywords after it may write their records.
  void keyword_ended(std::size_t keyword);
  // A resumed batch's keyword whose run ended complete before: its records
  // come from the store, and it is not run. False when it is not one.
  bool replayed(std::size_t keyword);
  // With --new: fills `fate` from the store when it knows the question under
  // the keyword, so that it is not fetched again.
  bool recall(std::size_t keyword, QuestionFate& fate);
  // With --new: what the store knows under the keyword, as known_line()s
  // for a child.
  std::string known_lines(std::size_t keyword);
  // False once the output failed: the batch must stop at once.
  bool output_ok();
  // True once the batch must stop at once: the output or the store failed,
  // or the first request spent its attempts without an answer while none
  // had come yet.
  bool stopping();
  // Ends the batch: puts the output in place (or keeps the old file), clears
  // the status line, writes the summary. Returns the exit status.
  int finish();
  // From the signal thread: ends as finish() does, with what was collected,
  // and returns the exit status to end the process with; nullopt when the
  // batch is finishing already and its own status stands.
  std::optional<int> interrupt();

  // The keyword count and texts, for status and child arguments.
  const std::vector<Keyword>& keywords() const noexcept { return keywords_; }

 private:
  struct KeywordState {
    bool failed = false;
    bool broken = false;
    bool ended = false;
    std::vector<Event> page;      // the current result page's questions, for the store
    std::vector<Record> waiting;  // records not yet due
  };
  int finish_locked(bool interrupted);
  // Runs `write` on the output, with the status line off a shared terminal.
  void write_output(const std::function<void()>& write);
  void stderr_line(const std::string& text);
  void update_status(std::size_t keyword, std::int32_t search_offset);
  // The progress of a batch of several keywords, for a line of `width`
  // columns: a bar, keywords done of all, titles, the time left, failures,
  // the rate, where the latest request went (`where`).
  std::string progress_line(std::size_t width, const std::string& where) const;
  std::string summary() const;
  // A record of keyword `k`, written when its turn has come.
  void add_record(std::size_t keyword, Record record);
  void write_record(const Record& record);
  // Writes the records keyword `k` collected while it waited for its turn.
  void write_waiting(std::size_t keyword);
  void record_page(std::size_t keyword);
  void store_failed();

  std::mutex mutex_;
  const Options& options_;
  std::vector<Keyword> keywords_;
  std::vector<std::string> shown_keywords_;  // clean
  std::vector<KeywordState> states_;
  std::size_t next_out_ = 0;  // the keyword whose records are written as they come
  Output& output_;
  BatchRecord* record_;
  std::string store_error_;  // set: the store failed, the batch stops
  StatusLine status_;
  std::unordered_set<std::string> seen_ids_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<bool> finished_{false};
  bool begun_ = false;  // begin() wrote what goes first
  std::string first_failure_;  // "ADDRESS: REASON", for an unreachable site
  bool unreachable_ = false;   // the first request ended without an answer
  // Counts.
  long long requests_ = 0;
  long long answered_ = 0;
  long long failed_requests_ = 0;  // after their retries
  long long retried_ = 0;          // requests asked again at least once
  long long pages_ = 0;
  long long questions_ = 0;
  long long listed_ = 0;
  long long filtered_ = 0;
  long long empty_ = 0;
  long long failed_questions_ = 0;
  long long recalled_ = 0;         // answered from the store, not fetched
  long long written_ = 0;
  long long repeats_ = 0;
  long long skipped_ = 0;
  long long replayed_ = 0;         // keywords complete before, from the store
};

}  // namespace qm::cli
