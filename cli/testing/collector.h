// The collector program run as a process by its tests: through files and
// pipes (Collector) or on a pseudo-terminal (run_on_terminal).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/run_support.h"

extern char** environ;

namespace qm::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The text split at "\n" (a last line without one counts too).
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The titles of `qs`, each followed by "\n": what --format=lines writes.
inline std::string title_lines(const std::vector<FakeQuestion>& qs) {
  std::string out;
  for (const FakeQuestion& q : qs) out += q.title + "\n";
  return out;
}

// Waits until the site has seen a request for `path` (ten seconds at most);
// whether it has.
inline bool wait_for_request(const FakeSite& site, const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const FakeRequest& r : site.requests()) {
      if (r.path == path) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A private folder for one test's files, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("qm-cli-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The environment of a collector: this process's, without proxy settings
// (a test names its proxy itself) and in the C locale, so that its messages
// are English whatever the developer's locale (LC_ALL=C, no LANGUAGE), with
// `changes` applied (nullopt: unset).
inline std::vector<std::string> collector_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::optional<std::string>> all = {
      {"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
      {"ALL_PROXY", std::nullopt},  {"no_proxy", std::nullopt},   {"NO_PROXY", std::nullopt},
      {"LC_ALL", "C"},              {"LANGUAGE", std::nullopt}};
  for (const auto& [name, value] : changes) all[name] = value;
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string item = *e;
    if (!all.count(item.substr(0, item.find('=')))) out.push_back(item);
  }
  for (const auto& [name, value] : all) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// A NULL-ended array of pointers into `strings`, for exec.
inline std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// One collector process. Standard output and error go to files unless the
// test asks otherwise; standard input is empty unless given.
class Collector {
 public:
  enum class Stdout { kFile, kDevFull, kClosedPipe };
  struct Setup {
    std::optional<std::string> stdin_text;
    Stdout stdout_to = Stdout::kFile;
    std::map<std::string, std::optional<std::string>> env;
    // A program that runs the collector, with its arguments before the
    // collector's path ("prlimit", "--fsize=N", "--").
    std::vector<std::string> wrapper;
  };

  explicit Collector(const std::vector<std::string>& args) : Collector(args, Setup{}) {}
  Collector(const std::vector<std::string>& args, const Setup& setup) {
    std::vector<std::string> argv_strings = setup.wrapper;
    argv_strings.push_back(QM_COLLECT_CLI);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv = c_strings(argv_strings);
    std::vector<std::string> env_strings = collector_environment(setup.env);
    std::vector<char*> envp = c_strings(env_strings);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (setup.stdin_text) {
      write_file(dir_ / "in", *setup.stdin_text);
      posix_spawn_file_actions_addopen(&actions, 0, (dir_ / "in").c_str(), O_RDONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    int pipe_fds[2] = {-1, -1};
    switch (setup.stdout_to) {
      case Stdout::kFile:
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
      case Stdout::kDevFull:
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
        break;
      case Stdout::kClosedPipe:
        // The reading end is closed before the program writes anything.
        if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
          posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
          ::close(pipe_fds[0]);
        }
        break;
    }
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    spawned_ = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  }
  ~Collector() {
    if (spawned_ && !waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // The exit status, or -1 when the process did not exit normally.
  int wait() {
    if (!spawned_) return -1;
    if (!waited_) {
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      waited_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  void signal(int number) { ::kill(pid_, number); }
  std::string out() const { return read_file(dir_ / "out"); }
  std::string err() const { return read_file(dir_ / "err"); }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  ScratchDir dir_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool spawned_ = false;
  bool waited_ = false;
};

// A collector run with standard output and error on one pseudo-terminal
// (80 columns unless told): every byte the terminal received, and the exit
// status.
struct TerminalRun {
  std::string bytes;
  int status = -1;
};
inline TerminalRun run_on_terminal(const std::vector<std::string>& args,
                                   const std::map<std::string, std::optional<std::string>>& env,
                                   unsigned short columns = 80) {
  std::vector<std::string> argv_strings = {QM_COLLECT_CLI};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<std::string> env_strings = collector_environment(env);
  std::vector<char*> envp = c_strings(env_strings);
  winsize size{};
  size.ws_col = columns;
  size.ws_row = 24;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  TerminalRun run;
  if (pid < 0) return run;
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got > 0) {
      run.bytes.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the program and its terminal are gone
    }
  }
  ::close(master);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The columns UTF-8 text takes on a terminal: characters from U+1100 on
// take two.
inline std::size_t screen_width(const std::string& text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    unsigned code = n == 1 ? lead : lead & (0x7F >> n);
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k)
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    width += code >= 0x1100 ? 2 : 1;
    i += n;
  }
  return width;
}

// The lines a terminal shows for UTF-8 `bytes`: carriage returns move to
// the line's start, ESC [ K erases to its end, other escape sequences are
// kept as they are; characters from U+1100 on take two columns; trailing
// blanks are dropped.
inline std::vector<std::string> screen_lines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::vector<std::string> cells;  // one character a column; "" continues a wide one
  std::size_t cursor = 0;
  auto end_line = [&] {
    std::string line;
    for (const std::string& cell : cells) line += cell;
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(line);
    cells.clear();
    cursor = 0;
  };
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead == '\n') {
      end_line();
      ++i;
    } else if (lead == '\r') {
      cursor = 0;
      ++i;
    } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
      cells.resize(cursor);
      i += 3;
    } else {
      const std::size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      const std::string character = bytes.substr(i, n);
      unsigned code = n == 1 ? lead : lead & (0x7F >> n);
      for (std::size_t k = 1; k < n && i + k < bytes.size(); ++k)
        code = (code << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      const bool wide = code >= 0x1100;
      const std::size_t width = wide ? 2 : 1;
      if (cells.size() < cursor + width) cells.resize(cursor + width, " ");
      cells[cursor] = character;
      if (wide) cells[cursor + 1] = "";
      cursor += width;
      i += n;
    }
  }
  if (!cells.empty()) end_line();
  return lines;
}

}  // namespace qm::testing
