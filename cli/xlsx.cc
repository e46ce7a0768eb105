// Records as an Excel workbook, through libxlsxwriter.
#include <xlsxwriter.h>

#include <algorithm>

#include "cli/cli_internal.h"
#include "cli/i18n.h"

namespace qm::cli {

namespace {

struct Column {
  const char* name;
  std::size_t widest;  // in Excel's width unit, about a Latin character
};
// The csv columns, in order. A title column wider than about 80 would push
// the rest off the screen: longer titles are cut off on screen, not in the cell.
constexpr std::array<Column, 7> kColumns = {{{"keyword", 30},
                                             {"pn", 10},
                                             {"position", 10},
                                             {"id", 24},
                                             {"address", 60},
                                             {"title", 80},
                                             {"keyword_tested", 16}}};
enum ColumnIndex { kKeyword, kPn, kPosition, kId, kAddress, kTitle, kTested };

// The most a cell holds, in UTF-16 units.
constexpr std::size_t kCellUnits = 32767;

// The longest start of clean UTF-8 `text` that fits in a cell.
std::string_view fit_cell(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // inside a character
    units += byte >= 0xF0 ? 2 : 1;        // four bytes: a surrogate pair
    if (units > kCellUnits) return text.substr(0, i);
  }
  return text;
}

}  // namespace

void Workbook::Free::operator()(lxw_workbook* book) const noexcept { lxw_workbook_free(book); }

Workbook::Workbook(const std::string& path, const std::string& tmpdir) : tmpdir_(tmpdir) {
  // Not constant_memory: it would write every string into its cell (inline)
  // instead of the shared string table, which some spreadsheet programs
  // cannot read. The rows stay in memory instead, bounded by the titles the
  // site lists and by the sheet's row limit.
  lxw_workbook_options options{};
  options.tmpdir = tmpdir_.empty() ? nullptr : tmpdir_.data();
  book_.reset(workbook_new_opt(path.c_str(), &options));
  if (book_) sheet_ = workbook_add_worksheet(book_.get(), nullptr);
  if (book_) bold_ = workbook_add_format(book_.get());
  if (sheet_ == nullptr || bold_ == nullptr) {
    error_ = _("out of memory for the workbook");
    return;
  }
  format_set_bold(bold_);
  worksheet_freeze_panes(sheet_, 1, 0);
  // Identifiers are digits kept as text: no warning triangle on each.
  if (!check(worksheet_ignore_errors(sheet_, LXW_IGNORE_NUMBER_STORED_AS_TEXT, "A1:F1048576")))
    return;
  for (std::size_t c = 0; c < kColumns.size(); ++c) {
    widths_[c] = display_width(kColumns[c].name);
    if (!check(worksheet_write_string(sheet_, 0, static_cast<lxw_col_t>(c), kColumns[c].name, bold_)))
      return;
  }
  row_ = 1;
}

Workbook::~Workbook() = default;

bool Workbook::check(int status) {
  if (status == LXW_NO_ERROR) return true;
  if (error_.empty()) error_ = lxw_strerror(static_cast<lxw_error>(status));
  return false;
}

bool Workbook::string_cell(int column, std::string_view text) {
  const std::string cell(fit_cell(text));
  auto& width = widths_[static_cast<std::size_t>(column)];
  width = std::max(width, display_width(cell));
  return check(worksheet_write_string(sheet_, row_, static_cast<lxw_col_t>(column), cell.c_str(),
                                      nullptr));
}

bool Workbook::add(const Record& r) {
  if (!error_.empty()) return false;
  if (row_ >= LXW_ROW_MAX) {
    error_ = formatted(ngettext("a sheet holds at most %d title", "a sheet holds at most %d titles",
                                LXW_ROW_MAX - 1),
                       LXW_ROW_MAX - 1);
    return false;
  }
  auto& pn_width = widths_[kPn];
  pn_width = std::max(pn_width, std::to_string(r.pn).size());
  auto& position_width = widths_[kPosition];
  position_width = std::max(position_width, std::to_string(r.position).size());
  const bool written =
      string_cell(kKeyword, r.keyword) &&
      check(worksheet_write_number(sheet_, row_, kPn, static_cast<double>(r.pn), nullptr)) &&
      check(worksheet_write_number(sheet_, row_, kPosition, r.position, nullptr)) &&
      string_cell(kId, r.id) && string_cell(kAddress, r.address) &&
      string_cell(kTitle, r.title) &&
      check(worksheet_write_boolean(sheet_, row_, kTested, r.keyword_tested, nullptr));
  if (written) ++row_;
  return written;
}

bool Workbook::close() {
  if (!book_) return false;
  if (error_.empty()) {
    for (std::size_t c = 0; c < kColumns.size(); ++c) {
      // A character's width plus a little room on both sides.
      const double width = static_cast<double>(std::min(widths_[c] + 2, kColumns[c].widest));
      if (!check(worksheet_set_column(sheet_, static_cast<lxw_col_t>(c),
                                      static_cast<lxw_col_t>(c), width, nullptr)))
        break;
    }
  }
  if (!error_.empty()) {
    book_.reset();
    return false;
  }
  // workbook_close() frees the workbook, whether it succeeds or not.
  return check(workbook_close(book_.release()));
}

}  // namespace qm::cli
