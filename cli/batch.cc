// The batch: keywords run one after another in this process, or side by
// side in children of their own, and reported in keyword order.
//
// Signals: SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken
// by one thread with sigwait, which stops the children, puts what was
// collected in place and ends the process with 130. SIGPIPE is ignored: a
// closed output shows as EPIPE and stops the batch; SIGXFSZ too.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "cli/cli.h"
#include "cli/cli_internal.h"
#include "cli/i18n.h"
#include "web/web.h"

extern char** environ;

namespace qm {

namespace {

using cli::Event;
using cli::Keyword;
using cli::Options;
using cli::Report;
using cli::write_all;

// The window of a headless run: a keyword and a check box that never change.
class HeadlessWindow final : public RunWindow {
 public:
  HeadlessWindow(Text keyword, bool exact) : keyword_(std::move(keyword)), exact_(exact) {}
  Text keyword() override { return keyword_; }
  bool exact() override { return exact_; }
  void set_collect_button(bool, const Text&) override {}
  void set_results(const Text&) override {}
  void append_results(const Text&) override {}
  void set_results_caption(const Text&) override {}

 private:
  Text keyword_;
  bool exact_;
};

RunLimits limits_of(const Options& o) {
  RunLimits limits;
  limits.max_pages = o.max_pages;
  limits.question_timeout_seconds = o.timeout_seconds;
  limits.result_timeout = std::chrono::seconds(o.timeout_seconds);
  limits.retry.retries = o.retries;
  limits.retry.retry_timeouts = true;
  limits.retry.first_backoff = o.retry_delay;
  limits.retry.longest_backoff = std::chrono::seconds(60);
  limits.retry.longest_retry_after = std::chrono::seconds(o.max_wait_seconds);
  return limits;
}

void set_network(const Options& o) {
  if (o.proxy) {
    inet_set_proxy({ProxySetting::Mode::kUrl, *o.proxy});
  } else {
    inet_set_proxy({ProxySetting::Mode::kFromEnvironment, {}});
  }
  if (o.connect_to) inet_set_route(*o.connect_to);
}

// A job's events, wherever they go: paced, and stopping the run when the
// batch is over.
class JobObserver : public RunObserver {
 public:
  // `tests_every_page`: the batch keeps a store, which records whether each
  // page held the keyword.
  JobObserver(cli::Pace& pace, bool tests_every_page)
      : pace_(pace), tests_every_page_(tests_every_page) {}
  bool tests_every_page() const override { return tests_every_page_; }
  void page_done(std::int32_t search_offset) override {
    Event e;
    e.type = Event::Type::kPage;
    e.search_offset = search_offset;
    deliver(e);
  }
  bool before_request(const RunRequest& request) override {
    if (!deliver(cli::event_from(request))) return false;
    const auto pause = pace_.pause();
    if (pause > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(pause);
    return true;
  }
  bool retrying(const RunRequest& request, const RequestOutcome& outcome,
                std::chrono::milliseconds wait) override {
    pace_.attempt_ended(outcome);
    return deliver(cli::retry_event(request, outcome, wait));
  }
  void request_ended(const RunRequest& request, const RequestOutcome& outcome) override {
    pace_.attempt_ended(outcome);
    deliver(cli::event_from(request, outcome));
  }
  void question_done(const QuestionFate& fate) override { deliver(cli::event_from(fate)); }

 protected:
  // False: the batch is over, the run must end.
  virtual bool deliver(const Event& event) = 0;

 private:
  cli::Pace& pace_;
  bool tests_every_page_;
};

// ---- One keyword in this process ---------------------------------------------

class ReportingObserver final : public JobObserver {
 public:
  ReportingObserver(Report& report, std::size_t keyword, cli::Pace& pace, bool tests_every_page)
      : JobObserver(pace, tests_every_page), report_(report), keyword_(keyword) {}
  bool recall(QuestionFate& fate) override { return report_.recall(keyword_, fate); }

