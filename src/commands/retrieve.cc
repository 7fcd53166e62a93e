// read <name> <out> and check <name>, on one retrieval pipeline.
#include "commands/retrieve.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "bch/bch.h"
#include "cli/config.h"
#include "cli/files.h"
#include "cli/report.h"
#include "commands/commands.h"
#include "commands/file_codec.h"
#include "digest/sha256.h"
#include "format/planes.h"
#include "format/record.h"
#include "parity/reconstruct.h"

void scan_parity_indexes(const volume_config& cfg, parity_indexes& out) {
  for (int p = 0; p < cfg.parity_count; ++p) {
    out.of[p] = volume_index{};
    scan_index(cfg.parities[p].path.c_str(), out.of[p]);
  }
}

int retrieve_file(const volume_config& cfg, const char* name, retrieved_file& out,
                  char msg[kRetrieveMessageBytes]) {
  parity_indexes indexes;
  scan_parity_indexes(cfg, indexes);
  return retrieve_from(cfg, indexes, name, out, msg);
}

int retrieve_from(const volume_config& cfg, const parity_indexes& all, const char* name,
                  retrieved_file& out, char msg[kRetrieveMessageBytes]) {
  out = retrieved_file{};
  const volume_index* indexes = all.of;
  const file_record* found = nullptr;
  int j = 0;
  for (; j < cfg.parity_count && !found; ++j) found = find_record(indexes[j], name);
  if (!found) {
    std::snprintf(msg, kRetrieveMessageBytes, "no such file '%s' in the volume", name);
    return -1;
  }
  --j;
  const file_record& rec = *found;
  out.record = rec;
  out.record_stripe = j;

  if (rec.poly_id != cfg.code->poly_id || rec.t != cfg.t) {
    std::snprintf(msg, kRetrieveMessageBytes, "file '%s' uses poly 0x%04x (t=%d), config uses 0x%04x (t=%d)", name,
                  rec.poly_id, rec.t, cfg.code->poly_id, cfg.t);
    return -1;
  }
  // Only a damaged record with a valid CRC can break these; every buffer
  // below is sized from them.
  std::uint64_t bch_len = 0;
  if (rec.stripe_len != stripe_len_for(rec.size) || !expected_bch_len(rec.size, *cfg.code, bch_len) ||
      rec.bch_len != bch_len) {
    std::snprintf(msg, kRetrieveMessageBytes, "file '%s': record lengths do not match its size", name);
    return -1;
  }

  std::vector<std::uint8_t> bch;
  if (rec.bch_len != 0) {
    if (!record_payload_present(cfg, j, rec)) {
      std::snprintf(msg, kRetrieveMessageBytes, "cannot read parity record for '%s'", name);
      return -1;
    }
    bch.resize(static_cast<std::size_t>(rec.bch_len));
    if (read_record_payload(cfg, j, rec, {}, bch) != 0) {
      std::snprintf(msg, kRetrieveMessageBytes, "cannot read parity record for '%s'", name);
      return -1;
    }
  }

  plane_set planes;
  std::array<int, 8> dead{};
  const int d = load_file_planes(cfg, rec.stripe_off, rec.stripe_len, planes, dead);
  if (d > cfg.parity_count) {
    std::snprintf(msg, kRetrieveMessageBytes, "%d data stripes dead for '%s', only %d parity stripes can rebuild that many",
                  d, name, cfg.parity_count);
    return -1;
  }
  const std::size_t len = static_cast<std::size_t>(rec.stripe_len);
  if (d >= 1) {
    std::vector<std::uint8_t> rows[kMaxParityStripes];
    std::array<const std::uint8_t*, 3> row_ptrs{};
    for (int l = 0; l < cfg.parity_count; ++l) {
      // A record that disagrees with R's lengths lends no row.
      const file_record* own = find_usable_record(cfg, l, indexes[l], rec);
      if (!own) continue;
      // At least one byte, so that a 0-byte file's row is there (non-null).
      rows[l].resize(std::max<std::size_t>(len, 1));
      if (read_record_payload(cfg, l, *own, std::span(rows[l].data(), len), {}) == 0) row_ptrs[l] = rows[l].data();
    }
    for (int i = 0; i < d; ++i) planes[dead[i]].resize(len);
    if (reconstruct_stripes(std::span<const int>(dead.data(), d), row_ptrs, plane_pointers(planes), len) != 0) {
      std::snprintf(msg, kRetrieveMessageBytes, "cannot rebuild %d dead stripe(s) for '%s' (not enough surviving parity)",
                    d, name);
      return -1;
    }
    out.rebuilt = d;
  }

  out.data.resize(static_cast<std::size_t>(rec.size));
  from_bit_planes(plane_pointers(std::as_const(planes)), out.data.size(), out.data.data());
  planes = plane_set{};

  switch (correct_and_verify(*cfg.code, out.data, bch, rec.sha256, out.corrected)) {
    case verify_result::ok: return 0;
    case verify_result::bch_uncorrectable:
      std::snprintf(msg, kRetrieveMessageBytes, "file '%s': BCH uncorrectable (too many bit errors)", name);
      return -1;
    case verify_result::sha_mismatch:
      std::snprintf(msg, kRetrieveMessageBytes, "file '%s': SHA-256 mismatch (data corrupt)", name);
      return -1;
  }
  return -1;
}

namespace {

const char* plural(long long n) { return n == 1 ? "" : "s"; }

}  // namespace

int cmd_read(const volume_config& cfg, command_args args) {
  if (args.size() < 2) {
    std::fprintf(stderr, "%s: read needs <name> <out>\n", program_name());
    return 1;
  }
  const char* name = args[0];
  const char* out_path = args[1];
  retrieved_file file;
  char msg[kRetrieveMessageBytes];
  if (retrieve_file(cfg, name, file, msg) != 0) {
    std::fprintf(stderr, "%s: %s\n", program_name(), msg);
    return 3;
  }
  unique_file f = open_file(out_path, "wb");
  if (!f) fatal_error("cannot open %s for writing: %s", out_path, std::strerror(errno));
  if (!file.data.empty() && std::fwrite(file.data.data(), 1, file.data.size(), f.get()) != file.data.size())
    fatal_error("cannot write %s: %s", out_path, std::strerror(errno));
  if (close_file(f) != 0) fatal_error("cannot close %s: %s", out_path, std::strerror(errno));

  std::printf("read '%s': %zu bytes -> %s", name, file.data.size(), out_path);
  if (file.rebuilt > 0) std::printf(" (rebuilt %d dead stripe%s)", file.rebuilt, plural(file.rebuilt));
  if (file.corrected > 0) std::printf(" (BCH corrected %lld bit%s)", file.corrected, plural(file.corrected));
  std::printf("\n");
  return 0;
}

int cmd_check(const volume_config& cfg, command_args args) {
  if (args.empty()) {
    std::fprintf(stderr, "%s: check needs <name>\n", program_name());
    return 1;
  }
  const char* name = args[0];
  retrieved_file file;
  char msg[kRetrieveMessageBytes];
  if (retrieve_file(cfg, name, file, msg) != 0) {
    std::fprintf(stderr, "%s: check '%s' FAILED: %s\n", program_name(), name, msg);
    return 3;
  }
  std::printf("check '%s': OK (%zu bytes, sha256 verified)", name, file.data.size());
  if (file.rebuilt > 0) std::printf(", rebuilt %d dead stripe%s", file.rebuilt, plural(file.rebuilt));
  if (file.corrected > 0) std::printf(", BCH corrected %lld bit%s", file.corrected, plural(file.corrected));
  std::printf("\n");
  return 0;
}
