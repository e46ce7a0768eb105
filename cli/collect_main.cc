// qirvomorvalin-collect: question titles by keyword, without a window.
#include "cli/cli.h"

int main(int argc, char** argv) { return qm::collector_main(argc, argv); }
