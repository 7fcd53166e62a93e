// planestore-scrub: the volume's companion checker. Reads every stored file
// (or the named ones) as planestore read does and holds every stripe's
// bytes against the verified ones; --repair rewrites what it found wrong.
// Its own program, so that planestore's command words and usage stay as
// they are.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>

#include "cli/config.h"
#include "cli/driver.h"
#include "ui/report.h"
#include "commands/salvage.h"
#include "commands/scrub.h"
#include "commands/scrub_state.h"
#include "io/text.h"
#include "ui/json.h"

namespace {

constexpr const char* kUsage =
    "usage: %s -c config.txt [--repair] [--json] [name...]\n"
    "       %s -c config.txt --oldest PERCENT [--repair] [--json]\n"
    "       %s -c config.txt --status [--json] [--state FILE]\n"
    "       %s -c config.txt --salvage name out [--zero] [--force] [--json]\n"
    "\n"
    "Reads every stored file (or the named ones) as read does and checks\n"
    "every stripe's bytes against the verified files.\n"
    "\n"
    "  -c config.txt  the volume's configuration file\n"
    "  --repair       rewrite the bytes found wrong, in place (lengths are\n"
    "                 left to planestore -rebuild)\n"
    "  --json         print one JSON document instead of the text report\n"
    "  --oldest PERCENT\n"
    "                 scrub the files scrubbed longest ago (never scrubbed\n"
    "                 first) until PERCENT of the stored bytes are covered\n"
    "  --state FILE   where the scrub state is kept (default: the\n"
    "                 configuration's path with .scrub-state appended, used\n"
    "                 once it exists); goes with any scrub and --status\n"
    "  --status       show the scrub state: the scrub age of the files, the\n"
    "                 damage known, the runs; reads no data\n"
    "  --log FILE     append one line per scrub to FILE\n"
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
    "a name not found; 4 damage that --repair or planestore -rebuild would fix\n"
    "(with a state kept, damage earlier runs found and none put right since\n"
    "counts too)\n";

int usage(FILE* to, int status) {
  std::fprintf(to, kUsage, program_name(), program_name(), program_name(), program_name());
  return status;
}

// The options that take values, and how many.
int values_of(const char* a) {
  if (std::strcmp(a, "--salvage") == 0) return 2;
  for (const char* o : {"-c", "--oldest", "--state", "--log"})
    if (std::strcmp(a, o) == 0) return 1;
  return 0;
}

// Whether a is one of the long options: as the value of an option, it is
// one forgotten ("--log --json"), not a file of that name.
bool is_long_option(const char* a) {
  for (const char* o : {"--repair", "--json", "--oldest", "--state", "--status", "--log", "--salvage", "--zero",
                        "--force", "--help", "--version"})
    if (std::strcmp(a, o) == 0) return true;
  return false;
}

// The first value of the option at argv[i] that is itself an option, or
// nullptr.
const char* option_as_value(int argc, char** argv, int i) {
  for (int v = 1; v <= values_of(argv[i]) && i + v < argc; ++v)
    if (is_long_option(argv[i + v])) return argv[i + v];
  return nullptr;
}

// Whether --json is among the options, wherever it stands (also where it
// stands as another option's value, which is an error told as a
// document): then an error in the arguments or the configuration is told
// as a document too.
bool wants_json(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--json") == 0) return true;
    if (option_as_value(argc, argv, i)) continue;
    i += values_of(argv[i]);
  }
  return false;
}

// The error document: the message (as standard error has it, without the
// program's name) and the status.
int error_document(bool json, const std::string& message, int status) {
  if (json) std::fputs(json_error_document(message, status).c_str(), stdout);
  return status;
}

// A usage error: its line, the usage, and with --json the document.
int usage_error(bool json, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program_name(), message.c_str());
  usage(stderr, 1);
  return error_document(json, message, 1);
}

// "10", "10%", "2.5%": more than 0, at most 100.
bool parse_percent(const char* text, double& out) {
  std::string t(text);
  if (!t.empty() && t.back() == '%') t.pop_back();
  if (t.empty() || t.size() > 16 || t.find_first_not_of("0123456789.") != std::string::npos ||
      std::count(t.begin(), t.end(), '.') > 1 || t.front() == '.' || t.back() == '.')
    return false;
  out = std::strtod(t.c_str(), nullptr);
  return out > 0 && out <= 100;
}

}  // namespace

