// The collector's store: one SQLite file (schema in store/schema.sql) of the
// questions the collector has seen, under which keywords, on which result
// page and when, and of its batches and their keyword runs, so that a batch
// can list only what is new and an interrupted batch can resume.
//
// A Store holds its file for as long as it lives: another opener (a second
// collector) waits a bounded time and is then refused, and the sqlite3
// program finds the database locked until the Store is gone. Every write is
// one transaction; a killed process loses at most the page it was recording.
//
// Thread rules: not thread-safe; one owner thread uses a Store.
// Texts are UTF-8. Times are UTC, 'YYYY-MM-DDTHH:MM:SSZ'.
//
// Every call returns nullopt (or false) on failure and then fills *error
// (which may be null); nothing throws. On failure nothing of that call is
// kept, and everything committed before stays.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::store {

// Why a call failed. The message is one line in the user's language (the
// catalogue's), names the file and says what to do where something can be
// done.
struct Error {
  enum class Kind {
    kRefused,  // the file cannot serve as a store: not one, damaged, of a newer
               // version, read-only, or in use by another collector (bad usage)
    kFailed,   // reading or writing failed while in use: a full disk, an I/O error
  };
  Kind kind = Kind::kFailed;
  std::string message;
};

enum class RunEnding { kComplete, kWithFailures, kInterrupted };

// One question as a result page listed it.
struct Sighting {
  std::string id;             // the site's identifier of the question
  std::string address;        // empty: keep the one stored
  std::string title;          // empty: keep the one stored
  int pn = 0;                 // the result page's offset
  int position = 0;           // on that page, from 1
  bool keyword_held = false;  // the question's page held the keyword
  bool listed = false;        // written to the output
  friend bool operator==(const Sighting&, const Sighting&) = default;
};

// A question as the store knows it under a keyword: title and address as last
// recorded, keyword_held as its latest sighting under the keyword has it.
struct Known {
  std::string id;
  std::string title;
  std::string address;
  bool keyword_held = false;
  friend bool operator==(const Known&, const Known&) = default;
};

// The newest batch and how far each of its keyword runs got.
struct Resumable {
  struct Place {
    std::int64_t run = 0;
    // nullopt: never started, or started and never ended (killed).
    std::optional<RunEnding> ending;
    friend bool operator==(const Place&, const Place&) = default;
  };
  std::int64_t batch = 0;
  bool ended = false;         // end_batch was called for it
  std::vector<Place> places;  // one per keyword, in the batch's order
  friend bool operator==(const Resumable&, const Resumable&) = default;
};

class Store {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Opens the store at `path`, creating it when no file stands there (its
  // folder must exist) or when the file is empty. Waits up to `wait` for
  // another holder to let go. Refuses (kRefused, the file's bytes unchanged)
  // a file that is not a store, a damaged one, one of a newer version, a
  // read-only file or folder, and a store in use; returns nullptr then.
  static std::unique_ptr<Store> open(const std::string& path, std::chrono::milliseconds wait,
                                     Error* error);
  ~Store();  // lets go of the file
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Where the time of every record comes from; the system clock by default.
  void set_clock(Clock now);

  // For tests: bounds the file to `pages` pages (at least its current size),
  // so that a write beyond fails as a full disk would.
  bool limit_pages_for_testing(std::int64_t pages, Error* error);

  // Records a new batch of these keywords, in order; returns its id.
  std::optional<std::int64_t> begin_batch(const std::vector<std::string>& keywords, Error* error);

  // The newest batch when its keyword list equals `keywords`; the inner
  // nullopt when there is no batch or the newest has another list.
  std::optional<std::optional<Resumable>> last_batch(const std::vector<std::string>& keywords,
                                                     Error* error);

  // Starts (or starts again) the run of the keyword at `index` (from 0) of the
  // batch's list, which must be `keyword`; returns the run's id. A run started
  // again loses its earlier sightings, so that a resumed batch ends up as an
  // uninterrupted one would.
  std::optional<std::int64_t> begin_keyword_run(std::int64_t batch, std::size_t index,
                                                const std::string& keyword, Error* error);

  // What record_page finds out about each sighting's newness.
  enum class Newness {
    kTold,         // whether it is new, as the answer
    kListedIfNew,  // the same, and `listed` is recorded only for new ones
    kUnasked,      // nothing (cheaper): every answer is true
  };

  // Records one result page of a started, unended run in one transaction.
  // Returns for each sighting, in order, whether it is new: no sighting of
  // that question under the run's keyword existed before it (those earlier
  // on the same page count). Sets a question's first seen when the store
  // meets it, and its title, address and last seen every time.
  std::optional<std::vector<bool>> record_page(std::int64_t run,
                                               const std::vector<Sighting>& sightings,
                                               Error* error, Newness newness = Newness::kTold);

  bool end_keyword_run(std::int64_t run, RunEnding ending, Error* error);
  bool end_batch(std::int64_t batch, Error* error);

  // What the store knows of question `id` under `keyword`; the inner nullopt
  // when it was never recorded under it.
  std::optional<std::optional<Known>> known(const std::string& keyword, const std::string& id,
                                            Error* error);

  // Every question recorded under `keyword`, once each, in the order the
  // store first met them.
  std::optional<std::vector<Known>> known_under(const std::string& keyword, Error* error);

  // The listed sightings of a run in (pn, position) order, with each
  // question's title and address as now stored.
  std::optional<std::vector<Sighting>> listed_rows(std::int64_t run, Error* error);

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::store
