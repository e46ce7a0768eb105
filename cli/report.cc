// The report of a batch: records, status line, verbose lines, summary.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <thread>

#include "cli/cli_internal.h"

namespace qm::cli {

namespace {

std::string prefixed(const std::string& text) { return std::string(kProgram) + ": " + text; }

std::string reason_of(const RequestOutcome& outcome) {
  if (outcome.kind == RequestOutcome::Kind::kAnswered) {
    const std::string status = "status " + std::to_string(outcome.status);
    return outcome.reason.empty() ? status : status + " (" + clean_text(outcome.reason) + ")";
  }
  std::string why = outcome.kind == RequestOutcome::Kind::kTimedOut   ? "timed out"
                    : outcome.kind == RequestOutcome::Kind::kIncomplete ? "status " + std::to_string(outcome.status) + ", broken off"
                                                                          : "no answer";
  if (!outcome.reason.empty()) why += " (" + clean_text(outcome.reason) + ")";
  return why;
}

std::string count(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Report::Report(const Options& options, std::vector<Keyword> keywords, Output& output,
               BatchRecord* record)
    : options_(options),
      keywords_(std::move(keywords)),
      states_(keywords_.size()),
      output_(output),
      record_(record),
      status_(2, !options.quiet) {
  for (const Keyword& k : keywords_) shown_keywords_.push_back(clean_text(k.utf8));
}

void Report::stderr_line(const std::string& text) {
  status_.clear();
  write_all(2, text + "\n");
  status_.redraw();
}

void Report::write_output(const std::function<void()>& write) {
  if (!output_.ok()) return;
  const bool shared_terminal = output_.is_terminal() && status_.active();
  if (shared_terminal) status_.clear();
  write();
  if (shared_terminal) status_.redraw();
}

void Report::keyword_skipped(const Keyword& keyword, const std::string& problem) {
  std::lock_guard lock(mutex_);
  ++skipped_;
  stderr_line(prefixed(clean_text(keyword.origin) + ": " + problem + "; keyword skipped"));
}

bool Report::begin() {
  std::lock_guard lock(mutex_);
  write_output([this] { output_.write_head(options_.format, options_.bom); });
  begun_ = true;
  return output_.ok();
}

bool Report::output_ok() {
  std::lock_guard lock(mutex_);
  return output_.ok();
}

bool Report::stopping() {
  std::lock_guard lock(mutex_);
  return !output_.ok() || unreachable_ || !store_error_.empty();
}

void Report::store_failed() {
  if (store_error_.empty()) store_error_ = record_->error();
}

bool Report::keyword_started(std::size_t keyword) {
  std::lock_guard lock(mutex_);
  if (record_ == nullptr || !store_error_.empty()) return store_error_.empty();
  if (!record_->keyword_started(keyword)) store_failed();
  return store_error_.empty();
}

void Report::write_record(const Record& record) {
  if (options_.unique && !seen_ids_.insert(record.id).second) {
    ++repeats_;
    return;
  }
  write_output([this, &record] { output_.write_record(options_.format, record); });
  if (output_.ok()) ++written_;
}

void Report::add_record(std::size_t keyword, Record record) {
  if (keyword == next_out_) {
    write_record(record);
  } else {
    states_[keyword].waiting.push_back(std::move(record));
  }
}

void Report::keyword_ended(std::size_t keyword) {
  std::lock_guard lock(mutex_);
  KeywordState& state = states_[keyword];
  state.ended = true;
  if (record_ != nullptr && record_->running(keyword) && store_error_.empty()) {
    const auto ending = state.failed || state.broken ? store::RunEnding::kWithFailures
                                                     : store::RunEnding::kComplete;
    if (!record_->keyword_ended(keyword, ending)) store_failed();
  }
  // The keywords that are due and done hand their records on.
  while (next_out_ < states_.size() && states_[next_out_].ended) {
    if (++next_out_ == states_.size()) break;
    for (const Record& r : states_[next_out_].waiting) write_record(r);
    states_[next_out_].waiting.clear();
  }
}

bool Report::replayed(std::size_t keyword) {
  {
    std::lock_guard lock(mutex_);
    if (record_ == nullptr || !record_->complete(keyword)) return false;
    const auto rows = record_->rows_of(keyword);
    if (!rows) {
      store_failed();
      return true;
    }
    ++replayed_;
    for (const store::Sighting& row : *rows) {
      add_record(keyword, {shown_keywords_[keyword], row.pn, row.position, clean_text(row.id),
                           clean_text(row.address), clean_text(row.title), options_.exact});
    }
  }
  keyword_ended(keyword);
  return true;
}

bool Report::recall(std::size_t keyword, QuestionFate& fate) {
  std::lock_guard lock(mutex_);
  if (record_ == nullptr || !options_.only_new || !store_error_.empty()) return false;
  const auto known = record_->known(keyword, utf8_from_gbk(fate.id));
  if (!known) {
    store_failed();
    return false;
  }
  if (!*known) return false;
  fate.title = gbk_from_utf8((*known)->title);
  fate.keyword_found = (*known)->keyword_held;
  return !fate.title.empty();
}

std::string Report::known_lines(std::size_t keyword) {
  std::lock_guard lock(mutex_);
  std::string lines;
  if (record_ == nullptr || !options_.only_new || !store_error_.empty()) return lines;
  const auto all = record_->known_under(keyword);
  if (!all) {
    store_failed();
    return lines;
  }
  for (const store::Known& k : *all) lines += known_line(k);
  return lines;
}

void Report::record_page(std::size_t keyword) {
  std::vector<Event> events = std::move(states_[keyword].page);
  states_[keyword].page.clear();
  if (!store_error_.empty()) return;
  std::vector<store::Sighting> sightings;
  for (const Event& e : events) {
    sightings.push_back({e.id, e.address, e.title, e.search_offset, e.position, e.keyword_found,
                         e.fate == QuestionFate::Kind::kListed});
  }
  const auto fresh = record_->record_page(keyword, sightings, options_.only_new);
  if (!fresh) {
    store_failed();
    return;
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    if (e.fate != QuestionFate::Kind::kListed || (options_.only_new && !(*fresh)[i])) continue;
    add_record(keyword, {shown_keywords_[keyword], e.search_offset, e.position, clean_text(e.id),
                         clean_text(e.address), clean_text(e.title), e.keyword_tested});
  }
}

void Report::update_status(std::size_t keyword, std::int32_t search_offset) {
  if (!status_.active()) return;
  const std::string where = shown_keywords_[keyword] + ", result page " +
                            std::to_string(search_offset / 10 + 1);
  if (keywords_.size() == 1) {
    status_.show("keyword 1/1 " + where + ", " + count(listed_, "title", "titles"));
    return;
  }
  status_.show(progress_line(status_.width(), where));
}

std::string Report::progress_line(std::size_t width, const std::string& where) const {
  const std::size_t total = keywords_.size();
  std::size_t done = 0;
  for (const KeywordState& s : states_) done += s.ended;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  // The parts after the bar, most wanted first (a person plans by the time
  // left); the later ones go when the line would not fit with a bar of
  // kLeastBar.
  std::vector<std::string> parts = {std::to_string(done) + "/" + std::to_string(total) + " keywords"};
  // The time left, from the pace of the keywords run so far.
  const std::size_t run_done = done - static_cast<std::size_t>(replayed_);
  if (run_done > 0 && done < total) {
    const auto left = static_cast<long long>(seconds / static_cast<double>(run_done) *
                                             static_cast<double>(total - done));
    char text[32];
    if (left >= 3600) {
      std::snprintf(text, sizeof text, "%lld:%02lld:%02lld left", left / 3600, left / 60 % 60, left % 60);
    } else {
      std::snprintf(text, sizeof text, "%lld:%02lld left", left / 60, left % 60);
    }
    parts.emplace_back(text);
  }
  parts.push_back(count(listed_, "title", "titles"));
  if (failed_requests_ + failed_questions_ > 0)
    parts.push_back(std::to_string(failed_requests_ + failed_questions_) + " failed");
  if (seconds >= 1) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f titles/s", static_cast<double>(listed_) / seconds);
    parts.emplace_back(rate);
  }
  parts.push_back(where);

  constexpr std::size_t kLeastBar = 6;
  constexpr std::size_t kMostBar = 24;
  std::string tail;
  for (;;) {
    tail.clear();
    for (const std::string& part : parts) tail += (tail.empty() ? "" : ", ") + part;
    // "[" bar "] " before the tail.
    if (parts.size() <= 1 || display_width(tail) + kLeastBar + 3 <= width) break;
    parts.pop_back();
  }
  const std::size_t room = width > display_width(tail) + 3 ? width - display_width(tail) - 3 : 0;
  const std::size_t bar = std::min(room, kMostBar);
  if (bar < kLeastBar) return tail;
  const auto filled = static_cast<std::size_t>(static_cast<double>(bar) * static_cast<double>(done) /
                                               static_cast<double>(total));
  return "[" + std::string(filled, '#') + std::string(bar - filled, '-') + "] " + tail;
}

void Report::live(std::size_t keyword, const Event& e) {
  std::lock_guard lock(mutex_);
  switch (e.type) {
    case Event::Type::kRequest:
      if (e.attempt > 0) return;
      ++requests_;
      if (e.request == RunRequest::Kind::kProbe) ++pages_;
      update_status(keyword, e.search_offset);
      return;
    case Event::Type::kRetry: {
      if (e.outcome.kind == RequestOutcome::Kind::kAnswered ||
          e.outcome.kind == RequestOutcome::Kind::kIncomplete) {
        ++answered_;
      }
      if (e.attempt == 0) ++retried_;
      if (options_.verbose) {
        char wait[32];
        std::snprintf(wait, sizeof wait, "%.1f s", static_cast<double>(e.wait.count()) / 1000);
        stderr_line(prefixed(shown_keywords_[keyword] + ": " + clean_text(e.address) + ": " +
                             reason_of(e.outcome) + "; asking again in " + wait));
      }
      return;
    }
    case Event::Type::kPace:
      return;
    case Event::Type::kPage:
      if (record_ != nullptr) record_page(keyword);
      return;
    case Event::Type::kOutcome:
      if (e.outcome.kind == RequestOutcome::Kind::kAnswered ||
          e.outcome.kind == RequestOutcome::Kind::kIncomplete) {
        ++answered_;
      } else if (answered_ == 0 && !unreachable_ && e.request != RunRequest::Kind::kQuestion) {
        // Nothing of the site has answered, and the first request has spent
        // its attempts: more requests would only wait as long again.
        unreachable_ = true;
      }
      if (request_succeeded(e.outcome)) return;
      ++failed_requests_;
      states_[keyword].failed = true;
      if (first_failure_.empty()) first_failure_ = clean_text(e.address) + ": " + reason_of(e.outcome);
      if (options_.verbose)
        stderr_line(prefixed(shown_keywords_[keyword] + ": " + clean_text(e.address) + ": " +
                             reason_of(e.outcome)));
      return;
    case Event::Type::kQuestion:
      ++questions_;
      switch (e.fate) {
        case QuestionFate::Kind::kListed: ++listed_; break;
        case QuestionFate::Kind::kFilteredOut: ++filtered_; break;
        case QuestionFate::Kind::kEmpty: ++empty_; break;
        case QuestionFate::Kind::kFailed:
          ++failed_questions_;
          states_[keyword].failed = true;
          break;
      }
      if (e.recalled) ++recalled_;
      update_status(keyword, e.search_offset);
      if (record_ != nullptr) {
        // What a page held goes to the store, and then out, when the page is done.
        if ((e.fate == QuestionFate::Kind::kListed || e.fate == QuestionFate::Kind::kFilteredOut) &&
            !e.title.empty())
          states_[keyword].page.push_back(e);
      } else if (e.fate == QuestionFate::Kind::kListed) {
        add_record(keyword, {shown_keywords_[keyword], e.search_offset, e.position, clean_text(e.id),
                             clean_text(e.address), clean_text(e.title), e.keyword_tested});
      }
      return;
  }
}

void Report::keyword_broken(std::size_t keyword, const std::string& why) {
  std::lock_guard lock(mutex_);
  states_[keyword].broken = true;
  stderr_line(prefixed(shown_keywords_[keyword] + ": the run ended early: " + why));
}

std::string Report::summary() const {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  char time[32];
  std::snprintf(time, sizeof time, "%.1f s", seconds);
  std::string line = count(static_cast<long long>(keywords_.size()), "keyword", "keywords");
  if (skipped_ > 0) line += " (" + std::to_string(skipped_) + " more skipped)";
  if (replayed_ > 0) line += " (" + std::to_string(replayed_) + " complete before, from the store)";
  line += ", " + count(pages_, "result page", "result pages") + ", " +
          count(questions_, "question", "questions") + " (" + std::to_string(listed_) +
          " listed, " + std::to_string(filtered_) + " filtered out, " + std::to_string(empty_) +
          " without a title, " + std::to_string(failed_questions_) + " failed";
  if (recalled_ > 0) line += ", " + std::to_string(recalled_) + " known to the store";
  line += "), " + count(written_, "title", "titles") + " written";
  if (options_.only_new) line += " (new ones only)";
  if (options_.unique) line += " (" + count(repeats_, "repeat", "repeats") + " left out)";
  line += ", " + std::to_string(failed_requests_) + " of " + count(requests_, "request", "requests") +
          " failed (" + std::to_string(retried_) + " asked again), " + time;
  std::string text = prefixed(line) + "\n";
  std::string again;
  long long failed_keywords = 0;
  for (std::size_t k = 0; k < keywords_.size(); ++k) {
    if (!states_[k].failed && !states_[k].broken) continue;
    ++failed_keywords;
    again += shown_keywords_[k] + "\n";
  }
  if (failed_keywords > 0)
    text += prefixed(count(failed_keywords, "keyword", "keywords") +
                     " had failures; to run them again, give these lines to --keywords-file:\n") +
            again;
  return text;
}

int Report::finish_locked(bool interrupted) {
  finished_ = true;
  status_.clear();
  const bool unreached = requests_ > 0 && answered_ == 0;
  // The store keeps how far the batch got: runs still going were cut off.
  if (record_ != nullptr && store_error_.empty()) {
    for (std::size_t k = 0; k < states_.size(); ++k) {
      if (record_->running(k) && !record_->keyword_ended(k, store::RunEnding::kInterrupted)) {
        store_failed();
        break;
      }
    }
    if (store_error_.empty() && !interrupted && output_.ok() && !unreached && !record_->batch_ended())
      store_failed();
  }
  int status = kExitOk;
  if (!output_.ok() || !store_error_.empty()) {
    status = kExitOutput;
  } else if (interrupted) {
    status = kExitInterrupted;
  } else if (unreached) {
    status = kExitUnreached;
  } else if (failed_requests_ > 0 || failed_questions_ > 0 || skipped_ > 0 ||
             std::any_of(states_.begin(), states_.end(), [](const KeywordState& s) { return s.broken; })) {
    status = kExitSomeFailed;
  }
  // What was collected replaces the file; a batch that reached nothing, or
  // whose output failed, leaves an existing file as it was.
  // Interrupted before it began, a batch has nothing to put in place.
  if (!output_.ok() || unreached || !begun_) {
    output_.abandon();
  } else if (!output_.commit()) {
    status = kExitOutput;
  }
  // A reader that went away needs no telling.
  if (!output_.ok() && output_.error_number() != EPIPE) write_all(2, prefixed(output_.error()) + "\n");
  if (!store_error_.empty()) write_all(2, prefixed(store_error_) + "\n");
  if (status == kExitUnreached)
    write_all(2, prefixed("the site could not be reached: " + first_failure_) + "\n");
  if (interrupted && !options_.quiet) write_all(2, prefixed("interrupted") + "\n");
  if (!options_.quiet) write_all(2, summary());
  return status;
}

int Report::finish() {
  std::lock_guard lock(mutex_);
  return finish_locked(false);
}

std::optional<int> Report::interrupt() {
  // A write that blocks (a full pipe nobody reads) must not hold Ctrl-C up
  // for long. Polled: ThreadSanitizer does not see timed locks.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!mutex_.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      if (finished_) return std::nullopt;
      return kExitInterrupted;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (finished_) {
    mutex_.unlock();
    return std::nullopt;
  }
  // The lock stays taken: the process ends with this status.
  return finish_locked(true);
}

}  // namespace qm::cli
