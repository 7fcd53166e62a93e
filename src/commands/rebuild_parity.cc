// -rebuild's parity phase: each damaged parity stripe rewritten record by
// record, rows and BCH bytes computed from each file's verified bytes,
// through its own temporary file.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bch/bch.h"
#include "format/volume_config.h"
#include "ui/progress.h"
#include "ui/report.h"
#include "commands/commands.h"
#include "commands/guard.h"
#include "commands/rebuild_run.h"
#include "recovery/retrieve.h"
#include "commands/status.h"
#include "digest/sha256.h"
#include "format/planes.h"
#include "format/record_writer.h"
#include "format/volume.h"
#include "io/files.h"
#include "io/interrupt.h"
#include "io/temp_file.h"
#include "parity/parity_row.h"
#include "parity/reconstruct.h"
#include "pipeline/file_codec.h"
#include "pipeline/span_pass.h"

namespace rebuilding {
namespace {

// The sink that writes parity row p of each chunk's planes into a record's
// payload at payload of fd and, given the code, the chunk's BCH bytes
// recomputed from its verified, corrected bytes after row_len row bytes.
// Chunks land at their own offsets, so it runs in parallel.
pass_sink row_sink(int fd, std::uint64_t payload, std::uint64_t row_len, int p, const bch_code* code) {
  return [=](const pass_chunk& c) {
    compute_parity_row(p, c.planes, static_cast<std::size_t>(c.plane_length), c.scratch.data());
    if (write_at(fd, payload + c.plane_offset, c.scratch.first(static_cast<std::size_t>(c.plane_length))) != 0)
      return -1;
    if (!code || c.bytes.empty()) return 0;
    const std::uint64_t k = bch_data_bytes(*code);
    const std::uint64_t n = (c.bytes.size() + k - 1) / k * bch_ecc_bytes(*code);
    encode_chunk_bch(c.bytes, *code, c.scratch.data());
    return write_at(fd, payload + row_len + c.bch_offset, c.scratch.first(static_cast<std::size_t>(n)));
  };
}

enum class written { verified, unverified, sink_failed, interrupted };

// Writes parity stripe p's row of index record i, and BCH bytes recomputed
// from the verified bytes, into the record's payload at payload of fd,
// from the first record the file's bytes verify against: the index's own,
// then every parity stripe's copy, then its record of the same name. The
// place is the index record's (the stripe must describe the data stripes
// as the index does); what the file is, the candidate's: fields gets it.
// The BCH bytes are tried as a proof takes them; where no record can
// supply them, the bytes as they are must match the digest.
written write_verified(const rebuild_run& run, std::size_t i, int p, int fd, std::uint64_t payload,
                       file_record& fields, file_state& st) {
  const volume_config& cfg = run.cfg;
  const file_record& rec = run.index.records[i];
  const slot& sl = run.slots[i];
  // A copy whose place was damaged may still state the right size and
  // digest.
  std::vector<std::pair<const file_record*, int>> candidates = {{&rec, run.index_pos}};
  const auto add = [&](const file_record* r, int q) {
    if (r && std::none_of(candidates.begin(), candidates.end(),
                          [&](const auto& c) { return same_record_fields(*c.first, *r); }))
      candidates.emplace_back(r, q);
  };
  for (int q = 0; q < cfg.parity_count; ++q) add(sl.own[q], q);
  for (int q = 0; q < cfg.parity_count; ++q) add(find_record(run.vol.own[q], rec.name.c_str()), q);
  const pass_sink sink = row_sink(fd, payload, rec.stripe_len, p, cfg.code);
  const auto fit = [&](const file_record& cand) {
    file_record fitted = cand;
    fitted.stripe_off = rec.stripe_off;
    fitted.stripe_len = rec.stripe_len;
    fitted.parity_len = rec.parity_len;
    fitted.bch_len = rec.bch_len;
    fitted.name_len = rec.name_len;
    return fitted;
  };
  // First the plain passes; then, for damage the lengths do not show (a
  // zeroed range, bytes of one copy's BCH bytes), the slow path as read
  // takes it, with every row and copy of the BCH bytes the stripes hold: a
  // row recomputed from the bytes as they lie would bake that damage into
  // the parity for good.
  for (const bool heal : {false, true}) {
    for (const auto& [cand, from] : candidates) {
      const file_record fitted = fit(*cand);
      if (!checkable(cfg, fitted)) continue;
      span_pass pass = pass_over(run.vol, fitted);
      pass.correct = true;
      pass.digest = true;
      pass.sink_in_order = false;
      std::vector<bch_source> sources = bch_sources(run.vol, sl.own, from, fitted);
      if (heal) {
        if (sources.empty()) continue;
        sources.resize(1);
        pass.heal = true;
        for (int q = 0; q < cfg.parity_count; ++q) {
          const file_record* copy = usable_copy(run.vol, q, fitted);
          pass.heal_rows[q] = copy;
          if (q != sources[0].stripe) pass.heal_bch[q] = copy;
        }
      }
      bool supplied = false;
      for (std::size_t t = 0; t <= sources.size(); ++t) {
        if (t < sources.size()) {
          pass.bch_stripe = sources[t].stripe;
          pass.bch_record = sources[t].rec;
        } else if (supplied || heal) {
          break;
        } else {
          pass.bch_record = nullptr;
        }
        const pass_result r = run_span_pass(pass, sink);
        if (r.end == pass_end::interrupted) return written::interrupted;
        if (r.end == pass_end::sink_failed) {
          st.sink_errno = r.err;
          return written::sink_failed;
        }
        if (r.end == pass_end::read_failed) {
          // Without a data stripe's bytes nothing can be proved; a source
          // whose BCH bytes cannot be read supplies none.
          st.trouble.note(r.err != 0 ? r.err : EIO, path_of(run.vol, r));
          if (r.failed == pass_read::data) return written::unverified;
          continue;
        }
        supplied = supplied || pass.bch_record != nullptr;
        if (r.end == pass_end::done && std::memcmp(r.digest, fitted.sha256, kSha256Bytes) == 0) {
          fields = fitted;
          return written::verified;
        }
      }
    }
  }
  return written::unverified;
}

// Copies the file's BCH bytes as the stripes hold them, from parity stripe
// first's usable copy of rec, else from any other stripe's (in
// configuration order), to `to` in fd. 0, 1 when no stripe can supply
// them, or -1 when the copy could not be written.
int copy_bch(const opened_volume& vol, int first, const file_record& rec, int fd, std::uint64_t to) {
  if (rec.bch_len == 0) return 0;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(rec.bch_len, 1 << 20)));
  for (int pass = 0; pass < 2; ++pass)
    for (int p = 0; p < vol.cfg->parity_count; ++p) {
      if ((pass == 0) != (p == first)) continue;
      const file_record* own = usable_copy(vol, p, rec);
      if (!own) continue;
      const std::uint64_t from = bch_start(*own);
      bool read = true;
      for (std::uint64_t done = 0; done < rec.bch_len && read;) {
        const std::span<std::uint8_t> piece(buf.data(), std::min<std::uint64_t>(buf.size(), rec.bch_len - done));
        read = read_exact_at(vol.parity_fd[p].get(), from + done, piece) == 0;
        if (read && write_at(fd, to + done, piece) != 0) return -1;
        done += piece.size();
      }
      if (read) return 0;
    }
  return 1;
}

