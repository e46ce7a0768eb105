#include "cli/i18n.h"

#include "text/i18n.h"

namespace qm {

void i18n_init() { i18n_start(); }

}  // namespace qm
