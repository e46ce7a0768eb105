// A whole collection run against the fake site on loopback (20 result pages
// of 10 questions), next to a minimal libcurl program making the same
// requests; and the cost of appending titles to a results box.
//
// The site answers in this process, or, in the *SiteProcess benchmarks, as
// the qirvomorvalin-fakesite program, started as bench/collect/urllib_run.py
// starts it, so that the run and the urllib script meet the same site.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/request_lines.h"
#include "collect/collect.h"
#include "fakesite/fake_site.h"
#include "web/web.h"

namespace {

constexpr int kPages = 20;
constexpr const char* kKeyword = "bench";

std::vector<qm::FakeQuestion> bench_corpus() {
  std::vector<qm::FakeQuestion> out;
  for (int i = 0; i < kPages * 10; ++i) {
    out.push_back({kKeyword, std::to_string(880000 + i), "基准问题第" + std::to_string(i + 1) + "号",
                   "这是一个用来测量的问题。"});
  }
  return out;
}

// A results box kept as text; the caption and button are dropped.
class HeadlessWindow final : public qm::RunWindow {
 public:
  qm::Text keyword() override { return kKeyword; }
  bool exact() override { return false; }
  void set_collect_button(bool, const qm::Text&) override {}
  void set_results(const qm::Text& text) override { results = text; }
  void append_results(const qm::Text& text) override { results += text; }
  void set_results_caption(const qm::Text& text) override { caption = text; }
  qm::Text results;
  qm::Text caption;
};

struct SiteFixture {
  SiteFixture() : site(bench_corpus()) { qm::inet_set_route(site.route()); }
  ~SiteFixture() { qm::inet_set_route(""); }
  qm::FakeSite site;
};

extern "C" char** environ;

// A program that prints "port N" once it listens, ended with the object.
// port() is 0 when it could not be started.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const bool spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (!spawned) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    FILE* out = fdopen(fds[0], "r");
    if (out != nullptr && (std::fscanf(out, "port %d", &port_) != 1 || port_ <= 0)) port_ = 0;
    if (out != nullptr) std::fclose(out);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

std::filesystem::path scratch(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("qm-bench-" + name + "-" + std::to_string(getpid()));
}

// The fake site program on the benchmark's corpus, reached directly or, with
// a round trip above zero, through the latency proxy (bench/link/); the
// route is set while the object lives and empty when something did not
// start.
class SiteProcess {
 public:
  explicit SiteProcess(int rtt_ms = 0) : corpus_(scratch("corpus.tsv")), stats_(scratch("link-stats")) {
    {
      std::ofstream out(corpus_);
      for (const qm::FakeQuestion& q : bench_corpus()) {
        out << q.keyword << '\t' << q.title << '\t' << q.body << '\n';
      }
    }
    site_.emplace(std::vector<std::string>{QM_FAKESITE_PROGRAM, "--port", "0", corpus_.string()});
    int port = site_->port();
    if (port != 0 && rtt_ms > 0) {
      proxy_.emplace(std::vector<std::string>{QM_LATENCY_PROXY, "--rtt-ms", std::to_string(rtt_ms),
                                              "--target", "127.0.0.1:" + std::to_string(port),
                                              "--stats", stats_.string()});
      port = proxy_->port();
    }
    if (port == 0) return;
    route_ = std::string(qm::SITE_HOST) + ":80:127.0.0.1:" + std::to_string(port);
    qm::inet_set_route(route_);
  }
  ~SiteProcess() {
    qm::inet_set_route("");
    qm::inet_close_connections();
    proxy_.reset();
    site_.reset();
    std::error_code ignored;
    std::filesystem::remove(corpus_, ignored);
    std::filesystem::remove(stats_, ignored);
  }
  SiteProcess(const SiteProcess&) = delete;
  SiteProcess& operator=(const SiteProcess&) = delete;

  const std::string& route() const { return route_; }
  // Connections the proxy has accepted so far.
  int connections() const {
    std::ifstream in(stats_);
    std::string word;
    int n = 0;
    in >> word >> n;
    return n;
  }

