// planestore-scrub --repair: a file's wrong bytes rewritten in place from
// its verified bytes, round by round (scrub.cc tells the order).
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "commands/scrub_run.h"
#include "io/file.h"
#include "io/interrupt.h"
#include "parity/parity_row.h"
#include "pipeline/file_codec.h"
#include "recovery/retrieve.h"
#include "ui/report.h"

namespace scrubbing {

bool scrubber::repair_pass(const retrieved_file& proof, const std::function<int(const pass_chunk&)>& write) {
  const verdict v = replay_proof(vol_, proof, write);
  if (v.ok()) return true;
  if (v.kind == verdict_kind::changed || interrupted()) return false;
  fail(format_text("cannot repair '%s': %s", printable(proof.record.name).c_str(),
                   v.kind == verdict_kind::sink_failed ? std::strerror(v.err) : describe(v).c_str()));
  return false;
}

void scrubber::fail(std::string message) {
  if (!report_.fatal) report_.fatal_message = std::move(message);
  report_.fatal = true;
}

bool scrubber::flush(const char* what, const std::string& path, int fd) {
  if (sync_data(fd) == 0) return true;
  fail(format_text("cannot write %s %s: %s", what, printable(path).c_str(), std::strerror(errno)));
  return false;
}

bool scrubber::repair(const retrieved_file& proof, const file_comparison& cmp, const std::array<bool, kDataStripes>& data,
                      const std::array<bool, kMaxParityStripes>& rows, const std::array<bool, kMaxParityStripes>& bch,
                      const std::array<bool, kMaxParityStripes>& header, std::uint64_t& written_total) {
  const file_record& rec = proof.record;
  // The data stripes: each chunk's plane written where it differs.
  std::array<unique_fd, kDataStripes> dfd;
  bool any = false;
  for (int k = 0; k < kDataStripes; ++k)
    if (data[k]) {
      dfd[k] = open_fd(cfg_.stripes[k].path, O_WRONLY);
      if (!dfd[k]) {
        fail(format_text("cannot open %s for writing: %s", printable(cfg_.stripes[k].path).c_str(),
                         std::strerror(errno)));
        return false;
      }
      any = true;
    }
  std::vector<std::uint8_t> raw;
  std::array<std::uint64_t, kDataStripes> written{};
  if (any) {
    const interrupt_deferral round;
    const bool ok = repair_pass(proof, [&](const pass_chunk& c) {
      for (int k = 0; k < kDataStripes; ++k) {
        if (!dfd[k]) continue;
        const std::size_t len = static_cast<std::size_t>(c.plane_length);
        const std::int64_t at = rec.stripe_off + static_cast<std::int64_t>(c.plane_offset);
        raw.resize(len);
        if (vol_.data.read(k, at, raw) != 0) return -1;
        if (std::equal(raw.begin(), raw.end(), c.planes[k])) continue;
        std::uint64_t n = 0;
        for (std::size_t j = 0; j < len; ++j) n += raw[j] != c.planes[k][j];
        if (write_at(dfd[k].get(), static_cast<std::uint64_t>(at), std::span(c.planes[k], len)) != 0) return -1;
        written[k] += n;
      }
      return 0;
    });
    if (report_.fatal) return false;
    for (int k = 0; k < kDataStripes; ++k)
      if (dfd[k] && !flush("data stripe", cfg_.stripes[k].path, dfd[k].get())) return false;
    for (int k = 0; k < kDataStripes; ++k) {
      report_.data[k].repaired += written[k];
      written_total += written[k];
    }
    if (!ok) return false;
  }

  // The parity stripes: rows, then BCH bytes, then headers, each flushed.
  std::array<unique_fd, kMaxParityStripes> pfd;
  for (int p = 0; p < cfg_.parity_count; ++p)
    if (rows[p] || bch[p] || header[p]) {
      pfd[p] = open_fd(cfg_.parities[p].path, O_WRONLY);
      if (!pfd[p]) {
        fail(format_text("cannot open %s for writing: %s", printable(cfg_.parities[p].path).c_str(),
                         std::strerror(errno)));
        return false;
      }
    }
  std::vector<std::uint8_t> computed, disk;
  const auto rewrite = [&](bool bch_bytes, const std::array<bool, kMaxParityStripes>& which) {
    bool needed = false;
    for (int p = 0; p < cfg_.parity_count; ++p) needed = needed || which[p];
    if (!needed) return true;
    if (interrupted()) return false;
    const interrupt_deferral round;
    std::array<std::uint64_t, kMaxParityStripes> n{};
    const bool ok = repair_pass(proof, [&](const pass_chunk& c) {
      const std::size_t len = bch_bytes ? c.bch.size() : static_cast<std::size_t>(c.plane_length);
      computed.resize(len);
      disk.resize(len);
      if (len == 0) return 0;
      if (bch_bytes) encode_chunk_bch(c.bytes, *cfg_.code, computed.data());
      for (int p = 0; p < cfg_.parity_count; ++p) {
        if (!which[p]) continue;
        const file_record& u = *cmp.copy(p);
        if (!bch_bytes) compute_parity_row(p, c.planes, len, computed.data());
        const std::uint64_t at =
            bch_bytes ? bch_start(u) + c.bch_offset : row_start(u) + c.plane_offset;
        if (read_exact_at(vol_.parity_fd[p].get(), at, disk) != 0) return -1;
        if (computed == disk) continue;
        for (std::size_t j = 0; j < len; ++j) n[p] += computed[j] != disk[j];
        if (write_at(pfd[p].get(), at, computed) != 0) return -1;
      }
      return 0;
    });
    if (report_.fatal) return false;
    for (int p = 0; p < cfg_.parity_count; ++p)
      if (which[p] && !flush("parity stripe", cfg_.parities[p].path, pfd[p].get())) return false;
    for (int p = 0; p < cfg_.parity_count; ++p) {
      report_.parity[p].repaired += n[p];
      written_total += n[p];
    }
    return ok;
  };
  if (!rewrite(false, rows) || !rewrite(true, bch)) return false;
  bool headers = false;
  for (int p = 0; p < cfg_.parity_count; ++p) headers = headers || header[p];
  if (headers && interrupted()) return false;
  const interrupt_deferral round;
  for (int p = 0; p < cfg_.parity_count; ++p) {
    if (!header[p]) continue;
    const file_record& mine = *cmp.copy(p);
    file_record fields = mine;
    fields.size = rec.size;
    fields.poly_id = rec.poly_id;
    fields.t = rec.t;
    fields.parity_count = rec.parity_count;
    std::memcpy(fields.sha256, rec.sha256, sizeof fields.sha256);
    std::uint8_t bytes[kRecordHeaderSize];
    encode_record_header(fields, mine.parity_row, mine.name_len, bytes);
    if (write_at(pfd[p].get(), static_cast<std::uint64_t>(mine.record_offset), bytes) != 0) {
      fail(format_text("cannot write parity stripe %s: %s", printable(cfg_.parities[p].path).c_str(),
                       std::strerror(errno)));
      return false;
    }
    if (!flush("parity stripe", cfg_.parities[p].path, pfd[p].get())) return false;
    report_.parity[p].repaired += kRecordHeaderSize;
    written_total += kRecordHeaderSize;
  }
  return true;
}

}  // namespace scrubbing
