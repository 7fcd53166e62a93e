/*
 * Reports a command word as not built and returns status 2.
 */
#include <cstdio>

#include "cli/report.h"
#include "commands/commands.h"

int not_built_yet(const char* word) {
  std::fprintf(stderr, "%s: %s is not built yet\n", program_name(), word);
  return 2;
}
