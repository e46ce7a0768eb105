// Where the records go: standard output, or a file replaced in one step.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cli/cli_internal.h"
#include "cli/i18n.h"

namespace qm::cli {

namespace {

// Closes the file descriptor it was given, if any.
struct Descriptor {
  // Owns one descriptor and closes it on scope exit; a negative number closes nothing, and copying
  // is deleted so only one owner closes it.
  explicit Descriptor(int number) : fd(number) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  const int fd;
};

}  // namespace

// Loops because write may take fewer bytes than asked; an interrupted call is retried, and any
// other error returns false with errno left for the caller, which Output::write reads.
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

// An output never committed is abandoned, which removes its temporary and spool files.
Output::~Output() { abandon(); }

// An empty head still returns false when an earlier failure was recorded.
bool Output::write_head(Format format, bool bom) {
  if (format == Format::kXlsx) return start_workbook();
  const std::string head = output_head(format, bom);
  return head.empty() ? ok() : write(head);
}

// Text formats go through write(); a workbook record goes to the library, whose error becomes this
// output's failure.
bool Output::write_record(Format format, const Record& record) {
  if (format != Format::kXlsx) return write(output_record(format, record));
  if (!ok()) return false;
  if (!workbook_)
    fail_with(because(cannot_write(), _("the workbook was not started")));
  else if (!workbook_->add(record))
    fail_with(because(cannot_write(), workbook_->error()));
  return ok();
}

std::string Output::cannot_write() const {
  if (name_.empty()) return _("cannot write standard output");
  return formatted(_("cannot write %s"), name_.c_str());
}

// Only the first failure is kept, so the message names what went wrong first; errno_ being nonzero
// is what marks the output as failed.
void Output::fail(const std::string& what, int number) {
  if (errno_ != 0) return;
  errno_ = number;
  error_ = because(what, std::strerror(number));
}

// For failures that carry no errno, EIO is recorded so they count like any other.
void Output::fail_with(const std::string& message) {
  if (errno_ != 0) return;
  errno_ = EIO;
  error_ = message;
}

// When a file is being replaced, the workbook is written straight into its temporary; for standard
// output or a device it goes to a spool file in TMPDIR, or /tmp when that is unset or empty. A
// call with a workbook already open returns at once.
bool Output::start_workbook() {
  if (!ok() || workbook_) return ok();
  if (terminal_) {
    fail_with(_("a workbook cannot be written to a terminal"));
    return false;
  }
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "";
  if (temporary_.empty()) {
    // The library writes the workbook by name: into a file of our own here,
    // copied to the destination at commit().
    std::string name = (dir.empty() ? std::string("/tmp") : dir) + "/" + kProgram + ".XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      fail(formatted(_("cannot make a temporary file in %s"),
                     clean_text(name.substr(0, name.rfind('/'))).c_str()),
           errno);
      return false;
    }
    ::close(fd);
    // The file left behind keeps the name reserved; only its descriptor was closed.
    spool_ = name;
  }
  workbook_ = std::make_unique<Workbook>(spool_.empty() ? temporary_ : spool_, dir);
  if (!workbook_->error().empty()) fail_with(because(cannot_write(), workbook_->error()));
  return ok();
}

// Moving the workbook out leaves workbook_ empty, so commit() cannot finish it twice; the spool is
// removed whether or not the copy worked.
void Output::finish_workbook() {
  const std::unique_ptr<Workbook> book = std::move(workbook_);
  if (ok() && !book->close()) fail_with(because(cannot_write(), book->error()));
  if (spool_.empty()) return;
  if (ok()) {
    const Descriptor in(::open(spool_.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) fail(_("cannot read the workbook back"), errno);
    char buffer[65536];
    // Ends at end of file, on a read error, or once a write has failed.
    while (in.fd >= 0 && ok()) {
      const ssize_t got = ::read(in.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) fail(_("cannot read the workbook back"), errno);
      if (got <= 0) break;
      write(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
  }
  ::unlink(spool_.c_str());
  spool_.clear();
}

// No path or "-" means standard output, whose descriptor is not owned. A new or regular file gets
// a temporary in the destination's directory so the final rename stays in one file system:
// "out/titles.csv" gets "out/.titles.csv.XXXXXX", and "titles.csv" gets ".titles.csv.XXXXXX" in
// the current directory.
bool Output::open(const std::optional<std::string>& path) {
  if (!path || *path == "-") {
    fd_ = 1;
    name_.clear();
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
      fail(formatted(_("cannot open %s"), name_.c_str()), errno);
      return false;
    }
    own_fd_ = true;
    terminal_ = ::isatty(fd_) == 1;
    return true;
  }
  // A link at the path stays a link: its target is what gets replaced.
  destination_ = *path;
  if (exists) {
    // realpath resolves a link so the rename replaces its target; when it fails the path is used
    // as given.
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
    fail(cannot_write(), errno);
    return false;
  }
  own_fd_ = true;
  temporary_ = name;
  // The mode the file has, or the one a new file would get.
  mode_t mode = 0;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    // Reading the umask means setting it, so it is put back at once; with a mask of 022 a new file
    // gets 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd_, mode);
  return true;
}

bool Output::write(std::string_view bytes) {
  if (errno_ != 0) return false;
  if (!write_all(fd_, bytes)) fail(cannot_write(), errno);
  return errno_ == 0;
}

// The temporary is synced before the rename so the new file holds its data when it appears; on any
// failure the temporary is removed and the destination left as it was, which is the kept file the
// test checks when the site is down. Standard output only reports whether a failure was recorded.
bool Output::commit() {
  if (workbook_) finish_workbook();
  if (!own_fd_) return errno_ == 0;
  if (!temporary_.empty() && errno_ == 0 && ::fsync(fd_) != 0) fail(cannot_write(), errno);
  if (::close(fd_) != 0) fail(cannot_write(), errno);
  own_fd_ = false;
  fd_ = -1;
  if (temporary_.empty()) return errno_ == 0;
  if (errno_ == 0 && ::rename(temporary_.c_str(), destination_.c_str()) != 0)
    fail(formatted(_("cannot put %s in place"), name_.c_str()), errno);
  if (errno_ != 0) ::unlink(temporary_.c_str());
  temporary_.clear();
  return errno_ == 0;
}

// commit() clears these fields, so after it this closes and removes nothing.
void Output::abandon() {
  workbook_.reset();
  if (!spool_.empty()) ::unlink(spool_.c_str());
  spool_.clear();
  if (own_fd_) ::close(fd_);
  own_fd_ = false;
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

}  // namespace qm::cli
