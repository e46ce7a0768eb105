// The batch as the store keeps it.
#include <algorithm>

#include "cli/cli_internal.h"
#include "cli/i18n.h"

namespace qm::cli {

// Without `resume`, asks the store for a new batch. With it, looks up the store's last batch of
// exactly these texts in this order. *refused turns true only when no such batch exists; a store
// error gives nullopt with *refused false.
std::optional<BatchRecord> BatchRecord::start(store::Store& store,
                                              const std::vector<Keyword>& keywords, bool resume,
                                              std::string* message, bool* refused) {
  std::vector<std::string> texts;
  for (const Keyword& k : keywords) texts.push_back(k.utf8);
  store::Error error;
  *refused = false;
  if (!resume) {
    const std::optional<std::int64_t> batch = store.begin_batch(texts, &error);
    if (!batch) {
      *message = error.message;
      return std::nullopt;
    }
    return BatchRecord(store, std::move(texts), *batch);
  }
  const auto last = store.last_batch(texts, &error);
  if (!last) {
    *message = error.message;
    return std::nullopt;
  }
  // `last` is an optional of an optional: the outer one is empty when the store failed, the inner
  // one when it holds no batch of these keywords.
  if (!*last) {
    *refused = true;
    *message =
        _("the store holds no batch of these keywords to resume; give the same keywords, in the "
          "same order, or run without --resume");
    return std::nullopt;
  }
  BatchRecord record(store, std::move(texts), (*last)->batch);
  // Copies each stored place's run and whether it ended complete. The loop stops at the shorter of
  // places and keywords, so extra places are ignored and keywords past the stored places keep no
  // run.
  for (std::size_t k = 0; k < (*last)->places.size() && k < record.runs_.size(); ++k) {
    const store::Resumable::Place& place = (*last)->places[k];
    record.runs_[k] = place.run;
    record.complete_[k] = place.ending == store::RunEnding::kComplete;
  }
  return record;
}

// All three vectors are sized to the keyword count, so one index `k` addresses them together.
BatchRecord::BatchRecord(store::Store& store, std::vector<std::string> keywords, std::int64_t batch)
    : store_(&store),
      keywords_(std::move(keywords)),
      batch_(batch),
      runs_(keywords_.size()),
      complete_(keywords_.size(), false),
      running_(keywords_.size(), false) {}

// Returns false so callers can write `return failed(error)`; only the latest message is kept.
bool BatchRecord::failed(const store::Error& error) {
  error_ = error.message;
  return false;
}

bool BatchRecord::complete(std::size_t k) const { return complete_.at(k); }

std::size_t BatchRecord::complete_count() const {
  return static_cast<std::size_t>(std::count(complete_.begin(), complete_.end(), true));
}

bool BatchRecord::running(std::size_t k) const { return running_.at(k); }

std::optional<std::vector<store::Sighting>> BatchRecord::rows_of(std::size_t k) {
  store::Error error;
  // A keyword with no begun run gives an empty list, not a failure.
  if (!runs_.at(k)) return std::vector<store::Sighting>{};
  auto rows = store_->listed_rows(*runs_[k], &error);
  if (!rows) failed(error);
  return rows;
}

bool BatchRecord::keyword_started(std::size_t k) {
  store::Error error;
  const auto run = store_->begin_keyword_run(batch_, k, keywords_.at(k), &error);
  if (!run) return failed(error);
  runs_[k] = *run;
  running_[k] = true;
  return true;
}

std::optional<std::vector<bool>> BatchRecord::record_page(std::size_t k,
                                                          const std::vector<store::Sighting>& page,
                                                          bool only_new_listed) {
  // With no run begun, nothing is recorded and every question counts as new.
  if (!runs_.at(k)) return std::vector<bool>(page.size(), true);
  store::Error error;
  auto fresh = store_->record_page(
      *runs_[k], page, &error,
      only_new_listed ? store::Store::Newness::kListedIfNew : store::Store::Newness::kUnasked);
  if (!fresh) failed(error);
  return fresh;
}

bool BatchRecord::keyword_ended(std::size_t k, store::RunEnding ending) {
  // Cleared before the store call, so running(k) is false even when ending fails; complete_ keeps
  // its old value then.
  running_.at(k) = false;
  if (!runs_[k]) return true;
  store::Error error;
  if (!store_->end_keyword_run(*runs_[k], ending, &error)) return failed(error);
  complete_[k] = ending == store::RunEnding::kComplete;
  return true;
}

bool BatchRecord::batch_ended() {
  store::Error error;
  // failed() runs only when end_batch returns false, and its false becomes the result.
  return store_->end_batch(batch_, &error) || failed(error);
}

// Outer nullopt: the store failed; inner nullopt: the question is not known under the keyword.
std::optional<std::optional<store::Known>> BatchRecord::known(std::size_t k, const std::string& id) {
  store::Error error;
  auto found = store_->known(keywords_.at(k), id, &error);
  if (!found) failed(error);
  return found;
}

std::optional<std::vector<store::Known>> BatchRecord::known_under(std::size_t k) {
  store::Error error;
  auto all = store_->known_under(keywords_.at(k), &error);
  if (!all) failed(error);
  return all;
}

}  // namespace qm::cli
