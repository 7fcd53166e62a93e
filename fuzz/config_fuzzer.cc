// Feeds arbitrary bytes to the configuration parser, whole and in three
// pieces: both must give the same verdict. An accepted configuration must
// hold what every command relies on; a refused one a message that is safe
// to print and a line that exists.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "bch/code_table.h"
#include "cli/config.h"

namespace {

// Parses each input twice, in one call and then in pieces through a parser object, and aborts when
// a rule is broken so that the fuzzer reports the input. The first result goes to one of two
// checks: an accepted configuration is examined entry by entry, a refusal by its line and message.
// The second parse is compared with the first by status and entry counts, not by the contents of
// the entries.
bool has_control_byte(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// The length limit is inclusive. The NUL test matters for paths, which are not checked for other
// control bytes and would be cut short as C strings.
bool good_text(const std::string& s, std::size_t max_len) {
  return !s.empty() && s.size() <= max_len && s.find('\0') == std::string::npos;
}

void check_accepted(const volume_config& cfg) {
  // The counts come first because parity_count later bounds the walk over the parities and the
  // writes into labels.
  if (cfg.stripe_count != kDataStripes || cfg.parity_count < 1 || cfg.parity_count > kMaxParityStripes)
    std::abort();
  if (!cfg.code || cfg.t != cfg.code->t) std::abort();
  const std::string* labels[kDataStripes + kMaxParityStripes];
  int n = 0;
  for (const stripe_entry& e : cfg.stripes) {
    if (!good_text(e.label, kMaxLabelLen) || has_control_byte(e.label) || !good_text(e.path, kMaxPathLen))
      std::abort();
    if (e.capacity == 0 || (e.writable != 0 && e.writable != 1)) std::abort();
    labels[n++] = &e.label;
  }
  for (int p = 0; p < cfg.parity_count; ++p) {
    const parity_entry& e = cfg.parities[p];
    if (!good_text(e.label, kMaxLabelLen) || has_control_byte(e.label) || !good_text(e.path, kMaxPathLen))
      std::abort();
    // Comparing e.code with the non-null cfg.code first makes the later e.code->poly_id a valid
    // access.
    if (e.code != cfg.code || e.poly_id != cfg.parities[0].poly_id || e.error_level != cfg.parities[0].error_level ||
        e.code->poly_id != e.poly_id || bch_t_for_level(static_cast<unsigned>(e.error_level)) != cfg.t)
      std::abort();
    labels[n++] = &e.label;
  }
  // Labels must be unique across stripes and parities together, so every pair in the joint list is
  // compared.
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      if (*labels[i] == *labels[j]) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const char> bytes(reinterpret_cast<const char*>(data), size);
  volume_config whole;
  const config_status status = parse_config(bytes, whole);

  if (status.ok()) {
    if (status.line != 0) std::abort();
    check_accepted(whole);
  } else {
    const auto lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
    if (status.line < 0 || static_cast<std::size_t>(status.line) > lines || has_control_byte(status.message))
      std::abort();
  }

  volume_config cut;
  config_parser parser(cut);
  // Size 10 gives a = 3 and b = 7, so pieces of 3, 4 and 3 bytes; size 1 gives 0, 1 and 0, which
  // also tries empty pieces.
  const std::size_t a = size / 3;
  const std::size_t b = size - size / 3;
  // Feeding stops at the first piece refused, but finish() is called either way, as it delivers
  // the verdict.
  if (parser.feed(bytes.first(a)) && parser.feed(bytes.subspan(a, b - a))) parser.feed(bytes.subspan(b));
  const config_status again = parser.finish();
  if (again.line != status.line || again.message != status.message || cut.stripe_count != whole.stripe_count ||
      cut.parity_count != whole.parity_count)
    std::abort();
  return 0;
}