 private:
  bool deliver(const Event& event) override {
    report_.live(keyword_, event);
    return !report_.stopping();
  }
  Report& report_;
  std::size_t keyword_;
};

void run_in_process(const Options& o, Report& report) {
  const auto& keywords = report.keywords();
  // One job: its pace goes on from keyword to keyword.
  cli::Pace pace(std::chrono::milliseconds(o.delay_ms), std::chrono::milliseconds::zero());
  for (std::size_t k = 0; k < keywords.size() && !report.stopping(); ++k) {
    if (report.replayed(k)) continue;
    if (!report.keyword_started(k)) break;
    // Each keyword starts with an empty store and new connections, as a run
    // of its own would.
    inet_clear_all_cookies();
    inet_close_connections();
    HeadlessWindow window(gbk_from_utf8(keywords[k].utf8), o.exact);
    ReportingObserver observer(report, k, pace, o.db.has_value());
    collection_run(window, limits_of(o), &observer);
    // A run the batch cut short is not over: the store keeps it unfinished.
    if (!report.stopping()) report.keyword_ended(k);
  }
}

// ---- A child: one keyword, its events on standard output -----------------------

class StreamingObserver final : public JobObserver {
 public:
  // `known`: the questions the store holds for the keyword, by identifier
  // (UTF-8); they are not fetched again.
  StreamingObserver(cli::Pace& pace, bool tests_every_page,
                    std::unordered_map<std::string, store::Known> known)
      : JobObserver(pace, tests_every_page), known_(std::move(known)) {}
  bool recall(QuestionFate& fate) override {
    const auto found = known_.find(utf8_from_gbk(fate.id));
    if (found == known_.end()) return false;
    fate.title = gbk_from_utf8(found->second.title);
    fate.keyword_found = found->second.keyword_held;
    return !fate.title.empty();
  }
  static void send(const Event& event) {
    // The parent went away or stopped the batch: nothing is left to do.
    if (!write_all(1, cli::event_line(event))) _exit(cli::kExitOutput);
  }

 private:
  bool deliver(const Event& event) override {
    send(event);
    return true;
  }
  std::unordered_map<std::string, store::Known> known_;
};

// Appends all of `path` ("-": standard input) to `text`; why it could not be
// read, or nullopt.
std::optional<std::string> read_all(const std::string& path, std::string& text) {
  const bool standard_input = path == "-";
  const int fd = standard_input ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      if (!standard_input) ::close(fd);
      return std::string(std::strerror(error));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (!standard_input) ::close(fd);
  return std::nullopt;
}

// The known questions a parent hands its child on standard input.
std::unordered_map<std::string, store::Known> read_known() {
  std::unordered_map<std::string, store::Known> known;
  std::string text;
  read_all("-", text);  // what could be read; a question missing is fetched
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (auto k = cli::known_parse(std::string_view(text).substr(start, nl - start)))
      known.emplace(k->id, std::move(*k));
  }
  return known;
}

int child_main(const Options& o) {
  // A child outlives no parent: it would fetch for nobody.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  set_network(o);
  HeadlessWindow window(gbk_from_utf8(o.keywords.front()), o.exact);
  cli::Pace pace(std::chrono::milliseconds(o.delay_ms), o.pace_ms);
  StreamingObserver observer(pace, o.child_known, o.child_known ? read_known() : decltype(read_known()){});
  collection_run(window, limits_of(o), &observer);
  // The job's pace, for the keyword that takes its place.
  Event end;
  end.type = Event::Type::kPace;
  end.wait = pace.extra();
  StreamingObserver::send(end);
  return cli::kExitOk;
}

// ---- Children of a parallel batch ---------------------------------------------

// The children running, for the signal thread to stop.
class Children {
 public:
  void add(pid_t pid) {
    std::lock_guard lock(mutex_);
    pids_.insert(pid);
  }
  void remove(pid_t pid) {
    std::lock_guard lock(mutex_);
    pids_.erase(pid);
  }
  // From the signal thread: the batch is over, its children are not wanted.
  void terminate_all() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (pid_t pid : pids_) ::kill(pid, SIGTERM);
  }
  // Whether children are ending because the batch was stopped.
  bool stopping() const noexcept { return stopping_; }