 private:
  std::filesystem::path corpus_;
  std::filesystem::path stats_;
  std::optional<Child> site_;
  std::optional<Child> proxy_;
  std::string route_;
};

// The round trip of the link benchmarks, in milliseconds.
int link_rtt_ms() {
  const char* value = std::getenv("QM_LINK_RTT_MS");
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 40;
}

constexpr int kRequestsPerRun = kPages * 2 + kPages * 10;

// The process's processor time so far, user and system, in milliseconds.
struct ProcessorTime {
  double user_ms = 0;
  double system_ms = 0;
  static ProcessorTime now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return {ms(usage.ru_utime), ms(usage.ru_stime)};
  }
};

// Counters of a run over the link: round trips per request (the floor is
// 1), connections opened per run, and processor time per run.
void link_counters(benchmark::State& state, const SiteProcess& site, int rtt_ms, double seconds,
                   const ProcessorTime& before) {
  const double runs = static_cast<double>(state.iterations());
  const ProcessorTime after = ProcessorTime::now();
  state.counters["round_trips/request"] = seconds / runs / (kRequestsPerRun * rtt_ms / 1000.0);
  state.counters["connections/run"] = site.connections() / runs;
  state.counters["user_ms/run"] = (after.user_ms - before.user_ms) / runs;
  state.counters["system_ms/run"] = (after.system_ms - before.system_ms) / runs;
}

void run_repeatedly(benchmark::State& state, qm::FakeSite* site) {
  HeadlessWindow window;
  for (auto _ : state) {
    qm::collection_run(window);
    if (qm::collected_count != kPages * 10) state.SkipWithError("wrong number of titles");
    if (site != nullptr) site->clear_requests();
  }
  state.counters["requests/run"] = kRequestsPerRun;
}

void BM_CollectionRun(benchmark::State& state) {
  SiteFixture fixture;
  run_repeatedly(state, &fixture.site);
}
BENCHMARK(BM_CollectionRun)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CollectionRunSiteProcess(benchmark::State& state) {
  SiteProcess site;
  if (site.route().empty()) return state.SkipWithError("the fake site program did not start");
  run_repeatedly(state, nullptr);
}
BENCHMARK(BM_CollectionRunSiteProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CollectionRunOverLink(benchmark::State& state) {
  const int rtt_ms = link_rtt_ms();
  SiteProcess site(rtt_ms);
  if (site.route().empty()) return state.SkipWithError("the fake site or the proxy did not start");
  const ProcessorTime before = ProcessorTime::now();
  const auto start = std::chrono::steady_clock::now();
  run_repeatedly(state, nullptr);
  link_counters(state, site, rtt_ms,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), before);
}
BENCHMARK(BM_CollectionRunOverLink)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);

// The same request sequence with plain libcurl on the calling thread: a
// fresh easy handle per request on one kept connection, sending what the run sends (result pages in
// HTTP/1.0 with the plain GET's lines, question pages in HTTP/1.1 with the
// exchange's lines), the site's cookies kept in a share handle and dropped
// after every question and page as the run drops them; ids found by a plain
// search. With `defaults`, libcurl's own header lines only and no cookies.
struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
  void operator()(char* p) const noexcept { curl_free(p); }
};
struct ShareDeleter {
  void operator()(CURLSH* s) const noexcept { curl_share_cleanup(s); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, CurlDeleter>;

std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

SlistPtr lines(const std::vector<std::string>& texts) {
  curl_slist* list = nullptr;
  for (const std::string& text : texts) list = curl_slist_append(list, text.c_str());
  return SlistPtr(list);
}

class MinimalClient {
 public:
  MinimalClient(const std::string& route, bool defaults)
      : defaults_(defaults), route_(lines({route})), share_(curl_share_init()) {
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_PSL);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    page_lines_ = lines({"Connection: Keep-Alive", "Pragma: no-cache", "Cache-Control: no-cache"});
  }

  std::string result_page(const std::string& url) {
    CurlPtr easy = handle(url);
    curl_easy_setopt(easy.get(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(easy.get(), CURLOPT_USERAGENT, "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)");
    if (!defaults_) curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, page_lines_.get());
    return perform(easy);
  }

  std::string question_page(const std::string& url) {
    CurlPtr easy = handle(url);
    if (defaults_) {
      curl_easy_setopt(easy.get(), CURLOPT_USERAGENT, "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)");
      return perform(easy);
    }
    curl_easy_setopt(easy.get(), CURLOPT_USERAGENT, qm::bench::kExchangeAgent);
    const SlistPtr extra = lines(qm::bench::exchange_header_lines(url));
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, extra.get());
    return perform(easy);
  }

  void drop_cookies() {
    if (defaults_) return;
    CurlPtr easy(curl_easy_init());
    curl_easy_setopt(easy.get(), CURLOPT_SHARE, share_.get());
    curl_easy_setopt(easy.get(), CURLOPT_COOKIELIST, "ALL");
  }

 private:
  CurlPtr handle(const std::string& url) {
    CurlPtr easy(curl_easy_init());
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_CONNECT_TO, route_.get());
    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_SHARE, share_.get());
    if (!defaults_) curl_easy_setopt(easy.get(), CURLOPT_COOKIEFILE, "");
    return easy;
  }

  static std::string perform(const CurlPtr& easy) {
    std::string body;
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_perform(easy.get());
    return body;
  }

  bool defaults_;
  SlistPtr route_;
  SlistPtr page_lines_;
  std::unique_ptr<CURLSH, ShareDeleter> share_;
};

