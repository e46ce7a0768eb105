// The terminal status line.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cli/cli_internal.h"

namespace qm::cli {

StatusLine::StatusLine(int fd, bool wanted) : fd_(fd) {
  active_ = wanted && ::isatty(fd) == 1;
  const char* term = std::getenv("TERM");
  dumb_ = term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0;
}

std::size_t StatusLine::columns() const {
  winsize size {};
  if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
  return 80;
}

void StatusLine::show(const std::string& clean_utf8) {
  text_ = clean_utf8;
  redraw();
}

void StatusLine::redraw() {
  if (!active_ || text_.empty()) return;
  // One column short of the width: a full line would wrap, and a wrapped
  // line cannot be taken back with a carriage return.
  const std::string fitted = fit_columns(text_, columns() - 1);
  const std::size_t width = display_width(fitted);
  std::string bytes = "\r" + fitted;
  if (dumb_) {
    if (shown_ > width) bytes += std::string(shown_ - width, ' ');
  } else {
    bytes += "\x1b[K";
  }
  // Best effort: a status line that cannot be written loses nothing.
  write_all(fd_, bytes);
  shown_ = width;
}

void StatusLine::clear() {
  if (!active_ || shown_ == 0) return;
  write_all(fd_, dumb_ ? "\r" + std::string(shown_, ' ') + "\r" : std::string("\r\x1b[K"));
  shown_ = 0;
}

}  // namespace qm::cli
