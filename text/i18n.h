// The programs' message catalogues (gettext, text domain "qirvomorvalin"):
// where they are, and the start-up call that binds them. Header-only, on the
// C library alone. i18n_start changes process-wide state (the locale, the
// default text domain): call it once, at start, before any other thread runs.
#pragma once

#include <libintl.h>

#include <clocale>
#include <filesystem>
#include <string>
#include <system_error>

// QM_LOCALEDIR and QM_LOCALEDIR_FROM_BINDIR come from cmake/QmGettext.cmake.
#if !defined(QM_LOCALEDIR) || !defined(QM_LOCALEDIR_FROM_BINDIR)
#error "text/i18n.h needs QM_LOCALEDIR and QM_LOCALEDIR_FROM_BINDIR (qm_text defines them)"
#endif

namespace qm {

inline constexpr char kTextDomain[] = "qirvomorvalin";

// `program`'s folder joined with `from_bindir` when that is a folder (an
// installed program, wherever its prefix was moved to), else `fallback`.
inline std::string locale_directory_for(const std::filesystem::path& program,
                                        const std::filesystem::path& from_bindir,
                                        const std::string& fallback) {
  if (program.empty() || !program.is_absolute()) return fallback;
  const std::filesystem::path beside = program.parent_path() / from_bindir;
  std::error_code error;
  if (!std::filesystem::is_directory(beside, error)) return fallback;
  return beside.lexically_normal().string();
}

// The running program's catalogues: locale_directory_for the program's own
// file, QM_LOCALEDIR_FROM_BINDIR and QM_LOCALEDIR.
inline std::string locale_directory() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return locale_directory_for(error ? std::filesystem::path() : program,
                              QM_LOCALEDIR_FROM_BINDIR, QM_LOCALEDIR);
}

// Sets every locale category from the environment (setlocale(LC_ALL, "")),
// binds kTextDomain to locale_directory() with UTF-8 texts and makes it the
// default domain, so that gettext() translates. A locale the system lacks
// leaves the "C" locale and so the untranslated texts; nothing else can fail.
inline void i18n_start() {
  std::setlocale(LC_ALL, "");
  const std::string directory = locale_directory();
  bindtextdomain(kTextDomain, directory.c_str());
  bind_textdomain_codeset(kTextDomain, "UTF-8");
  textdomain(kTextDomain);
}

}  // namespace qm
