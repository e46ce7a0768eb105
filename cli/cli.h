// The headless collector qirvomorvalin-collect: collection runs for a list
// of keywords, written as lines, TSV, CSV or JSON Lines, with exit codes that
// tell how the site answered. `qirvomorvalin-collect --help` and the man page
// (cli/qirvomorvalin-collect.1.scd) describe the command.
//
// Thread rules: collector_main owns the process: it installs signal
// handling, sets the process-wide proxy and route of web/, and may re-execute
// its own program for parallel keywords.
#pragma once

namespace qm {

// The whole program; returns its exit status (0, 1, 2, 3, 4; 130 comes from
// an interruption, which ends the process itself).
int collector_main(int argc, char** argv);

}  // namespace qm
