// qirvomorvalin-collect: question titles by keyword, without a window.
#include <unistd.h>

#include "cli/cli.h"

int main(int argc, char** argv) {
  const int status = qm::collector_main(argc, argv);
  // Everything was written with write(2). A fetch given up at its time-out
  // may still be winding down on its own thread: the process ends without
  // tearing down the globals that thread may still read.
  _exit(status);
}