 private:
  std::mutex mutex_;
  std::set<pid_t> pids_;
  std::atomic<bool> stopping_{false};
};

Children& children() {
  static Children all;
  return all;
}

const int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Sent by the main thread to end the signal thread.
constexpr int kQuitSignal = SIGUSR2;

struct Child {
  std::size_t keyword = 0;
  pid_t pid = -1;
  int fd = -1;
  std::string pending;  // bytes of an unfinished line
};

// Starts the child for keyword `k`, with `known` (known_line()s) on its
// standard input when the batch keeps a store; false (errno set) when it
// cannot.
bool spawn_child(const Options& o, const std::string& keyword, std::chrono::milliseconds pace,
                 const std::string& known, Child& child) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  int input_fds[2] = {-1, -1};
  if (o.db && ::pipe2(input_fds, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    errno = error;
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (o.db) {
    posix_spawn_file_actions_adddup2(&actions, input_fds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : kHandledSignals) sigaddset(&defaults, s);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, kQuitSignal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = cli::child_arguments(o, keyword, pace, o.db.has_value());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int error = ::posix_spawn(&child.pid, "/proc/self/exe", &actions, &attributes,
                                  argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  if (input_fds[0] >= 0) ::close(input_fds[0]);
  if (error != 0) {
    ::close(pipe_fds[0]);
    if (input_fds[1] >= 0) ::close(input_fds[1]);
    errno = error;
    return false;
  }
  children().add(child.pid);
  child.fd = pipe_fds[0];
  // The child reads all of it before its first request, so this ends; a
  // child that died early only makes the write fail (SIGPIPE is ignored).
  if (input_fds[1] >= 0) {
    write_all(input_fds[1], known);
    ::close(input_fds[1]);
  }
  return true;
}

// Why a child's run ended early; empty when it ended well.
std::string reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  children().remove(pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  /* TRANSLATORS: why a keyword's run ended early; %s names a signal, as the
     C library describes it ("Killed"). */
  if (WIFSIGNALED(status)) return formatted(_("its process ended with %s"), strsignal(WTERMSIG(status)));
  return formatted(_("its process ended with status %d"), WEXITSTATUS(status));
}

void run_children(const Options& o, Report& report) {
  const auto& keywords = report.keywords();
  const std::size_t n = keywords.size();
  std::vector<Child> running;
  std::size_t next_start = 0;
  std::size_t ended = 0;

  // The paces of the children that ended: each job goes on at its own.
  std::vector<std::chrono::milliseconds> paces;
  auto deliver = [&](std::size_t k, const Event& event) {
    if (event.type == Event::Type::kPace) {
      paces.push_back(event.wait);
      return;
    }
    report.live(k, event);
  };
  auto end_child = [&](std::size_t index, bool stopped) {
    Child& c = running[index];
    ::close(c.fd);
    const std::string why = reap(c.pid);
    if (!stopped && !children().stopping()) {
      if (!why.empty()) report.keyword_broken(c.keyword, why);
      report.keyword_ended(c.keyword);
    }
    ++ended;
    running.erase(running.begin() + static_cast<std::ptrdiff_t>(index));
  };

  while (ended < n && !report.stopping()) {
    while (running.size() < static_cast<std::size_t>(o.jobs) && next_start < n &&
           !report.stopping()) {
      Child child;
      child.keyword = next_start++;
      if (report.replayed(child.keyword)) {
        ++ended;
        continue;
      }
      if (!report.keyword_started(child.keyword)) break;
      std::chrono::milliseconds pace{0};
      if (!paces.empty()) {
        pace = paces.back();
        paces.pop_back();
      }
      const std::string known = report.known_lines(child.keyword);
      if (spawn_child(o, keywords[child.keyword].utf8, pace, known, child)) {
        running.push_back(std::move(child));
      } else {
        report.keyword_broken(child.keyword,
                              formatted(_("no process could be started: %s"), std::strerror(errno)));
        report.keyword_ended(child.keyword);
        ++ended;
      }
    }
    if (running.empty()) continue;
    std::vector<pollfd> fds;
    for (const Child& c : running) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      // The batch cannot hear its processes any more: what they and the
      // keywords after them would have run is lost, and says so.
      const std::string why = formatted(_("the batch could not wait for its processes: %s"),
                                        std::strerror(errno));
      for (const Child& c : running) report.keyword_broken(c.keyword, why);
      for (std::size_t k = next_start; k < n; ++k) report.keyword_broken(k, why);
      break;
    }
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      Child& c = running[i];
      char buffer[65536];
      const ssize_t got = ::read(c.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        end_child(i, false);
        continue;
      }
      c.pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t nl; (nl = c.pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (auto event = cli::event_parse(std::string_view(c.pending).substr(start, nl - start)))
          deliver(c.keyword, *event);
      }
      c.pending.erase(0, start);
    }
  }
  // The output or the store failed, or the site cannot be reached: the rest
  // is not wanted.
  for (Child& c : running) ::kill(c.pid, SIGTERM);
  while (!running.empty()) end_child(running.size() - 1, true);
}

// ---- The whole program ----------------------------------------------------------


sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kHandledSignals) sigaddset(&set, s);
  sigaddset(&set, kQuitSignal);
  return set;
}

}  // namespace

