// The collector's translated texts: gettext's markers and its start-up call.
// Every message a person reads goes through _() or ngettext(); N_() marks a
// text kept in a table and translated where it is shown. Machine-readable
// output (field names, formats, exit statuses, the --version line) never
// does. A comment "TRANSLATORS: ..." just above the line of _( reaches the
// translator when the message begins on that line. The messages' template
// and catalogues are built from po/ (po/zh_CN.po must translate them all).
//
// Thread rules: i18n_init once at start, before any other thread; _() and
// ngettext() then from any thread.
#pragma once

#include <libintl.h>

#define _(msgid) gettext(msgid)
#define N_(msgid) msgid

namespace qm {

// Sets the locale from the environment (setlocale(LC_ALL, "")) and binds the
// text domain "qirvomorvalin" to the installed catalogues, in UTF-8 (see
// text/i18n.h). Without the user's locale or a catalogue for it, the texts
// stay English; it never fails.
void i18n_init();

}  // namespace qm
