#include "recovery/prove.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

// An error of the disk or the system, not a state of the volume: a file
// that is missing, or that this user may not open, is damage -rebuild
// repairs; a read that fails is not knowledge about the bytes.
bool io_error(int e) {
  return e != 0 && e != ENOENT && e != ENOTDIR && e != EACCES && e != EPERM && e != ELOOP && e != ENAMETOOLONG;
}

// The record's code is the volume's and its lengths are its size's, so
// that its bytes and BCH bytes can be checked at all.
bool checkable(const volume_config& cfg, const file_record& rec) {
  return rec.poly_id == cfg.code->poly_id && rec.t == cfg.t && record_lengths_fit(*cfg.code, rec);
}

// Where a proof of rec takes the BCH bytes from, in the order tried: every
// copy of the record, parity stripe first's own first (a copy's BCH bytes
// have no checksum of their own); then every other record of the name
// with as many BCH bytes (the one read reaches may sit elsewhere on its
// stripe). Only those whose stripe holds them.
std::vector<bch_source> bch_sources(const opened_volume& vol,
                                    const std::array<const file_record*, kMaxParityStripes>& copies, int first,
                                    const file_record& rec) {
  std::vector<bch_source> sources;
  if (rec.bch_len == 0) return sources;
  for (int pass = 0; pass < 3; ++pass)
    for (int p = 0; p < vol.cfg->parity_count; ++p) {
      if (pass < 2 && (pass == 0) != (p == first)) continue;
      const file_record* own = copies[p];
      if (pass == 2) {
        const file_record* named = find_record(vol.own[p], rec.name.c_str());
        own = named != own && named && named->bch_len == rec.bch_len ? named : nullptr;
      }
      if (own && payload_present(vol, p, *own)) sources.push_back({p, own});
    }
  return sources;
}

// A pass over rec's span with nothing read yet decided.
span_pass pass_over(const opened_volume& vol, const file_record& rec) {
  span_pass pass;
  pass.vol = &vol;
  pass.stripe_off = rec.stripe_off;
  pass.stripe_len = rec.stripe_len;
  pass.size = rec.size;
  return pass;
}

// The stripes dead for rec from the start: missing, or too short for its
// span (noted as trouble when the system would not let one be opened).
std::array<bool, kDataStripes> dead_for(const opened_volume& vol, const file_record& rec, read_trouble& trouble) {
  for (int k = 0; k < kDataStripes; ++k)
    if (!vol.data.is_open(k)) trouble.note(vol.data.open_errno(k), vol.cfg->stripes[k].path);
  return vol.data.dead_for(rec.stripe_off, rec.stripe_len);
}

// The path of what a failed pass could not read.
const std::string& path_of(const opened_volume& vol, const pass_result& r) {
  return r.failed == pass_read::data ? vol.cfg->stripes[r.failed_index].path : vol.cfg->parities[r.failed_index].path;
}

// Reads rec's span from every stripe and row st may use, so that any read
// that fails is known before anything is proved, as when the whole span
// was read at once. Every trial needs the span on at least five surviving
// stripes, so only then is it read (and its length a real size).
void survey(const opened_volume& vol, const file_record& rec, file_state& st) {
  while (count_of(st.dead) <= count_of(st.rows)) {
    span_pass pass = pass_over(vol, rec);
    pass.unread = st.dead;
    pass.rows = st.rows;
    const pass_result r = run_span_pass(pass, {});
    if (r.end != pass_end::read_failed) return;
    st.forget(vol, pass, r);
  }
}

// Proves rec's bytes over its span, one pass per BCH source: the stripes
// in solved solved from the rows picked, the others read, every block
// corrected, the digest compared; where no record supplies BCH bytes, the
// bytes as they are must match the digest. The sink sees every chunk of
// every pass, so the pass that verified is the last it saw whole. A read
// that fails changes st: the caller starts its trials again.
proof prove_span(const opened_volume& vol, const file_record& rec, file_state& st,
                 const std::array<bool, kDataStripes>& solved, const std::array<bool, 3>& pick, const pass_sink& sink) {
  span_pass pass = pass_over(vol, rec);
  pass.unread = solved;
  for (int r = 0; r < kMaxParityStripes; ++r)
    if (pick[r]) pass.rows[r] = st.rows[r];
  pass.correct = true;
  pass.digest = true;
  const std::vector<bch_source> sources = st.sources;
  for (std::size_t t = 0; t < std::max<std::size_t>(1, sources.size()); ++t) {
    if (!sources.empty()) {
      pass.bch_stripe = sources[t].stripe;
      pass.bch_record = sources[t].rec;
    }
    const pass_result r = run_span_pass(pass, sink);
    if (r.end == pass_end::interrupted) return proof::interrupted;
    if (r.end == pass_end::read_failed) {
      st.forget(vol, pass, r);
      return proof::changed;
    }
    if (r.end == pass_end::sink_failed) {
      st.sink_errno = r.err;
      return proof::sink_failed;
    }
    if (r.end == pass_end::done && std::memcmp(r.digest, rec.sha256, kSha256Bytes) == 0) return proof::verified;
  }
  return proof::refuted;
}


// The d-element subsets of the available rows, the lowest-numbered first
// (what the solver picks by itself), then the others in ascending order.
std::vector<std::array<bool, 3>> row_choices(const std::array<const file_record*, 3>& rows, int d) {
  std::vector<std::array<bool, 3>> choices;
  for (int mask = 0; mask < 8; ++mask) {
    std::array<bool, 3> pick{};
    int n = 0;
    bool ok = true;
    for (int r = 0; r < 3; ++r)
      if (mask >> r & 1) {
        pick[r] = true;
        ++n;
        ok = ok && rows[r] != nullptr;
      }
    if (ok && n == d) choices.push_back(pick);
  }
  // Order: lexicographic by the rows picked, which puts the lowest first.
  std::sort(choices.begin(), choices.end(), [](const auto& x, const auto& y) {
    for (int r = 0; r < 3; ++r)
      if (x[r] != y[r]) return x[r];
    return false;
  });
  return choices;
}

// Tries every choice of rows for the stripes in solved (each with every
// BCH source) until one proves rec.
proof solve_and_verify(const opened_volume& vol, const file_record& rec, file_state& st,
                       const std::array<bool, kDataStripes>& solved, const pass_sink& sink) {
  for (const std::array<bool, 3>& pick : row_choices(st.rows, count_of(solved))) {
    const proof p = prove_span(vol, rec, st, solved, pick, sink);
    if (p != proof::refuted) return p;
  }
  return proof::refuted;
}

verdict read_trouble::as_verdict() const {
  verdict v;
  v.kind = verdict_kind::read_failed;
  v.path = path;
  v.err = err;
  return v;
}
