// Where the records go: standard output, or a file replaced in one step.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cli/cli_internal.h"

namespace qm::cli {

bool write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Output::~Output() { abandon(); }

bool Output::write_head(Format format, bool bom) {
  const std::string head = output_head(format, bom);
  return head.empty() ? ok() : write(head);
}

bool Output::write_record(Format format, const Record& record) {
  return write(output_record(format, record));
}

void Output::fail(const std::string& what, int number) {
  if (errno_ != 0) return;
  errno_ = number;
  error_ = what + ": " + std::strerror(number);
}

bool Output::open(const std::optional<std::string>& path) {
  if (!path || *path == "-") {
    fd_ = 1;
    name_ = "standard output";
    terminal_ = ::isatty(1) == 1;
    return true;
  }
  name_ = clean_text(*path);
  struct stat st {};
  const bool exists = ::stat(path->c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a pipe cannot be replaced: it is written as it is.
    fd_ = ::open(path->c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
      fail("cannot open " + name_, errno);
      return false;
    }
    own_fd_ = true;
    terminal_ = ::isatty(fd_) == 1;
    return true;
  }
  // A link at the path stays a link: its target is what gets replaced.
  destination_ = *path;
  if (exists) {
    if (char* real = ::realpath(path->c_str(), nullptr)) {
      destination_ = real;
      std::free(real);
    }
  }
  const std::size_t slash = destination_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : destination_.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? destination_ : destination_.substr(slash + 1);
  std::string name = (slash == std::string::npos ? "" : dir) + "." + base + ".XXXXXX";
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) {
    fail("cannot write " + name_, errno);
    return false;
  }
  own_fd_ = true;
  temporary_ = name;
  // The mode the file has, or the one a new file would get.
  mode_t mode = 0;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd_, mode);
  return true;
}

bool Output::write(std::string_view bytes) {
  if (errno_ != 0) return false;
  if (!write_all(fd_, bytes)) fail("cannot write " + name_, errno);
  return errno_ == 0;
}

bool Output::commit() {
  if (!own_fd_) return errno_ == 0;
  if (!temporary_.empty() && errno_ == 0 && ::fsync(fd_) != 0) fail("cannot write " + name_, errno);
  if (::close(fd_) != 0) fail("cannot write " + name_, errno);
  own_fd_ = false;
  fd_ = -1;
  if (temporary_.empty()) return errno_ == 0;
  if (errno_ == 0 && ::rename(temporary_.c_str(), destination_.c_str()) != 0)
    fail("cannot put " + name_ + " in place", errno);
  if (errno_ != 0) ::unlink(temporary_.c_str());
  temporary_.clear();
  return errno_ == 0;
}

void Output::abandon() {
  if (own_fd_) ::close(fd_);
  own_fd_ = false;
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

}  // namespace qm::cli
