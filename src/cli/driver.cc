// planestore: stores files across eight bit-plane data stripes with GF(2^8)
// parity, BCH codes and SHA-256. This is the command-line driver: it reads
// the command line, loads the configuration for every command, dispatches by
// a table of command words and turns the outcome into the exit status.
#include "cli/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "cli/config.h"
#include "io/interrupt.h"
#include "pipeline/span_pass.h"
#include "ui/progress.h"
#include "ui/report.h"
#include "commands/commands.h"
#include "commands/hints.h"
#include "commands/status.h"

namespace {

constexpr const char* kUsage =
    "usage: %s -c config.txt <command> [args]\n"
    "\n"
    "commands:\n"
    "  -init [--force]     initialize the volume (create stripe and\n"
    "                      parity files; --force replaces existing files)\n"
    "  write <file> [name] write a file into the volume (name defaults\n"
    "                      to the file's basename)\n"
    "  read <name> <out>   read a file back out (rebuilds a dead stripe\n"
    "                      via parity if needed; verifies sha256)\n"
    "  list                list the files in the volume\n"
    "  check <name>        verify a file (stripe parity + BCH + sha256)\n"
    "  -rebuild            rebuild lost/corrupt stripes from parity\n"
    "\n"
    "config lines:\n"
    "  stripe:<label>:<file>:<rw|ro>:<size>   (8 required, size K/M/G)\n"
    "  parity:<label>:<file>:<rw|ro>:<poly>:<error_level>\n"
    "                      (1-3 required; poly + error level must agree\n"
    "                      and match across all parity lines)\n";

struct command_entry {
  const char* word;
  int (*run)(const volume_config&, command_args);
};

// Dispatch order is the order of this table.
constexpr command_entry kCommands[] = {
    {"-init", cmd_init},  {"write", cmd_write}, {"read", cmd_read},
    {"list", cmd_list},   {"check", cmd_check}, {"-rebuild", cmd_rebuild},
};

int usage() {
  std::fprintf(stderr, kUsage, program_name());
  return kExitUsage;
}

}  // namespace

int planestore_main(int argc, char** argv) {
  set_program_name(argv[0] ? argv[0] : "");
  if (argc < 2) return usage();
  // Asked for by themselves, the usual two answers on standard output; in
  // any other place these words mean what they always did.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf(kUsage, program_name());
    return kExitOk;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("planestore %s\n", PLANESTORE_VERSION);
    return kExitOk;
  }

  const char* config_path = nullptr;
  int command_at = 1;
  if (std::strcmp(argv[1], "-c") == 0) {
    if (argc <= 3) return usage();
    config_path = argv[2];
    command_at = 3;
  }
  int cursor = command_at + 1;
  if (cursor < argc && std::strcmp(argv[cursor], "-c") == 0) {
    if (cursor + 1 >= argc) return usage();
    config_path = argv[cursor + 1];
    cursor += 2;
  }
  if (!config_path) {
    std::fprintf(stderr, "%s: no config file given (use -c config.txt)\n", program_name());
    return usage();
  }

  static volume_config cfg;
  if (load_config(cfg, config_path) != 0) return kExitUsage;

  const char* word = argv[command_at];
  const command_args args(argv + cursor, static_cast<std::size_t>(argc - cursor));
  for (const command_entry& c : kCommands)
    if (std::strcmp(word, c.word) == 0) {
      const int status = c.run(cfg, args);
      // On a terminal, what to do next comes after everything else.
      finish_hints(cfg, status);
      return status;
    }

  std::fprintf(stderr, "%s: unknown command '%s'\n", program_name(), word);
  return usage();
}

// A result that never reached its reader is no success; a refusal keeps
// its own status.
int planestore_output_failed(int status) { return status == kExitOk ? kExitFailed : status; }

void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is fd itself: 0..fd-1 are open by now.
    // The direction is the wrong one on purpose: a report written to a
    // closed standard output fails (and says so in the status) instead of
    // vanishing.
    const int got = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (got == fd) continue;
    if (got < 0 || ::dup2(got, fd) != fd) ::_exit(2);
    ::close(got);
  }
}

int run_program(int argc, char** argv, int (*run)(int, char**), int (*output_failed)(int status)) {
  open_standard_descriptors();
  set_pass_progress({[] { progress().restart_item(); }, [](std::uint64_t n) { progress().add(n); }});
  install_out_of_memory_handler();
  install_interrupt_handlers();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Containers report impossible sizes with length_error rather than
  // bad_alloc; both mean the same to the user.
  try {
    int status = run(argc, argv);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      // Output a signal cut short ends with the signal, not with a report.
      if (!interrupted())
        std::fprintf(stderr, "%s: cannot write standard output: %s\n", program_name(), std::strerror(errno));
      status = output_failed(status);
    }
    // Cleaned up: the run ends the way the signal asked.
    end_by_interrupt();
    return status;
  } catch (const std::bad_alloc&) {
    out_of_memory();
  } catch (const std::length_error&) {
    out_of_memory();
  }
}