// A record of parity stripe p that read reaches through p (no earlier
// stripe holds its name, and it is the first of its name here) whose name
// a rewrite from the index would not carry, or nullptr. A file read may
// return is never dropped, not even a second name of the same bytes:
// nothing tells which of two names damage made.
const file_record* record_the_rewrite_drops(const rebuild_run& run, int p) {
  std::set<std::string> carried;
  for (std::size_t i = 0; i < run.index.count(); ++i) carried.insert(name_for(run, i, p));
  for (const file_record& r : run.vol.own[p].records) {
    if (carried.count(r.name) || find_record(run.vol.own[p], r.name.c_str()) != &r) continue;
    bool earlier = false;
    for (int q = 0; q < p && !earlier; ++q) earlier = find_record(run.vol.own[q], r.name.c_str()) != nullptr;
    if (!earlier) return &r;
  }
  return nullptr;
}

// The row most of parity stripe p's own records state, when it is not p:
// the parity lines were moved in the configuration, and rewriting the
// stripe would put another row where the volume keeps this one. -1 when
// the stripe agrees with its place (or holds nothing to judge by).
int moved_row(const rebuild_run& run, int p) {
  int count[kMaxParityRow + 1] = {};
  for (const file_record& r : run.vol.own[p].records) ++count[r.parity_row];
  const int most = static_cast<int>(std::max_element(std::begin(count), std::end(count)) - std::begin(count));
  return count[most] > count[p] ? most : -1;
}

