// Every way the programs mark a message for translation, one message each:
// po/check-translations-test checks that the template made from this file,
// as the programs' template is made, holds them all. Never compiled.
#include <cstdio>

#include "cli/i18n.h"

namespace {

const char* const kKept[] = {N_("marker: kept in a table")};

}  // namespace

void markers(int n) {
  /* TRANSLATORS: marker: a note for the translator. */
  std::puts(_("marker: plain"));
  std::printf(ngettext("marker: %d title", "marker: %d titles", n), n);
  std::puts(gettext("marker: through gettext"));
  std::puts(_(kKept[0]));
  // The store's messages: say() translates them and fills their placeholders.
  std::puts(say("marker: {file} through the store", {{"file", "titles.db"}}).c_str());
}