int scrub_main(int argc, char** argv) {
  set_program_name(argv[0] ? argv[0] : "planestore-scrub");
  const bool json = wants_json(argc, argv);
  const char* config_path = nullptr;
  scrub_options options;
  salvage_options salvage;
  bool salvaging = false, zero = false, force = false, status = false, has_state = false;
  bool names_only = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!names_only && a[0] == '-' && a[1] != '\0') {
      if (i + values_of(a) >= argc) {
        if (!json) return usage(stderr, 1);
        return usage_error(json, format_text("option '%s' needs %s", printable(a).c_str(),
                                             values_of(a) == 2 ? "two values" : "a value"));
      }
      if (const char* o = option_as_value(argc, argv, i))
        return usage_error(json, format_text("option '%s' needs %s, not the option '%s'", printable(a).c_str(),
                                             values_of(a) == 2 ? "two values" : "a value", o));
      if (std::strcmp(a, "--") == 0) names_only = true;
      else if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) return usage(stdout, 0);
      else if (std::strcmp(a, "-V") == 0 || std::strcmp(a, "--version") == 0) {
        std::printf("planestore-scrub %s\n", PLANESTORE_VERSION);
        return 0;
      } else if (std::strcmp(a, "--repair") == 0) options.repair = true;
      else if (std::strcmp(a, "--json") == 0) options.json = true;
      else if (std::strcmp(a, "--zero") == 0) zero = true;
      else if (std::strcmp(a, "--force") == 0) force = true;
      else if (std::strcmp(a, "--status") == 0) status = true;
      else if (std::strcmp(a, "--salvage") == 0) {
        if (salvaging) return json ? usage_error(json, "--salvage given twice") : usage(stderr, 1);
        salvaging = true;
        salvage.name = argv[++i];
        salvage.out = argv[++i];
      } else if (std::strcmp(a, "--oldest") == 0) {
        if (!parse_percent(argv[++i], options.oldest))
          return usage_error(json, format_text("bad --oldest '%s' (a percentage above 0, at most 100)",
                                               printable(argv[i]).c_str()));
      } else if (std::strcmp(a, "--state") == 0) {
        options.state_path = argv[++i];
        has_state = true;
      } else if (std::strcmp(a, "--log") == 0) options.log_path = argv[++i];
      else if (std::strcmp(a, "-c") == 0) config_path = argv[++i];
      else {
        std::fprintf(stderr, "%s: unknown option '%s'\n", program_name(), printable(a).c_str());
        usage(stderr, 1);
        return error_document(json, format_text("unknown option '%s'", printable(a).c_str()), 1);
      }
      continue;
    }
    options.names.emplace_back(a);
  }
  if (!config_path) return usage_error(json, "no config file given (use -c config.txt)");
  if (has_state && options.state_path.empty()) return usage_error(json, "--state needs a file name");
  // A salvage is of one file, and changes nothing of the volume.
  if (salvaging ? options.repair || !options.names.empty() : zero || force)
    return usage_error(json, salvaging ? "--salvage takes one name and an output, without --repair or other names"
                                       : "--zero and --force go with --salvage");
  if (salvaging && (options.oldest > 0 || status || has_state || !options.log_path.empty()))
    return usage_error(json, "--salvage goes without --oldest, --status, --state and --log");
  if (options.oldest > 0 && !options.names.empty()) return usage_error(json, "--oldest goes without names");
  if (status && (options.repair || options.oldest > 0 || !options.names.empty() || !options.log_path.empty()))
    return usage_error(json, "--status goes without --repair, --oldest, --log and names");
  options.state_asked = options.oldest > 0 || has_state || status;
  static volume_config cfg;
  std::string message;
  if (const int rc = read_config(cfg, config_path, message); rc != 0) {
    if (rc < 0 && message.empty()) return 1;
    std::fprintf(stderr, "%s: %s\n", program_name(), message.c_str());
    return error_document(json, message, 1);
  }
  if (salvaging) {
    salvage.zero = zero;
    salvage.force = force;
    salvage.json = options.json;
    return cmd_salvage(cfg, salvage);
  }
  if (status) return cmd_scrub_status(cfg, options);
  return cmd_scrub(cfg, options);
}

// The scrub's statuses go in a documented order, the first that applies:
// a failed standard output is a fatal I/O error (2), after a usage or
// configuration error (1) and before everything it found.
int scrub_output_failed(int status) { return status == 1 ? 1 : 2; }