// Writes the header and name of one record of a rewritten parity stripe
// at off of its temporary file. 0 or -1.
int write_head(int fd, std::uint64_t off, const file_record& fields, int row, const std::string& name) {
  std::uint8_t header[kRecordHeaderSize];
  encode_record_header(fields, row, name.size(), header);
  const std::span<const std::uint8_t> name_bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  return write_at(fd, off, header) == 0 && write_at(fd, off + sizeof header, name_bytes) == 0 ? 0 : -1;
}

// Writes index record i into parity stripe p's temporary file at off, from
// the file's verified bytes, or, where nothing verifies, as the stripes
// stand. Returns 0, or the failure status after printing it.
int rewrite_record(rebuild_run& run, std::size_t i, int p, int fd, std::uint64_t off) {
  const volume_config& cfg = run.cfg;
  const parity_entry& e = cfg.parities[p];
  const file_record& rec = run.index.records[i];
  const std::string name = name_for(run, i, p);
  const std::uint64_t payload = off + kRecordHeaderSize + name.size();
  const auto write_failed = [&](int err) {
    print_line(stderr, "%s: cannot write parity record to %s: %s\n", program_name(), printable(e.path).c_str(),
               std::strerror(err));
    return static_cast<int>(kExitUnrecovered);
  };
  file_state st;
  const int d = count_of(dead_for(run.vol, rec, st.trouble));
  if (d > 0) {
    print_line(stderr, "%s: rebuild FAILED: file '%s' still has %d dead stripe(s); cannot recompute parity\n",
               program_name(), printable(rec.name).c_str(), d);
    return kExitUnrecovered;
  }
  file_record fields = rec;
  const written w = write_verified(run, i, p, fd, payload, fields, st);
  if (w == written::interrupted) return kExitInterrupted;
  if (w == written::sink_failed) return write_failed(st.sink_errno);
  if (w == written::unverified) {
    if (st.trouble.err != 0) return report_trouble(st.trouble);
    // Every hypothesis read tries (the ones over the whole span among
    // them), each pass writing this stripe's row and BCH bytes from its
    // verified bytes: the last pass that verifies is the last that wrote.
    // A pass through a record of other lengths writes nothing outside this
    // record's place.
    const pass_sink rows = row_sink(fd, payload, rec.stripe_len, p, cfg.code);
    const std::uint64_t ecc = bch_ecc_bytes(*cfg.code), k = bch_data_bytes(*cfg.code);
    const pass_sink bounded = [&](const pass_chunk& c) {
      const std::uint64_t bch = (c.bytes.size() + k - 1) / k * ecc;
      if (c.plane_offset + c.plane_length > rec.stripe_len || c.bch_offset + bch > rec.bch_len) return 0;
      return rows(c);
    };
    retrieved_file got;
    const verdict v = retrieve_file(run.vol, name.c_str(), bounded, got);
    const bool reads_back = v.ok();
    if (v.kind == verdict_kind::interrupted) return kExitInterrupted;
    if (v.kind == verdict_kind::sink_failed) return write_failed(v.err);
    // What does not verify under the index's record may still read back
    // through this stripe's own: then it is not rewritten.
    if (reads_back && got.record_stripe == p) {
      print_line(stderr,
                 "%s: rebuild FAILED: file '%s' reads back through parity stripe %s but not through the index's "
                 "record; it is left as it is\n",
                 program_name(), printable(name).c_str(), printable(e.label).c_str());
      return kExitUnrecovered;
    }
    if (reads_back && same_footprint(got.record, rec) && checkable(cfg, got.record)) {
      fields = got.record;
      if (write_head(fd, off, fields, p, name) != 0) return write_failed(errno);
      return 0;
    }
    // As the stripes stand, with the BCH bytes a stripe supplies.
    const int copied = copy_bch(run.vol, run.index_pos, rec, fd, payload + rec.stripe_len);
    if (copied < 0) return write_failed(errno);
    if (copied > 0) {
      print_line(stderr, "%s: rebuild FAILED: cannot read BCH for '%s' from parity stripe %d\n", program_name(),
                 printable(rec.name).c_str(), run.index_pos);
      return kExitUnrecovered;
    }
    span_pass pass = pass_over(run.vol, rec);
    pass.sink_in_order = false;
    const pass_result r = run_span_pass(pass, row_sink(fd, payload, rec.stripe_len, p, nullptr));
    if (r.end == pass_end::interrupted) return kExitInterrupted;
    if (r.end == pass_end::sink_failed) return write_failed(r.err);
    if (r.end == pass_end::read_failed) {
      st.trouble.note(r.err != 0 ? r.err : EIO, path_of(run.vol, r));
      return report_trouble(st.trouble);
    }
    warn_unverified(rec.name.c_str());
    run.unverified = true;
  }
  if (write_head(fd, off, fields, p, name) != 0) return write_failed(errno);
  return 0;
}