enum class Threads {
  kNone,    // every request on the calling thread
  kJoined,  // a thread per request, joined
  kWaited,  // a thread per request that says it has ended on a condition
            // variable the caller waits on, then joined: the run's model
};

// Runs one request as `threads` says, to show what a thread per request,
// and waiting for it as the run waits, cost on this machine.
template <typename Request>
std::string on_thread(Threads threads, Request request) {
  if (threads == Threads::kNone) return request();
  std::string body;
  if (threads == Threads::kJoined) {
    std::thread worker([&] { body = request(); });
    worker.join();
    return body;
  }
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread worker([&] {
    body = request();
    std::lock_guard lock(mutex);
    done = true;
    ended.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return done; });
  }
  worker.join();
  return body;
}

// A request as compared between the run and the libcurl program: cookie
// values carry the site's request counter, so only their names count.
std::vector<std::string> request_log(const qm::FakeSite& site) {
  std::vector<std::string> out;
  for (const qm::FakeRequest& r : site.requests()) {
    std::string names;
    for (std::size_t at = 0; at < r.cookie.size();) {
      const std::size_t eq = std::min(r.cookie.find('=', at), r.cookie.size());
      names += r.cookie.substr(at, eq - at) + ";";
      const std::size_t next = r.cookie.find("; ", eq);
      at = next == std::string::npos ? r.cookie.size() : next + 2;
    }
    out.push_back(r.host + " " + r.path + "?" + r.query + " cookies " + names);
  }
  return out;
}

struct Minimal {
  bool defaults = false;      // libcurl's own header lines, no cookies
  Threads threads = Threads::kNone;
  bool site_process = false;  // the site as a program of its own
  int rtt_ms = 0;             // with site_process: through the latency proxy
};

