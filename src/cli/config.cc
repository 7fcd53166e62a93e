// Loading and validating the volume configuration.
//
// Lines are checked one by one as they are read, then the whole set; the
// first problem ends the run through config_error with the line number
// where one applies. Numbers go through the standard C conversions, so the
// leading blanks and sign those accept are accepted here too.
#include "cli/config.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io/file.h"
#include "io/files.h"
#include "io/temp_file.h"
#include "cli/report.h"

namespace {

constexpr int kLineBuffer = 4096;  // at most 4095 characters per piece
constexpr int kMaxFields = 8;

// Splits line at every ':' in place. Returns the field count, or -1 when a
// ninth field would begin.
int split_fields(char* line, char* fields[kMaxFields]) {
  int n = 0;
  fields[n++] = line;
  for (char* p = line; *p; ++p) {
    if (*p != ':') continue;
    if (n == kMaxFields) return -1;
    *p = '\0';
    fields[n++] = p + 1;
  }
  return n;
}

int parse_rw(const char* field) {
  if (std::strcmp(field, "rw") == 0) return 1;
  if (std::strcmp(field, "ro") == 0) return 0;
  return -1;
}

}  // namespace

// Digits, then an optional K/M/G (any case) and an optional B after it.
bool parse_stripe_size(const char* field, std::uint64_t& bytes) {
  if (*field == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(field, &end, 10);
  if (end == field || errno == ERANGE) return false;
  std::uint64_t multiplier = 1;
  if (*end != '\0') {
    switch (std::toupper(static_cast<unsigned char>(*end))) {
      case 'K': multiplier = 1ull << 10; break;
      case 'M': multiplier = 1ull << 20; break;
      case 'G': multiplier = 1ull << 30; break;
      default: return false;
    }
    ++end;
    if (*end == 'B' || *end == 'b') ++end;
    if (*end != '\0') return false;
  }
  if (number > UINT64_MAX / multiplier) return false;
  bytes = number * multiplier;
  return bytes != 0;
}

bool parse_poly_id(const char* field, std::uint16_t& id) {
  if (*field == '\0') return false;
  const char* digits = field;
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits += 2;
    if (*digits == '\0') return false;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(digits, &end, 16);
  if (end == digits || *end != '\0' || errno == ERANGE || value > 0xffff) return false;
  id = static_cast<std::uint16_t>(value);
  return true;
}

namespace {

bool parse_level(const char* field, long& level) {
  errno = 0;
  char* end = nullptr;
  level = std::strtol(field, &end, 10);
  return end != field && *end == '\0' && errno != ERANGE && level >= 0 && level <= 7;
}

void parse_stripe_line(volume_config& cfg, int lineno, char* const* f, int nf) {
  if (nf != 5) config_error(cfg, "line %d: stripe needs 5 fields (stripe:label:file:rw:size)", lineno);
  if (cfg.stripe_count >= kDataStripes)
    config_error(cfg, "line %d: too many data stripes (bit-plane layout fixes the count at 8)",
                 lineno);
  const std::size_t label_len = std::strlen(f[1]);
  if (label_len < 1 || label_len > kMaxLabelLen) config_error(cfg, "line %d: bad stripe label", lineno);
  const std::size_t path_len = std::strlen(f[2]);
  if (path_len < 1 || path_len > kMaxPathLen) config_error(cfg, "line %d: bad stripe file path", lineno);
  const int rw = parse_rw(f[3]);
  if (rw < 0) config_error(cfg, "line %d: rw field must be rw or ro", lineno);
  std::uint64_t capacity = 0;
  if (!parse_stripe_size(f[4], capacity)) config_error(cfg, "line %d: bad stripe size '%s'", lineno, f[4]);
  stripe_entry& e = cfg.stripes[cfg.stripe_count++];
  e.label = f[1];
  e.path = f[2];
  e.writable = rw;
  e.capacity = capacity;
}

void parse_parity_line(volume_config& cfg, int lineno, char* const* f, int nf) {
  if (nf != 6)
    config_error(cfg, "line %d: parity needs 6 fields (parity:label:file:rw:poly:error_level)",
                 lineno);
  if (cfg.parity_count >= kMaxParityStripes)
    config_error(cfg, "line %d: too many parity stripes (v1 supports at most 3)", lineno);
  const std::size_t label_len = std::strlen(f[1]);
  if (label_len < 1 || label_len > kMaxLabelLen) config_error(cfg, "line %d: bad parity label", lineno);
  const std::size_t path_len = std::strlen(f[2]);
  if (path_len < 1 || path_len > kMaxPathLen) config_error(cfg, "line %d: bad parity file path", lineno);
  const int rw = parse_rw(f[3]);
  if (rw < 0) config_error(cfg, "line %d: rw field must be rw or ro", lineno);
  std::uint16_t poly = 0;
  if (!parse_poly_id(f[4], poly)) config_error(cfg, "line %d: bad polynomial id '%s'", lineno, f[4]);
  const bch_code* code = bch_code_by_id(poly);
  if (!code) config_error(cfg, "line %d: unknown polynomial id 0x%04x", lineno, poly);
  long level = 0;
  if (!parse_level(f[5], level)) config_error(cfg, "line %d: bad error_level '%s' (0..7)", lineno, f[5]);
  const int level_t = bch_t_for_level(static_cast<unsigned>(level));
  if (level_t != code->t)
    config_error(cfg, "line %d: error_level %ld (t=%d) does not agree with poly 0x%04x (t=%d)",
                 lineno, level, level_t, poly, code->t);
  parity_entry& e = cfg.parities[cfg.parity_count++];
  e.label = f[1];
  e.path = f[2];
  e.writable = rw;
  e.poly_id = poly;
  e.error_level = static_cast<int>(level);
  e.code = code;
}

// One line, already stripped of its line end.
void parse_line(volume_config& cfg, int lineno, char* line) {
  while (*line == ' ' || *line == '\t') ++line;
  if (*line == '\0' || *line == '#') return;
  char* fields[kMaxFields];
  const int nf = split_fields(line, fields);
  if (nf < 0) config_error(cfg, "line %d: too many fields", lineno);
  if (std::strcmp(fields[0], "stripe") == 0) {
    parse_stripe_line(cfg, lineno, fields, nf);
  } else if (std::strcmp(fields[0], "parity") == 0) {
    parse_parity_line(cfg, lineno, fields, nf);
  } else {
    config_error(cfg, "line %d: unknown entry type '%s' (stripe or parity)", lineno, fields[0]);
  }
}

// Labels and paths of all entries in comparison order: data stripes 0..7,
// then parity stripes.
struct entry_ref {
  const std::string* label;
  const std::string* path;
};

bool same_inode(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::string last_component(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether two paths name one file, now or once -init has created it: equal
// as written, one existing file, or the same name in one existing directory.
bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (same_inode(a, b)) return true;
  return last_component(a) == last_component(b) && same_inode(parent_dir(a), parent_dir(b));
}

// A repair writes "<path>.rebuild-tmp" beside each stripe, beside the final
// target of its symbolic links (temp_file); neither name may be another
// entry.
bool paths_collide(const std::string& a, const std::string& b) {
  const std::string a_tmp = final_link_target(a) + kTempSuffix;
  const std::string b_tmp = final_link_target(b) + kTempSuffix;
  return same_file(a, b) || same_file(a + kTempSuffix, b) || same_file(a, b + kTempSuffix) || same_file(a_tmp, b) ||
         same_file(a, b_tmp);
}

void check_whole_file(volume_config& cfg) {
  if (cfg.stripe_count != kDataStripes)
    config_error(cfg, "need exactly 8 data stripes (bit-plane layout), config has %d",
                 cfg.stripe_count);
  if (cfg.parity_count < 1) config_error(cfg, "need at least 1 parity stripe");

  // The comparison order (each data stripe against the later data stripes,
  // then against every parity stripe; then parity against later parity) is
  // the order of pairs (i, j), i < j, over this list.
  entry_ref entries[kDataStripes + kMaxParityStripes];
  int n = 0;
  for (int k = 0; k < kDataStripes; ++k) entries[n++] = {&cfg.stripes[k].label, &cfg.stripes[k].path};
  for (int p = 0; p < cfg.parity_count; ++p)
    entries[n++] = {&cfg.parities[p].label, &cfg.parities[p].path};
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      if (*entries[i].label == *entries[j].label)
        config_error(cfg, "duplicate label '%s'", entries[i].label->c_str());

  cfg.code = cfg.parities[0].code;
  cfg.t = cfg.code->t;
  const parity_entry& first = cfg.parities[0];
  for (int p = 1; p < cfg.parity_count; ++p) {
    const parity_entry& e = cfg.parities[p];
    if (e.poly_id != first.poly_id || e.error_level != first.error_level)
      config_error(cfg, "parity lines disagree on poly/error_level (%s has 0x%04x:%d, %s has 0x%04x:%d)",
                   first.label.c_str(), first.poly_id, first.error_level, e.label.c_str(),
                   e.poly_id, e.error_level);
  }

  // Two entries in one file would make every write report success while
  // storing bytes that can never be read back.
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      if (paths_collide(*entries[i].path, *entries[j].path))
        config_error(cfg, "duplicate file path '%s'", entries[j].path->c_str());
}

}  // namespace

int load_config(volume_config& cfg, const char* path) {
  cfg = volume_config{};
  cfg.config_path.assign(path, std::min<std::size_t>(std::strlen(path), kMaxPathLen));

  unique_file f = open_file(path, "r");
  if (!f) {
    std::fprintf(stderr, "%s: cannot open config %s: %s\n", program_name(), path,
                 std::strerror(errno));
    return -1;
  }
  char line[kLineBuffer];
  int lineno = 0;
  while (std::fgets(line, sizeof line, f.get())) {
    ++lineno;
    std::size_t len = std::strlen(line);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
    parse_line(cfg, lineno, line);
  }
  check_whole_file(cfg);
  return 0;
}
