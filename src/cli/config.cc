// Loading and validating the volume configuration.
//
// Lines are checked one by one as they are read, then the whole set. The
// parser only finds the first problem; load_config is the one place that
// reports it, through config_error, with the line number where one applies.
// Numbers go through the standard C conversions, so the leading blanks and
// sign those accept are accepted here too.
#include "cli/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "io/file.h"
#include "io/files.h"
#include "io/interrupt.h"
#include "io/temp_file.h"
#include "ui/report.h"

namespace {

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

// 1 to 63 characters, none of them a control byte: labels are shown in
// listings and messages, where a line feed or an escape would forge output.
bool good_label(const char* field) {
  const std::size_t len = std::strlen(field);
  if (len < 1 || len > kMaxLabelLen) return false;
  return std::none_of(field, field + len, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

bool good_path(const char* field) {
  const std::size_t len = std::strlen(field);
  return len >= 1 && len <= kMaxPathLen;
}

// The checks of one line return the message of the first that fails, ""
// when all pass. Field text is shown through printable(): it may hold any
// byte but NUL.
std::string parse_stripe_line(volume_config& cfg, char* const* f, int nf) {
  if (nf != 5) return "stripe needs 5 fields (stripe:label:file:rw:size)";
  if (cfg.stripe_count >= kDataStripes) return "too many data stripes (bit-plane layout fixes the count at 8)";
  if (!good_label(f[1])) return "bad stripe label";
  if (!good_path(f[2])) return "bad stripe file path";
  const int rw = parse_rw(f[3]);
  if (rw < 0) return "rw field must be rw or ro";
  std::uint64_t capacity = 0;
  if (!parse_stripe_size(f[4], capacity)) return format_text("bad stripe size '%s'", printable(f[4]).c_str());
  stripe_entry& e = cfg.stripes[cfg.stripe_count++];
  e.label = f[1];
  e.path = f[2];
  e.writable = rw;
  e.capacity = capacity;
  return {};
}

std::string parse_parity_line(volume_config& cfg, char* const* f, int nf) {
  if (nf != 6) return "parity needs 6 fields (parity:label:file:rw:poly:error_level)";
  if (cfg.parity_count >= kMaxParityStripes) return "too many parity stripes (v1 supports at most 3)";
  if (!good_label(f[1])) return "bad parity label";
  if (!good_path(f[2])) return "bad parity file path";
  const int rw = parse_rw(f[3]);
  if (rw < 0) return "rw field must be rw or ro";
  std::uint16_t poly = 0;
  if (!parse_poly_id(f[4], poly)) return format_text("bad polynomial id '%s'", printable(f[4]).c_str());
  const bch_code* code = bch_code_by_id(poly);
  if (!code) return format_text("unknown polynomial id 0x%04x", poly);
  long level = 0;
  if (!parse_level(f[5], level)) return format_text("bad error_level '%s' (0..7)", printable(f[5]).c_str());
  const int level_t = bch_t_for_level(static_cast<unsigned>(level));
  if (level_t != code->t)
    return format_text("error_level %ld (t=%d) does not agree with poly 0x%04x (t=%d)", level, level_t, poly,
                       code->t);
  parity_entry& e = cfg.parities[cfg.parity_count++];
  e.label = f[1];
  e.path = f[2];
  e.writable = rw;
  e.poly_id = poly;
  e.error_level = static_cast<int>(level);
  e.code = code;
  return {};
}

// An entry line from its first non-blank character, line end removed.
std::string parse_entry(volume_config& cfg, char* line) {
  char* fields[kMaxFields];
  const int nf = split_fields(line, fields);
  if (nf < 0) return "too many fields";
  if (std::strcmp(fields[0], "stripe") == 0) return parse_stripe_line(cfg, fields, nf);
  if (std::strcmp(fields[0], "parity") == 0) return parse_parity_line(cfg, fields, nf);
  return format_text("unknown entry type '%s' (stripe or parity)", printable(fields[0]).c_str());
}

// Labels and paths of all entries in comparison order: data stripes 0..7,
// then parity stripes.
struct entry_ref {
  const std::string* label;
  const std::string* path;
};

// A repair writes "<path>.rebuild-tmp" (or its short form, temp_name_for)
// beside each stripe, beside the final target of its symbolic links
// (temp_file); neither name may be another entry.
bool paths_collide(const std::string& a, const std::string& b) {
  const std::string a_tmp = temp_name_for(final_link_target(a));
  const std::string b_tmp = temp_name_for(final_link_target(b));
  return same_file(a, b) || same_file(temp_name_for(a), b) || same_file(a, temp_name_for(b)) ||
         same_file(a_tmp, b) || same_file(a, b_tmp);
}

// The checks of the whole set, once every line has passed.
std::string check_whole_file(volume_config& cfg) {
  if (cfg.stripe_count != kDataStripes)
    return format_text("need exactly 8 data stripes (bit-plane layout), config has %d", cfg.stripe_count);
  if (cfg.parity_count < 1) return "need at least 1 parity stripe";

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
        return format_text("duplicate label '%s'", printable(*entries[i].label).c_str());

  cfg.code = cfg.parities[0].code;
  cfg.t = cfg.code->t;
  const parity_entry& first = cfg.parities[0];
  for (int p = 1; p < cfg.parity_count; ++p) {
    const parity_entry& e = cfg.parities[p];
    if (e.poly_id != first.poly_id || e.error_level != first.error_level)
      return format_text("parity lines disagree on poly/error_level (%s has 0x%04x:%d, %s has 0x%04x:%d)",
                         printable(first.label).c_str(), first.poly_id, first.error_level,
                         printable(e.label).c_str(), e.poly_id, e.error_level);
  }

  // Two entries in one file would make every write report success while
  // storing bytes that can never be read back.
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      if (paths_collide(*entries[i].path, *entries[j].path))
        return format_text("duplicate file path '%s'", printable(*entries[j].path).c_str());
  // Nor may an entry be the configuration itself: -init would empty it.
  if (!cfg.config_file.empty())
    for (int i = 0; i < n; ++i)
      if (paths_collide(*entries[i].path, cfg.config_file))
        return format_text("duplicate file path '%s'", printable(*entries[i].path).c_str());
  return {};
}

}  // namespace

config_parser::config_parser(volume_config& cfg) : cfg_(cfg) {
  std::string path = std::move(cfg.config_path);
  std::string file = std::move(cfg.config_file);
  cfg = volume_config{};
  cfg.config_path = std::move(path);
  cfg.config_file = std::move(file);
  entry_.reserve(kMaxEntryLineLen);
}

bool config_parser::feed(std::span<const char> bytes) {
  for (const char c : bytes)
    if (!take(c)) return false;
  return status_.ok();
}

// Every byte counts towards the size, line ends and comments included; a
// NUL is refused wherever it is, since no line of text holds one.
bool config_parser::take(char c) {
  if (!status_.ok()) return false;
  if (++size_ > kMaxConfigSize) return fail("configuration file too large");
  if (c == '\0') return fail("line contains a NUL byte");
  if (c == '\n') {
    end_line();
    ++line_;
    return status_.ok();
  }
  if (c == '\r') {
    ++crs_;
    return true;
  }
  // Carriage returns followed by more of the line are ordinary characters.
  for (; crs_ > 0; --crs_)
    if (!add('\r')) return false;
  return add(c);
}

// One character of the line's text. Leading blanks and tabs only count
// until the first other character decides whether this is a comment (read
// to its end and forgotten, however long) or an entry (kept, at most 4095
// characters with the leading blanks).
bool config_parser::add(char c) {
  if (kind_ == line_kind::comment) return true;
  if (kind_ == line_kind::blank) {
    if (c == ' ' || c == '\t') {
      ++len_;
      return true;
    }
    kind_ = c == '#' ? line_kind::comment : line_kind::entry;
    if (kind_ == line_kind::comment) return true;
  }
  if (++len_ > kMaxEntryLineLen) return fail("line too long");
  entry_ += c;
  return true;
}

void config_parser::end_line() {
  if (kind_ == line_kind::entry) {
    std::string message = parse_entry(cfg_, entry_.data());
    if (!message.empty()) status_ = {line_, std::move(message)};
  }
  kind_ = line_kind::blank;
  len_ = 0;
  crs_ = 0;
  entry_.clear();
}

bool config_parser::fail(const char* message) {
  status_ = {line_, message};
  return false;
}

config_status config_parser::finish() {
  if (!status_.ok()) return status_;
  end_line();
  if (!status_.ok()) return status_;
  status_ = {0, check_whole_file(cfg_)};
  return status_;
}

config_status parse_config(std::span<const char> bytes, volume_config& cfg) {
  config_parser parser(cfg);
  parser.feed(bytes);
  return parser.finish();
}

int read_config(volume_config& cfg, const char* path, std::string& message) {
  cfg = volume_config{};
  const std::string_view typed(path);
  cfg.config_path = std::string(typed.substr(0, kMaxPathLen));
  cfg.config_file = std::string(typed);
  message.clear();

  const unique_fd fd = open_fd(path, O_RDONLY);
  if (!fd) {
    const int err = errno;
    message = format_text("cannot open config %s: %s", printable(typed).c_str(), std::strerror(err));
    return -1;
  }
  // Each read returns what the source has ready, so a pipe's problem is
  // reported as soon as it arrives. A read error ends the bytes, as the end
  // of the file would (a directory reads as an empty configuration).
  config_parser parser(cfg);
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR && !interrupted()) continue;
    if (n <= 0 || !parser.feed({buf, static_cast<std::size_t>(n)})) break;
  }
  // A configuration that comes through a pipe may be cut short by a signal
  // that asks the run to stop: no verdict on what arrived.
  if (interrupted()) return -1;
  const config_status status = parser.finish();
  if (status.ok()) return 0;
  message = printable(cfg.config_path) + ": ";
  if (status.line > 0) message += format_text("line %d: ", status.line);
  message += status.message;
  return 1;
}

int load_config(volume_config& cfg, const char* path) {
  std::string message;
  const int rc = read_config(cfg, path, message);
  if (rc == 0) return 0;
  if (rc < 0) {
    if (!message.empty()) std::fprintf(stderr, "%s: %s\n", program_name(), message.c_str());
    return -1;
  }
  const std::string prefix = printable(cfg.config_path) + ": ";
  config_error(cfg, "%s", message.c_str() + prefix.size());
}

void config_error(const volume_config& cfg, const char* fmt, ...) {
  const std::string prefix = printable(cfg.config_path) + ": ";
  va_list ap;
  va_start(ap, fmt);
  report_and_exit(1, prefix.c_str(), fmt, ap);
}