// Rewrites damaged parity stripe p into its temporary file and renames it
// into place. Returns 0, or the failure status after printing it.
int rewrite_parity(rebuild_run& run, int p) {
  const volume_config& cfg = run.cfg;
  const parity_entry& e = cfg.parities[p];
  temp_file tmp;
  if (tmp.create(e.path) != 0) {
    const int err = errno;
    if (!report_missing_directory(tmp, "parity stripe " + printable(e.label), err))
      print_line(stderr, "%s: cannot rewrite %s: %s\n", program_name(), printable(e.path).c_str(), std::strerror(err));
    return kExitFailed;
  }
  std::uint64_t off = 0;
  for (std::size_t i = 0; i < run.index.count(); ++i) {
    progress().begin_item(run.index.records[i].size);
    if (const int status = rewrite_record(run, i, p, tmp.fd(), off); status != 0) return status;
    const file_record& rec = run.index.records[i];
    off += kRecordHeaderSize + name_for(run, i, p).size() + rec.stripe_len + rec.bch_len;
  }
  if (interrupted()) return kExitInterrupted;
  if (tmp.finish() != 0) {
    print_line(stderr, "%s: cannot write parity record to %s: %s\n", program_name(), printable(e.path).c_str(),
               std::strerror(errno));
    return kExitUnrecovered;
  }
  if (tmp.install() != 0) {
    print_line(stderr, "%s: cannot install rebuilt %s: %s\n", program_name(), printable(e.path).c_str(), std::strerror(errno));
    return kExitFailed;
  }
  rescan(run);
  print_line(stdout, "rebuilt parity stripe %s (%s)\n", printable(e.label).c_str(), printable(e.path).c_str());
  return 0;
}

}  // namespace

// Rewrites the damaged parity stripes. -1 when every one was rewritten,
// else the status (printed).
int parity_phase(rebuild_run& run) {
  const volume_config& cfg = run.cfg;
  // The data stripes as the data phase left them.
  run.vol.data.open(cfg);
  for (int p = 0; p < cfg.parity_count; ++p) {
    if (!run.parity_damaged[p]) continue;
    // Stopped by a signal: what was renamed into place stays, whole; the
    // next run finishes the job.
    if (interrupted()) return kExitInterrupted;
    if (!cfg.parities[p].writable) {
      print_line(stderr, "%s: parity stripe %s is read-only and damaged; cannot rebuild it\n", program_name(),
                 printable(cfg.parities[p].label).c_str());
      return kExitUnrecovered;
    }
    if (const file_record* kept = record_the_rewrite_drops(run, p)) {
      print_line(stderr,
                 "%s: rebuild FAILED: parity stripe %s holds a record for '%s' that the index lacks; it is left "
                 "as it is\n",
                 program_name(), printable(cfg.parities[p].label).c_str(), printable(kept->name).c_str());
      return kExitUnrecovered;
    }
    if (const int row = moved_row(run, p); row >= 0) {
      print_line(stderr,
                 "%s: rebuild FAILED: parity stripe %s holds parity row %d where the configuration puts row %d "
                 "(parity lines moved?); it is left as it is\n",
                 program_name(), printable(cfg.parities[p].label).c_str(), row, p);
      return kExitUnrecovered;
    }
    const int status = rewrite_parity(run, p);
    if (status != 0) return status;
  }
  return -1;
}

}  // namespace rebuilding
