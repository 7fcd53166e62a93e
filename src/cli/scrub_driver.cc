// planestore-scrub: the volume's companion checker. Reads every stored file
// (or the named ones) as planestore read does and holds every stripe's
// bytes against the verified ones; --repair rewrites what it found wrong.
// Its own program, so that planestore's command words and usage stay as
// they are.
#include <cstdio>
#include <cstring>

#include "cli/config.h"
#include "cli/driver.h"
#include "ui/report.h"
#include "commands/salvage.h"
#include "commands/scrub.h"

namespace {

constexpr const char* kUsage =
    "usage: %s -c config.txt [--repair] [--json] [name...]\n"
    "       %s -c config.txt --salvage name out [--zero] [--force] [--json]\n"
    "\n"
    "Reads every stored file (or the named ones) as read does and checks\n"
    "every stripe's bytes against the verified files.\n"
    "\n"
    "  -c config.txt  the volume's configuration file\n"
    "  --repair       rewrite the bytes found wrong, in place (lengths are\n"
    "                 left to planestore -rebuild)\n"
    "  --json         print one JSON document instead of the text report\n"
    "  --salvage name out\n"
    "                 write what can be had of a file that does not verify:\n"
    "                 every block recovered, the rest as read (or zeros),\n"
    "                 and list the ranges not recovered\n"
    "  --zero         with --salvage: blocks not recovered hold zeros\n"
    "  --force        with --salvage: replace an existing out with\n"
    "                 unverified bytes\n"
    "  -h, --help     print this text\n"
    "  -V, --version  print the version\n"
    "\n"
    "exit status: 0 all verified and nothing to repair; 1 usage or\n"
    "configuration error; 2 a fatal I/O error; 3 something unrecoverable or\n"
    "a name not found; 4 damage that --repair or planestore -rebuild would fix\n";

int usage(FILE* to, int status) {
  std::fprintf(to, kUsage, program_name(), program_name());
  return status;
}

}  // namespace

int scrub_main(int argc, char** argv) {
  set_program_name(argv[0] ? argv[0] : "planestore-scrub");
  const char* config_path = nullptr;
  scrub_options options;
  salvage_options salvage;
  bool salvaging = false, zero = false, force = false;
  bool names_only = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!names_only && a[0] == '-' && a[1] != '\0') {
      if (std::strcmp(a, "--") == 0) names_only = true;
      else if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) return usage(stdout, 0);
      else if (std::strcmp(a, "-V") == 0 || std::strcmp(a, "--version") == 0) {
        std::printf("planestore-scrub %s\n", PLANESTORE_VERSION);
        return 0;
      } else if (std::strcmp(a, "--repair") == 0) options.repair = true;
      else if (std::strcmp(a, "--json") == 0) options.json = true;
      else if (std::strcmp(a, "--zero") == 0) zero = true;
      else if (std::strcmp(a, "--force") == 0) force = true;
      else if (std::strcmp(a, "--salvage") == 0) {
        if (salvaging || i + 2 >= argc) return usage(stderr, 1);
        salvaging = true;
        salvage.name = argv[++i];
        salvage.out = argv[++i];
      }
      else if (std::strcmp(a, "-c") == 0) {
        if (i + 1 >= argc) return usage(stderr, 1);
        config_path = argv[++i];
      } else {
        std::fprintf(stderr, "%s: unknown option '%s'\n", program_name(), printable(a).c_str());
        return usage(stderr, 1);
      }
      continue;
    }
    options.names.emplace_back(a);
  }
  if (!config_path) {
    std::fprintf(stderr, "%s: no config file given (use -c config.txt)\n", program_name());
    return usage(stderr, 1);
  }
  // A salvage is of one file, and changes nothing of the volume.
  if (salvaging ? options.repair || !options.names.empty() : zero || force) {
    std::fprintf(stderr, "%s: %s\n", program_name(),
                 salvaging ? "--salvage takes one name and an output, without --repair or other names"
                           : "--zero and --force go with --salvage");
    return usage(stderr, 1);
  }
  static volume_config cfg;
  if (load_config(cfg, config_path) != 0) return 1;
  if (salvaging) {
    salvage.zero = zero;
    salvage.force = force;
    salvage.json = options.json;
    return cmd_salvage(cfg, salvage);
  }
  return cmd_scrub(cfg, options);
}

// The scrub's statuses go in a documented order, the first that applies:
// a failed standard output is a fatal I/O error (2), after a usage or
// configuration error (1) and before everything it found.
int scrub_output_failed(int status) { return status == 1 ? 1 : 2; }
