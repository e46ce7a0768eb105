// The report of a batch: records, status line, verbose lines, summary.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <thread>

#include "cli/cli_internal.h"
#include "cli/i18n.h"

namespace qm::cli {

namespace {

std::string prefixed(const std::string& text) { return std::string(kProgram) + ": " + text; }

// The count `n` as ngettext() takes it, to choose the plural form.
unsigned long plural(long long n) { return n < 0 ? 0 : static_cast<unsigned long>(n); }

// "A (B)": a text and what it adds.
std::string with_note(const std::string& text, const std::string& note) {
  /* TRANSLATORS: a text and a note on it in brackets: "3 keywords (1 more
     skipped)", "status 503 (Connection reset by peer)". */
  return formatted(_("%s (%s)"), text.c_str(), note.c_str());
}

// Parts of one line, in a list.
std::string joined(const std::vector<std::string>& parts) {
  /* TRANSLATORS: what separates the parts of the progress line and of the
     summary ("3 keywords, 5 result pages, ..."). */
  const std::string separator = _(", ");
  std::string line;
  for (const std::string& part : parts) line += (line.empty() ? "" : separator) + part;
  return line;
}

// Why a request failed, for people: the kind of outcome, and the reason the
// transfer gave (libcurl's English) as a note.
std::string reason_of(const RequestOutcome& outcome, int max_wait_seconds) {
  std::string why;
  switch (outcome.kind) {
    case RequestOutcome::Kind::kAnswered: why = formatted(_("status %d"), outcome.status); break;
    case RequestOutcome::Kind::kIncomplete:
      /* TRANSLATORS: a response began with this status, and then its transfer
         went wrong (cut off, too big). */
      why = formatted(_("status %d, broken off"), outcome.status);
      break;
    case RequestOutcome::Kind::kTimedOut: why = _("timed out"); break;
    case RequestOutcome::Kind::kNoConnection: why = _("no answer"); break;
  }
  if (outcome.reason.empty()) return why;
  // The collection run's reason when an answer's Retry-After was more than
  // it waits for: said here from the outcome's own fields.
  if (outcome.reason.starts_with("asked to wait ") &&
      outcome.retry_after > std::chrono::seconds(max_wait_seconds)) {
    return with_note(why, formatted(_("asked to wait %lld s, more than the longest wait of %d s"),
                                    static_cast<long long>(outcome.retry_after.count()),
                                    max_wait_seconds));
  }
  return with_note(why, clean_text(outcome.reason));
}

// "1:02:03" or "2:03": `seconds` as hours, minutes and seconds.
std::string clock_time(long long seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
  }
  return text;
}

}  // namespace

std::string because(const std::string& what, const std::string& why) {
  /* TRANSLATORS: what failed, and why: "cannot write titles.csv: No space
     left on device". */
  return formatted(_("%s: %s"), what.c_str(), why.c_str());
}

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
  /* TRANSLATORS: where a keyword came from ("keyword 2 of the command line",
     "list.txt:14") and why it cannot be sent to the site. */
  stderr_line(prefixed(formatted(_("%s: %s; keyword skipped"), clean_text(keyword.origin).c_str(),
                                 problem.c_str())));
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
    write_waiting(next_out_);
  }
}

