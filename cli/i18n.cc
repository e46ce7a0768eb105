#include "cli/i18n.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>

#include "text/i18n.h"

namespace qm {

void i18n_init() {
  i18n_start();
  // Numbers keep the C locale's form: libxlsxwriter writes a workbook's
  // numbers with printf, which a decimal comma (de_DE) would break.
  std::setlocale(LC_NUMERIC, "C");
}

std::string formatted(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::string text;
  if (length < 0) {
    text = format;
  } else {
    text.resize(static_cast<std::size_t>(length));
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  return text;
}

}  // namespace qm
