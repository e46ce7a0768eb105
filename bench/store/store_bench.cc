// The collector's store at the sizes a long-used one reaches, up to a million
// questions under ten keywords, one sighting each: generated once through
// the store itself into the build folder (QM_STORE_BENCH_FOLDER) and copied
// for the benchmarks that write. Beside them an empty store, to show how a
// keyword run's lookups and writes grow with the store. Args: questions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using qm::store::Error;
using qm::store::Sighting;
using qm::store::Store;

constexpr int kPerPage = 10;
constexpr std::array<const char*, 10> kKeywords = {"电脑",   "手机", "健康", "旅游", "学习",
                                                   "Python", "汽车", "美食", "音乐", "电影"};
constexpr int kKeywordCount = static_cast<int>(kKeywords.size());

// Question n as the site would give it: a nine-digit identifier, its
// address, a title of about twenty characters.
Sighting question(int n, int pn, int position) {
  const std::string id = std::to_string(100'000'000 + n);
  return {id,
          "http://wenda.pelquor.com/question/" + id + ".html",
          "电脑开机以后屏幕一直黑屏是什么原因第" + std::to_string(n) + "问",
          pn,
          position,
          n % 3 != 0,
          true};
}

std::unique_ptr<Store> open_or_die(const std::string& path) {
  Error error;
  std::unique_ptr<Store> store = Store::open(path, std::chrono::milliseconds(0), &error);
  if (!store) {
    std::fprintf(stderr, "%s\n", error.message.c_str());
    std::exit(1);
  }
  return store;
}

// A store of `questions` questions, kKeywordCount equal shares, made on
// first use into the build folder.
std::string store_of(int questions) {
  const std::string file =
      std::string(QM_STORE_BENCH_FOLDER) + "/store-" + std::to_string(questions) + ".db";
  if (fs::exists(file)) return file;
  const std::string partial = file + ".partial";
  fs::remove(partial);
  std::fprintf(stderr, "making %s (once)\n", file.c_str());
  {
    std::unique_ptr<Store> store = open_or_die(partial);
    const std::vector<std::string> keywords(kKeywords.begin(), kKeywords.end());
    const std::int64_t batch = store->begin_batch(keywords, nullptr).value();
    const int share = questions / kKeywordCount;
    for (std::size_t k = 0; k < keywords.size(); ++k) {
      const std::int64_t run = store->begin_keyword_run(batch, k, keywords[k], nullptr).value();
      for (int page = 0; page < share / kPerPage; ++page) {
        std::vector<Sighting> sightings;
        for (int i = 0; i < kPerPage; ++i) {
          const int n = static_cast<int>(k) * share + page * kPerPage + i;
          sightings.push_back(question(n, page * 10, i + 1));
        }
        if (!store->record_page(run, sightings, nullptr)) std::exit(1);
      }
      store->end_keyword_run(run, qm::store::RunEnding::kComplete, nullptr);
    }
    store->end_batch(batch, nullptr);
  }
  fs::rename(partial, file);
  return file;
}

// A store to write into, removed at the end: a copy of one of `questions`
// questions, or a new one for 0.
class Scratch {
 public:
  explicit Scratch(int questions) : path_(std::string(QM_STORE_BENCH_FOLDER) + "/scratch.db") {
    fs::remove(path_);
    if (questions > 0) fs::copy_file(store_of(questions), path_);
  }
  ~Scratch() { fs::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_Open(benchmark::State& state) {
  const Scratch scratch(static_cast<int>(state.range(0)));
  open_or_die(scratch.path());  // an empty store made before the clock runs
  for (auto _ : state) {
    benchmark::DoNotOptimize(open_or_die(scratch.path()));
  }
}
BENCHMARK(BM_Open)->Arg(0)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// One keyword run as the collector makes it: five result pages of ten
// questions, each question looked up (known) before its page is recorded.
// Half the questions are the store's own under that keyword (none in the
// empty store), half new.
void BM_KeywordRun(benchmark::State& state) {
  const int questions = static_cast<int>(state.range(0));
  const int share = std::max(1, questions / kKeywordCount);
  const Scratch scratch(questions);
  std::unique_ptr<Store> store = open_or_die(scratch.path());
  std::mt19937 random(7);
  int fresh = questions;
  int round = 0;
  for (auto _ : state) {
    const std::size_t k = static_cast<std::size_t>(round++) % kKeywords.size();
    const std::int64_t batch = store->begin_batch({kKeywords[k]}, nullptr).value();
    const std::int64_t run = store->begin_keyword_run(batch, 0, kKeywords[k], nullptr).value();
    for (int page = 0; page < 5; ++page) {
      std::vector<Sighting> sightings;
      for (int i = 0; i < kPerPage; ++i) {
        const int n = i % 2 == 0 && questions > 0
                          ? static_cast<int>(k) * share + static_cast<int>(random() % share)
                          : fresh++;
        sightings.push_back(question(n, page * 10, i + 1));
        benchmark::DoNotOptimize(store->known(kKeywords[k], sightings.back().id, nullptr));
      }
      if (!store->record_page(run, sightings, nullptr)) state.SkipWithError("record_page failed");
    }
    store->end_keyword_run(run, qm::store::RunEnding::kComplete, nullptr);
    store->end_batch(batch, nullptr);
  }
}
BENCHMARK(BM_KeywordRun)
    ->Arg(0)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMicrosecond);

// The lookups alone: 50 known() calls of questions the store holds under
// that keyword, in a store opened afresh (nothing of it in SQLite's cache).
void BM_KnownLookups(benchmark::State& state) {
  const int questions = static_cast<int>(state.range(0));
  const int share = questions / kKeywordCount;
  const std::string path = store_of(questions);
  std::mt19937 random(7);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Store> store = open_or_die(path);
    state.ResumeTiming();
    const std::size_t k = static_cast<std::size_t>(round++) % kKeywords.size();
    for (int i = 0; i < 50; ++i) {
      const int n = static_cast<int>(k) * share + static_cast<int>(random() % share);
      const auto known = store->known(kKeywords[k], question(n, 0, 1).id, nullptr);
      if (!known || !*known) state.SkipWithError("a question the store holds was not known");
    }
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_KnownLookups)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMicrosecond);

// Drops the file's pages from the system's cache, as after a reboot or a
// long while (the virtual disk's host may still hold them).
void forget_cached_pages(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// The file's size per question, and what the checks that read every page
// cost there (the check at open reads only the header and the schema):
// arg 0 quick_check or integrity_check, arg 1 from the system's cache or not.
void BM_WholeFileCheck(benchmark::State& state) {
  const std::string path = store_of(1'000'000);
  const bool quick = state.range(0) == 0;
  const bool cold = state.range(1) != 0;
  const char* pragma = quick ? "PRAGMA quick_check" : "PRAGMA integrity_check";
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::string answer;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      sqlite3_db_release_memory(db);
      forget_cached_pages(path);
      state.ResumeTiming();
    }
    sqlite3_exec(
        db, pragma,
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "";
          return 0;
        },
        &answer, nullptr);
  }
  sqlite3_close(db);
  if (answer != "ok") state.SkipWithError(answer.c_str());
  state.SetLabel(std::string(pragma) + (cold ? ", file not cached" : ", file cached"));
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
  state.counters["bytes_per_question"] = static_cast<double>(fs::file_size(path)) / 1e6;
}
BENCHMARK(BM_WholeFileCheck)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