void Report::write_waiting(std::size_t keyword) {
  for (const Record& r : states_[keyword].waiting) write_record(r);
  states_[keyword].waiting.clear();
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
  /* TRANSLATORS: in the status line: the keyword, and the number of the
     result page it is on (from 1). */
  const std::string where = formatted(_("%s, result page %d"), shown_keywords_[keyword].c_str(),
                                      search_offset / 10 + 1);
  if (keywords_.size() == 1) {
    /* TRANSLATORS: the status line of a batch of one keyword: where it is
       (keyword, result page) and the titles listed so far. */
    status_.show(formatted(ngettext("keyword 1/1 %s, %lld title", "keyword 1/1 %s, %lld titles",
                                    plural(listed_)),
                           where.c_str(), listed_));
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
  std::vector<std::string> parts = {
      /* TRANSLATORS: the first part of the progress line: keywords done of all. */
      formatted(ngettext("%zu/%zu keyword", "%zu/%zu keywords", total), done, total)};
  // The time left, from the pace of the keywords run so far.
  const std::size_t run_done = done - static_cast<std::size_t>(replayed_);
  if (run_done > 0 && done < total) {
    const auto left = static_cast<long long>(seconds / static_cast<double>(run_done) *
                                             static_cast<double>(total - done));
    /* TRANSLATORS: the time left, as "1:02:03" or "2:03". */
    parts.push_back(formatted(_("%s left"), clock_time(left).c_str()));
  }
  parts.push_back(formatted(ngettext("%lld title", "%lld titles", plural(listed_)), listed_));
  const long long failed = failed_requests_ + failed_questions_;
  if (failed > 0) {
    /* TRANSLATORS: in the progress line, requests and questions that failed;
       in the summary's note on questions, those that failed. */
    parts.push_back(formatted(ngettext("%lld failed", "%lld failed", plural(failed)), failed));
  }
  if (seconds >= 1) {
    /* TRANSLATORS: in the progress line: titles listed per second. */
    parts.push_back(formatted(_("%.1f titles/s"), static_cast<double>(listed_) / seconds));
  }
  parts.push_back(where);

  constexpr std::size_t kLeastBar = 6;
  constexpr std::size_t kMostBar = 24;
  std::string tail;
  for (;;) {
    tail = joined(parts);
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
        /* TRANSLATORS: with -v, a request that is asked again: the keyword,
           the address, why it failed, and the seconds until it is asked again. */
        stderr_line(prefixed(formatted(_("%s: %s: %s; asking again in %.1f s"),
                                       shown_keywords_[keyword].c_str(),
                                       clean_text(e.address).c_str(),
                                       reason_of(e.outcome, options_.max_wait_seconds).c_str(),
                                       static_cast<double>(e.wait.count()) / 1000)));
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
      if (first_failure_.empty() || options_.verbose) {
        const std::string why = reason_of(e.outcome, options_.max_wait_seconds);
        if (first_failure_.empty())
          first_failure_ = because(clean_text(e.address), why);
        if (options_.verbose)
          /* TRANSLATORS: with -v, a request that failed after its retries: the
             keyword, the address, why. */
          stderr_line(prefixed(formatted(_("%s: %s: %s"), shown_keywords_[keyword].c_str(),
                                         clean_text(e.address).c_str(), why.c_str())));
      }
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
  /* TRANSLATORS: a keyword, and why its run ended before its last page. */
  stderr_line(prefixed(formatted(_("%s: the run ended early: %s"), shown_keywords_[keyword].c_str(),
                                 why.c_str())));
}

std::string Report::summary() const {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  const auto n = static_cast<long long>(keywords_.size());
  /* TRANSLATORS: the summary at the end of a batch is a list of such parts,
     some with notes in brackets: "2 keywords (1 more skipped), 3 result
     pages, 23 questions (20 listed, 1 filtered out, 0 without a title, 2
     failed), 20 titles written, 1 of 30 requests failed (2 asked again),
     4.2 s". */
  std::string keywords = formatted(ngettext("%lld keyword", "%lld keywords", plural(n)), n);
  if (skipped_ > 0) {
    /* TRANSLATORS: a note on the keywords of the summary: those skipped
       because they cannot be sent as GBK. */
    keywords = with_note(keywords, formatted(ngettext("%lld more skipped", "%lld more skipped",
                                                      plural(skipped_)),
                                             skipped_));
  }
  if (replayed_ > 0) {
    /* TRANSLATORS: a note on the keywords of the summary: with --resume,
       those whose runs had ended complete, whose titles come from the store. */
    keywords = with_note(keywords, formatted(ngettext("%lld complete before, from the store",
                                                      "%lld complete before, from the store",
                                                      plural(replayed_)),
                                             replayed_));
  }
  std::vector<std::string> fates = {
      formatted(ngettext("%lld listed", "%lld listed", plural(listed_)), listed_),
      formatted(ngettext("%lld filtered out", "%lld filtered out", plural(filtered_)), filtered_),
      formatted(ngettext("%lld without a title", "%lld without a title", plural(empty_)), empty_),
      formatted(ngettext("%lld failed", "%lld failed", plural(failed_questions_)),
                failed_questions_)};
  if (recalled_ > 0) {
    /* TRANSLATORS: with --new: questions answered from the store, not fetched. */
    fates.push_back(formatted(ngettext("%lld known to the store", "%lld known to the store",
                                       plural(recalled_)),
                              recalled_));
  }
  std::string written =
      formatted(ngettext("%lld title written", "%lld titles written", plural(written_)), written_);
  if (options_.only_new) written = with_note(written, _("new ones only"));
  if (options_.unique) {
    written = with_note(written, formatted(ngettext("%lld repeat left out", "%lld repeats left out",
                                                    plural(repeats_)),
                                           repeats_));
  }
  /* TRANSLATORS: in the summary: requests that failed after their retries,
     of all requests; the plural goes with the second number. */
  const std::string requests =
      with_note(formatted(ngettext("%lld of %lld request failed", "%lld of %lld requests failed",
                                   plural(requests_)),
                          failed_requests_, requests_),
                formatted(ngettext("%lld asked again", "%lld asked again", plural(retried_)),
                          retried_));
  const std::string line = joined(
      {keywords, formatted(ngettext("%lld result page", "%lld result pages", plural(pages_)), pages_),
       with_note(formatted(ngettext("%lld question", "%lld questions", plural(questions_)),
                           questions_),
                 joined(fates)),
       written, requests,
       /* TRANSLATORS: the time a batch took, in seconds. */
       formatted(_("%.1f s"), seconds)});
  std::string text = prefixed(line) + "\n";
  std::string again;
  long long failed_keywords = 0;
  for (std::size_t k = 0; k < keywords_.size(); ++k) {
    if (!states_[k].failed && !states_[k].broken) continue;
    ++failed_keywords;
    again += shown_keywords_[k] + "\n";
  }
  if (failed_keywords > 0) {
    /* TRANSLATORS: the line before the keywords whose runs had failures, one
       a line; --keywords-file stays as it is. */
    text += prefixed(formatted(
                ngettext("%lld keyword had failures; to run it again, give this line to "
                         "--keywords-file:",
                         "%lld keywords had failures; to run them again, give these lines to "
                         "--keywords-file:",
                         plural(failed_keywords)),
                failed_keywords)) +
            "\n" + again;
  }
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
  // What keywords after the one being written collected waits for its
  // turn: whole pages, so that keyword order still holds when it goes out
  // now. With a store those pages are recorded as written.
  for (std::size_t k = next_out_ + 1; k < states_.size() && output_.ok(); ++k) write_waiting(k);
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
  if (status == kExitUnreached) {
    /* TRANSLATORS: the first request's address and why it failed follow. */
    write_all(2, prefixed(formatted(_("the site could not be reached: %s"), first_failure_.c_str())) +
                     "\n");
  }
  /* TRANSLATORS: Ctrl-C or SIGTERM ended the batch. */
  if (interrupted && !options_.quiet) write_all(2, prefixed(_("interrupted")) + "\n");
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