void minimal_libcurl(benchmark::State& state, Minimal how) {
  std::optional<SiteFixture> fixture;
  std::optional<SiteProcess> process;
  std::string route;
  if (how.site_process) {
    route = process.emplace(how.rtt_ms).route();
    if (route.empty()) return state.SkipWithError("the fake site program did not start");
  } else {
    route = fixture.emplace().site.route();
  }
  const bool defaults = how.defaults;
  const Threads threads = how.threads;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  MinimalClient client(route, defaults);
  const std::string host = qm::SITE_HOST;
  const std::string next = qm::gbk_from_utf8("下一页").str();
  const std::string left = "<a href=\"http://" + host + "/question/";
  const std::string right = ".html\"";
  const std::string title_left = "/><title>";
  const std::string title_right = "_Pelquor</title>";
  std::unique_ptr<char, CurlDeleter> word(curl_easy_escape(nullptr, kKeyword, 0));
  // What one run asks of the site, to hold the program to the same (the
  // site program's requests cannot be read; its variant sends the same).
  std::vector<std::string> run_log;
  if (!defaults && fixture) {
    HeadlessWindow window;
    qm::collection_run(window);
    run_log = request_log(fixture->site);
    fixture->site.clear_requests();
  }
  const ProcessorTime before = ProcessorTime::now();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int titles = 0;
    for (int pn = 0;; pn += 10) {
      const std::string search = "http://" + host + "/search?lm=0&rn=10&pn=" + std::to_string(pn) +
                                 "&fr=search&ie=gbk&word=" + word.get();
      const std::string probe = on_thread(threads, [&] { return client.result_page(search); });
      const std::string page = on_thread(threads, [&] { return client.result_page(search); });
      for (std::size_t at = page.find(left); at != std::string::npos; at = page.find(left, at)) {
        at += left.size();
        const std::size_t end = page.find(right, at);
        if (end == std::string::npos) break;
        const std::string url = "http://" + host + "/question/" + page.substr(at, end - at) + ".html";
        const std::string question = on_thread(threads, [&] { return client.question_page(url); });
        const std::size_t t = question.find(title_left);
        if (t != std::string::npos && question.find(title_right, t) != std::string::npos) ++titles;
        client.drop_cookies();
      }
      client.drop_cookies();
      if (probe.find(next) == std::string::npos) break;
    }
    if (titles != kPages * 10) state.SkipWithError("wrong number of titles");
    if (!run_log.empty()) {  // checked once, on the first pass
      if (request_log(fixture->site) != run_log) state.SkipWithError("the requests differ from the run's");
      run_log.clear();
    }
    if (fixture) fixture->site.clear_requests();
  }
  if (how.rtt_ms > 0) {
    link_counters(state, *process, how.rtt_ms,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), before);
  }
  curl_global_cleanup();
}
void BM_MinimalLibcurl(benchmark::State& state) { minimal_libcurl(state, {}); }
BENCHMARK(BM_MinimalLibcurl)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_MinimalLibcurlSiteProcess(benchmark::State& state) {
  minimal_libcurl(state, {.site_process = true});
}
BENCHMARK(BM_MinimalLibcurlSiteProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_MinimalLibcurlOverLink(benchmark::State& state) {
  minimal_libcurl(state, {.site_process = true, .rtt_ms = link_rtt_ms()});
}
BENCHMARK(BM_MinimalLibcurlOverLink)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);
// The same with a thread per request, as the run has one per fetch; and
// with the caller waiting for that thread as the run waits for its own.
void BM_MinimalLibcurlThreadPerRequestOverLink(benchmark::State& state) {
  minimal_libcurl(state, {.threads = Threads::kJoined, .site_process = true, .rtt_ms = link_rtt_ms()});
}
BENCHMARK(BM_MinimalLibcurlThreadPerRequestOverLink)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);
void BM_MinimalLibcurlThreadPerRequestWaitedOverLink(benchmark::State& state) {
  minimal_libcurl(state, {.threads = Threads::kWaited, .site_process = true, .rtt_ms = link_rtt_ms()});
}
BENCHMARK(BM_MinimalLibcurlThreadPerRequestWaitedOverLink)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);
void BM_MinimalLibcurlThreadPerRequest(benchmark::State& state) {
  minimal_libcurl(state, {.threads = Threads::kJoined});
}
BENCHMARK(BM_MinimalLibcurlThreadPerRequest)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_MinimalLibcurlThreadPerRequestWaited(benchmark::State& state) {
  minimal_libcurl(state, {.threads = Threads::kWaited});
}
BENCHMARK(BM_MinimalLibcurlThreadPerRequestWaited)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_MinimalLibcurlDefaultHeaders(benchmark::State& state) {
  minimal_libcurl(state, {.defaults = true});
}
BENCHMARK(BM_MinimalLibcurlDefaultHeaders)->Unit(benchmark::kMillisecond)->UseRealTime();

// Appending n titles to a headless results box, as a run does.
void BM_AppendTitles(benchmark::State& state) {
  const qm::Text line = qm::gbk_from_utf8("笔记本电脑开机以后风扇狂转屏幕不亮怎么办\r\n");
  for (auto _ : state) {
    HeadlessWindow window;
    for (int64_t i = 0; i < state.range(0); ++i) window.append_results(line);
    benchmark::DoNotOptimize(window.results);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AppendTitles)->RangeMultiplier(10)->Range(100, 100000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