int collector_main(int argc, char** argv) {
  // First of all, so that --help and usage errors speak the user's language;
  // the children of --jobs inherit the environment and do the same.
  i18n_init();
  const cli::Parsed parsed = cli::parse_options(argc, argv);
  if (parsed.exit_status) {
    write_all(*parsed.exit_status == cli::kExitOk ? 1 : 2, parsed.text);
    return *parsed.exit_status;
  }
  const Options& o = parsed.options;
  ::signal(SIGPIPE, SIG_IGN);
  // A file-size limit makes a write fail (EFBIG), reported as for a full disk.
  ::signal(SIGXFSZ, SIG_IGN);
  if (o.child) return child_main(o);

  std::vector<Keyword> given;
  for (std::size_t i = 0; i < o.keywords.size(); ++i)
    given.push_back({o.keywords[i], formatted(_("keyword %zu of the command line"), i + 1)});
  if (o.keywords_file) {
    std::string text;
    if (auto error = read_all(*o.keywords_file, text)) {
      const std::string why =
          *o.keywords_file == "-"
              ? formatted(_("cannot read standard input: %s"), error->c_str())
              : formatted(_("cannot read %s: %s"), cli::clean_text(*o.keywords_file).c_str(),
                          error->c_str());
      write_all(2, std::string(cli::kProgram) + ": " + why + "\n");
      return cli::kExitUsage;
    }
    for (Keyword& k : cli::keyword_lines(text, *o.keywords_file == "-" ? "-" : *o.keywords_file))
      given.push_back(std::move(k));
  }
  std::vector<Keyword> runnable;
  std::vector<std::pair<Keyword, std::string>> skipped;
  for (Keyword& k : given) {
    if (auto problem = cli::keyword_problem(k.utf8)) {
      skipped.emplace_back(std::move(k), *problem);
    } else {
      runnable.push_back(std::move(k));
    }
  }

  // The store first: a file that cannot serve as one ends the batch before
  // any request, with the output untouched.
  std::unique_ptr<store::Store> memory;
  std::optional<cli::BatchRecord> record;
  if (o.db) {
    store::Error error;
    memory = store::Store::open(*o.db, cli::kStoreWait, &error);
    if (!memory) {
      write_all(2, std::string(cli::kProgram) + ": " + cli::clean_text(error.message) + "\n");
      return error.kind == store::Error::Kind::kRefused ? cli::kExitUsage : cli::kExitOutput;
    }
    std::string message;
    bool refused = false;
    record = cli::BatchRecord::start(*memory, runnable, o.resume, &message, &refused);
    if (!record) {
      write_all(2, std::string(cli::kProgram) + ": " + cli::clean_text(message) + "\n");
      return refused ? cli::kExitUsage : cli::kExitOutput;
    }
  }

  cli::Output output;
  if (!output.open(o.output)) {
    write_all(2, std::string(cli::kProgram) + ": " + output.error() + "\n");
    return cli::kExitOutput;
  }
  // Blocked before any thread starts, so that every thread inherits it.
  const sigset_t signals = handled_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  Report report(o, std::move(runnable), output, record ? &*record : nullptr);
  std::atomic<bool> quitting{false};
  std::thread signal_thread([&report, &quitting, signals] {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) != 0) continue;
      if (signal == kQuitSignal) {
        if (quitting) return;
        continue;
      }
      children().terminate_all();
      if (const std::optional<int> status = report.interrupt()) _exit(*status);
    }
  });

  for (const auto& [keyword, problem] : skipped) report.keyword_skipped(keyword, problem);
  set_network(o);
  if (report.begin()) {
    if (o.jobs > 1 && report.keywords().size() > 1) {
      run_children(o, report);
    } else {
      run_in_process(o, report);
    }
  }
  const int status = report.finish();
  quitting = true;
  pthread_kill(signal_thread.native_handle(), kQuitSignal);
  signal_thread.join();
  return status;
}

}  // namespace qm
