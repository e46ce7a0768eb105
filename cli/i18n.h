// The collector's translated texts: gettext's markers, its start-up call and
// the formatting of messages. Every message a person reads goes through _()
// or ngettext(); N_() marks a text kept in a table and translated where it is
// shown. Machine-readable output (field names, formats, exit statuses, the
// --version line, the events a child sends its parent) never does. A comment
// "TRANSLATORS: ..." just above the line of _( reaches the translator when
// the message begins on that line. The messages' template and catalogues are
// built from po/ (po/zh_CN.po must translate them all).
//
// Messages with numbers or names in them are printf formats ("%lld titles",
// "%s: %s"), so that a translation can place them where its language wants
// them (also as %2$s); msgfmt --check holds a translation to its message's
// directives.
//
// Thread rules: i18n_init once at start, before any other thread; _(),
// ngettext() and formatted() then from any thread.
#pragma once

#include <libintl.h>

#include <string>

#define _(msgid) gettext(msgid)
#define N_(msgid) msgid

namespace qm {

// Sets the locale from the environment (setlocale(LC_ALL, "")) but for
// numbers (LC_NUMERIC stays "C", so that no output file changes with the
// locale), and binds the text domain "qirvomorvalin" to the installed
// catalogues, in UTF-8 (see text/i18n.h). Without the user's locale or a
// catalogue for it, the texts stay English; it never fails.
void i18n_init();

// The printf `format` (from _() or ngettext()) filled with its arguments;
// for people only, never for output files. A format the C library refuses
// gives the format itself.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qm
