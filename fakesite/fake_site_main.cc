// qirvomorvalin-fakesite: serves a corpus file as the fake site on loopback.
//   qirvomorvalin-fakesite [--port N] [--delay-ms N] [FAULTS] CORPUS.tsv
// FAULTS, for benchmarks of a busy site:
//   --faults PERCENT     the share of requests that meet a transient fault
//   --fault KIND         503, 429, reset, closed or stall (repeatable; chosen
//                        among evenly)
//   --seed N             the seed of the choice (default 1)
//   --retry-after VALUE  the Retry-After of 503 and 429 ("" for none; default 1)
//   --stall-ms N         how long a stall lasts (default 5000)
//   --per-second N       answer N requests a second, refuse the rest with 429
// Prints "port N" on standard output once it answers, then serves until it
// is ended by a signal.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "fakesite/fake_site.h"

namespace {

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "qirvomorvalin-fakesite: %s\n"
               "usage: qirvomorvalin-fakesite [--port N] [--delay-ms N] [--faults PERCENT]\n"
               "       [--fault KIND]... [--seed N] [--retry-after VALUE] [--stall-ms N]\n"
               "       [--per-second N] CORPUS.tsv\n",
               why);
  std::exit(2);
}

int number(const char* text, int low, int high) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < low || value > high) usage("bad number");
  return static_cast<int>(value);
}

std::optional<qm::FakeFault> fault_named(const char* name) {
  const std::pair<const char*, qm::FakeFault> names[] = {
      {"503", qm::FakeFault::kUnavailable}, {"429", qm::FakeFault::kTooMany},
      {"reset", qm::FakeFault::kReset},     {"closed", qm::FakeFault::kClosed},
      {"stall", qm::FakeFault::kStall},
  };
  for (const auto& [n, fault] : names) {
    if (std::strcmp(n, name) == 0) return fault;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int delay_ms = 0;
  qm::FakeFaults faults;
  const char* corpus_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--port") == 0 && has_value) {
      port = number(argv[++i], 0, 65535);
    } else if (std::strcmp(argv[i], "--delay-ms") == 0 && has_value) {
      delay_ms = number(argv[++i], 0, 60000);
    } else if (std::strcmp(argv[i], "--faults") == 0 && has_value) {
      faults.rate = number(argv[++i], 0, 100) / 100.0;
    } else if (std::strcmp(argv[i], "--fault") == 0 && has_value) {
      const auto fault = fault_named(argv[++i]);
      if (!fault) usage("unknown fault");
      faults.kinds.push_back(*fault);
    } else if (std::strcmp(argv[i], "--seed") == 0 && has_value) {
      faults.seed = static_cast<std::uint64_t>(number(argv[++i], 0, 1 << 30));
    } else if (std::strcmp(argv[i], "--retry-after") == 0 && has_value) {
      faults.retry_after = argv[++i];
    } else if (std::strcmp(argv[i], "--stall-ms") == 0 && has_value) {
      faults.stall = std::chrono::milliseconds(number(argv[++i], 0, 600000));
    } else if (std::strcmp(argv[i], "--per-second") == 0 && has_value) {
      faults.per_second = number(argv[++i], 1, 100000);
    } else if (argv[i][0] == '-' || corpus_path) {
      usage("unexpected argument");
    } else {
      corpus_path = argv[i];
    }
  }
  if (!corpus_path) usage("no corpus file given");
  auto corpus = qm::fake_corpus_load(corpus_path);
  if (!corpus) {
    std::fprintf(stderr, "qirvomorvalin-fakesite: cannot read %s\n", corpus_path);
    return 1;
  }
  qm::FakeSite site(std::move(*corpus), port);
  if (site.port() == 0) {
    std::fprintf(stderr, "qirvomorvalin-fakesite: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  qm::FakeBehaviour behaviour;
  behaviour.question_delay = std::chrono::milliseconds(delay_ms);
  behaviour.faults = faults;
  site.set_behaviour(behaviour);
  std::printf("port %d\n", site.port());
  std::fflush(stdout);
  site.wait();
  return 0;
}
