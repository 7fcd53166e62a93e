// Retrieval: the one proof of a stored file's bytes that read, check,
// -rebuild and the scrub share. The order of the hypotheses and the rules
// for which record and rows it takes are in recovery.md.
#include "recovery/retrieve.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <utility>

#include "format/planes.h"
#include "parity/reconstruct.h"
#include "pipeline/file_codec.h"

namespace {

verdict about(verdict_kind kind, const char* name) {
  verdict v;
  v.kind = kind;
  v.name = name;
  return v;
}

// The record's code must be the volume's and its lengths its size's.
verdict check_record(const opened_volume& vol, const char* name, const file_record& rec) {
  const volume_config& cfg = *vol.cfg;
  if (rec.poly_id != cfg.code->poly_id || rec.t != cfg.t) {
    verdict v = about(verdict_kind::code_mismatch, name);
    v.poly_id = rec.poly_id;
    v.t = rec.t;
    v.volume_poly_id = cfg.code->poly_id;
    v.volume_t = cfg.t;
    return v;
  }
  if (!record_lengths_fit(*cfg.code, rec)) return about(verdict_kind::lengths_mismatch, name);
  return about(verdict_kind::verified, name);
}

// Its BCH bytes come from its own stripe, which must hold them all.
bool bch_bytes_present(const opened_volume& vol, const file_record& rec, int stripe) {
  return rec.bch_len == 0 || payload_present(vol, stripe, rec);
}

verdict too_many_dead(const char* name, int dead, int parity_count) {
  verdict v = about(verdict_kind::too_many_dead, name);
  v.dead = dead;
  v.parity_count = parity_count;
  return v;
}

verdict cannot_rebuild(const char* name, int dead) {
  verdict v = about(verdict_kind::cannot_rebuild, name);
  v.dead = dead;
  return v;
}

// Recomputes the dead planes from the parity rows each stripe's own record
// lends (a record that disagrees with rec's lengths lends none), for the
// whole-file retrieval.
bool repair(opened_volume& vol, const file_record& rec, std::span<const int> dead, plane_set& planes) {
  const std::size_t len = static_cast<std::size_t>(rec.stripe_len);
  std::vector<std::uint8_t> rows[kMaxParityStripes];
  std::array<const std::uint8_t*, 3> row_ptrs{};
  for (int l = 0; l < vol.cfg->parity_count; ++l) {
    scan_own(vol, l);
    const file_record* own = usable_copy(vol, l, rec);
    if (!own) continue;
    // At least one byte, so that a 0-byte file's row is there (non-null).
    rows[l].resize(std::max<std::size_t>(len, 1));
    if (read_payload(vol, l, *own, std::span(rows[l].data(), len), {}) == 0) row_ptrs[l] = rows[l].data();
  }
  for (int k : dead) planes[k].resize(len);
  return reconstruct_stripes(dead, row_ptrs, plane_pointers(planes), len) == 0;
}

}  // namespace

const file_record* find_file_record(opened_volume& vol, const char* name, int& stripe) {
  for (stripe = 0; stripe < vol.cfg->parity_count; ++stripe) {
    scan_own(vol, stripe);
    if (const file_record* r = find_record(vol.own[stripe], name)) return r;
  }
  return nullptr;
}

verdict retrieve_file_whole(opened_volume& vol, const char* name, retrieved_file& out) {
  out = retrieved_file{};
  const volume_config& cfg = *vol.cfg;
  int stripe = 0;
  const file_record* found = find_file_record(vol, name, stripe);
  if (!found) return about(verdict_kind::no_such_file, name);
  const file_record& rec = *found;
  out.record = rec;
  out.record_stripe = stripe;
  if (const verdict v = check_record(vol, name, rec); !v.ok()) return v;
  std::vector<std::uint8_t> bch(static_cast<std::size_t>(rec.bch_len), 0);
  if (rec.bch_len != 0 && !(bch_bytes_present(vol, rec, stripe) && read_payload(vol, stripe, rec, {}, bch) == 0))
    return about(verdict_kind::bch_unreadable, name);

  plane_set planes;
  std::array<int, 8> dead{};
  const int d = load_file_planes(vol.data, rec.stripe_off, rec.stripe_len, planes, dead);
  if (d > cfg.parity_count) return too_many_dead(name, d, cfg.parity_count);
  if (d >= 1) {
    if (!repair(vol, rec, std::span<const int>(dead.data(), d), planes)) return cannot_rebuild(name, d);
    out.rebuilt = d;
  }

  out.size = rec.size;
  out.data.resize(static_cast<std::size_t>(rec.size));
  from_bit_planes(plane_pointers(std::as_const(planes)), out.data.size(), out.data.data());
  planes = plane_set{};
  switch (correct_and_verify(*cfg.code, out.data, bch, rec.sha256, out.corrected)) {
    case verify_result::ok: return about(verdict_kind::verified, name);
    case verify_result::bch_uncorrectable: return about(verdict_kind::bch_uncorrectable, name);
    case verify_result::sha_mismatch: return about(verdict_kind::sha_mismatch, name);
  }
  return about(verdict_kind::sha_mismatch, name);
}

namespace {

// One retrieval through one record (of parity stripe `stripe`): the plain
// one first, the slow path where it fails (or at once). refused tells a
// record refused before any byte was read (its code or lengths).
// How a retrieval through one record may take the slow path.
enum class slow_path { after_plain, at_once, never };

stream_result retrieve_through(opened_volume& vol, const char* name, const file_record& rec, int stripe,
                               const chunk_sink& sink, slow_path slow, retrieved_file& out,
                               verdict& refused, const span_hypothesis& h, bool chunk_digests,
                               std::uint64_t probe = span_pass::kNoProbe,
                               std::size_t probe_block = heal_inputs::kNoBlock) {
  const bool heal_at_once = slow == slow_path::at_once;
  const volume_config& cfg = *vol.cfg;
  out.record = rec;
  out.record_stripe = stripe;
  out.size = rec.size;
  refused = check_record(vol, name, rec);
  if (!refused.ok()) return {};
  if (!bch_bytes_present(vol, rec, stripe)) {
    stream_result missing;
    missing.outcome = stream_outcome::bch_unreadable;
    return missing;
  }

  stream_source src;
  src.vol = &vol;
  src.rec = &rec;
  src.rec_stripe = stripe;
  src.source = h.source;
  src.erased = h.erased;
  src.located_first = h.located_first;
  src.chunk_digests = chunk_digests;
  src.probe_chunk = probe;
  src.probe_block = probe_block;
  out.used = h;
  // The rows (the other copies of the index) are read only once a stripe
  // is dead for the file, which a healthy volume never needs.
  const auto lend_rows = [&] {
    for (int l = 0; l < cfg.parity_count; ++l) {
      scan_own(vol, l);
      src.rows[l] = h.rows >> l & 1 ? usable_copy(vol, l, rec) : nullptr;
    }
  };
  bool lent = false;
  const std::array<bool, kDataStripes> dead = vol.data.dead_for(rec.stripe_off, rec.stripe_len);
  for (int k = 0; k < kDataStripes && !lent; ++k)
    if (h.erased[k] || dead[k]) {
      lend_rows();
      lent = true;
    }
  if (heal_at_once && !lent) {
    lend_rows();
    lent = true;
  }
  stream_result r = heal_at_once ? stream_file(src, sink, true) : stream_file(src, sink);
  out.healed = heal_at_once;
  if (r.outcome == stream_outcome::cannot_rebuild && !lent) {
    // A stripe turned out dead part-way: its rows were not read yet.
    lend_rows();
    lent = true;
    r = stream_file(src, sink);
  }
  // Damage the lengths do not show (a garbage range, exchanged stripes,
  // bytes of one copy's BCH bytes): everything the volume holds is tried,
  // and what it finds is kept only where the digest proves it. A failure
  // there leaves today's verdict as it was.
  if (slow == slow_path::after_plain &&
      (r.outcome == stream_outcome::bch_uncorrectable || r.outcome == stream_outcome::sha_mismatch)) {
    if (!lent) lend_rows();
    const stream_result healed = stream_file(src, sink, true);
    if (healed.outcome == stream_outcome::ok || healed.outcome == stream_outcome::sink_failed ||
        healed.outcome == stream_outcome::interrupted) {
      r = healed;
      out.healed = true;
    } else if (healed.outcome == stream_outcome::bch_uncorrectable && r.outcome == stream_outcome::bch_uncorrectable) {
      r.failed_chunk = healed.failed_chunk;  // where even the slow path fails: the chunk a hypothesis must pass
      r.failed_block = healed.failed_block;
    }
  }
  // A stripe a failed read left out is part of what was proved: a replay
  // solves it from the start, as the pass that verified did.
  if (r.outcome == stream_outcome::ok)
    for (int k = 0; k < kDataStripes; ++k)
      if (r.read_dead >> k & 1) out.used.erased[k] = true;
  return r;
}

// Failures another stripe's record of the file may not share: its BCH
// bytes missing or unreadable here, or a digest or bytes that do not
// verify against this record's fields.
bool another_record_may_help(const stream_result& r) {
  return r.outcome == stream_outcome::bch_unreadable || r.outcome == stream_outcome::bch_uncorrectable ||
         r.outcome == stream_outcome::sha_mismatch;
}

// The hypotheses over the whole span, in the order tried, each under the
// rows of mask: each pair of stripes that hold the span exchanged, each
// such stripe taken as lost.
std::vector<span_hypothesis> span_hypotheses(const opened_volume& vol, const file_record& rec, unsigned rows) {
  std::vector<span_hypothesis> all;
  std::array<bool, kDataStripes> holds{};
  const std::array<bool, kDataStripes> dead = vol.data.dead_for(rec.stripe_off, rec.stripe_len);
  for (int k = 0; k < kDataStripes; ++k) holds[k] = !dead[k];
  for (int a = 0; a < kDataStripes; ++a)
    for (int b = a + 1; b < kDataStripes; ++b) {
      if (!holds[a] || !holds[b]) continue;
      span_hypothesis h;
      h.rows = rows;
      std::swap(h.source[a], h.source[b]);
      all.push_back(h);
    }
  for (int k = 0; k < kDataStripes; ++k) {
    if (!holds[k]) continue;
    span_hypothesis h;
    h.rows = rows;
    h.erased[k] = true;
    all.push_back(h);
  }
  return all;
}

// The sets of parity rows the retrieval runs under, in order: all the
// volume lends, then each proper subset, the largest first.
std::vector<unsigned> row_sets(int parity_count) {
  const unsigned every = (1u << parity_count) - 1;
  std::vector<unsigned> sets = {every};
  for (int size = parity_count - 1; size >= 0; --size)
    for (unsigned rows = 0; rows < every; ++rows)
      if (std::popcount(rows) == size) sets.push_back(rows);
  return sets;
}

// Whether the rows of mask leave exactly one row over the stripes dead
// for the file, that one able to tell stripes apart (row 0 with nothing
// dead cannot): where try_located_bits has something to place.
bool located_may_help(const opened_volume& vol, const file_record& rec, unsigned mask) {
  const unsigned rows = mask & ((1u << vol.cfg->parity_count) - 1);
  const std::array<bool, kDataStripes> dead = vol.data.dead_for(rec.stripe_off, rec.stripe_len);
  const int d = static_cast<int>(std::count(dead.begin(), dead.end(), true));
  if (std::popcount(rows) != d + 1) return false;
  return !(d == 0 && rows == 1u);
}

bool failed_on_the_bytes(const stream_result& r) {
  return r.outcome == stream_outcome::bch_uncorrectable || r.outcome == stream_outcome::sha_mismatch;
}

}  // namespace

namespace {

// One run of the whole procedure under the rows of mask (only those
// parity stripes lend their rows, their BCH bytes and their records): the
// record's plain retrieval and slow path, the other stripes' records, then
// the hypotheses over the whole span. The stream result of the first that
// verified, else that of the record's own attempt; refused when the record
// itself cannot be checked.
stream_result attempt(opened_volume& vol, const char* name, const file_record& found, int stripe,
                      const chunk_sink& sink, const retrieve_options& options, unsigned mask, retrieved_file& out,
                      verdict& refused) {
  const volume_config& cfg = *vol.cfg;
  span_hypothesis plain;
  plain.rows = mask;
  stream_result r = retrieve_through(vol, name, found, stripe, sink,
                                     options.heal_at_once ? slow_path::at_once : slow_path::after_plain, out, refused,
                                     options.replay ? *options.replay : plain, options.keep_proof);
  if (r.outcome == stream_outcome::interrupted || options.replay) return r;
  // The record read finds first may be the one that is damaged (its BCH
  // bytes cut short, a digest edited under a valid CRC) while another
  // parity stripe holds the file's record intact: each other one is tried
  // through the slow path, and today's verdict stands where none verifies.
  if (refused.ok() && another_record_may_help(r) && options.from_stripe < 0) {
    for (int q = 0; q < cfg.parity_count; ++q) {
      if (q == stripe || !(mask >> q & 1)) continue;
      scan_own(vol, q);
      const file_record* other = find_record(vol.own[q], name);
      if (!other) continue;
      retrieved_file alt;
      verdict alt_refused;
      const stream_result a =
          retrieve_through(vol, name, *other, q, sink, slow_path::at_once, alt, alt_refused, plain, options.keep_proof);
      if (a.outcome == stream_outcome::interrupted) return a;
      if (alt_refused.ok() && a.outcome == stream_outcome::ok) {
        out = alt;
        return a;
      }
    }
  }
  // Damage no block-by-block hypothesis sees through (with a code as
  // short as t = 1, every block decodes under some wrong one): the
  // hypotheses over the whole span, each proved by the digest. Each first
  // as a plain pass (a hypothesis that is the answer needs nothing more,
  // and a plain pass costs little), then through the slow path, for damage
  // on top of it.
  if (refused.ok() && failed_on_the_bytes(r)) {
    const file_record rec = out.record;
    const int rec_stripe = out.record_stripe;
    const std::vector<span_hypothesis> hypotheses = span_hypotheses(vol, rec, mask);
    // A pass under a hypothesis that is the answer gets past every chunk,
    // the one where this attempt failed through the slow path among them:
    // that one chunk, tried first the same way (plainly for a plain pass,
    // through the slow path for one), rules the hypothesis out at the cost
    // of a chunk, not of a file (beyond the parity's reach, every one of
    // them fails there); through the slow path, the block that failed is
    // healed first, which rules most of them out at the cost of a block.
    // Where that is the first chunk and no block is known, a pass costs no
    // more than the probe would.
    const auto gets_past = [&](const span_hypothesis& h, slow_path slow) {
      if (r.outcome != stream_outcome::bch_uncorrectable) return true;
      const bool at_block = slow == slow_path::at_once && r.failed_block != heal_inputs::kNoBlock;
      if (r.failed_chunk == 0 && !at_block) return true;
      retrieved_file probe;
      verdict probe_refused;
      const stream_result p = retrieve_through(vol, name, rec, rec_stripe, {}, slow, probe, probe_refused, h, false,
                                               r.failed_chunk, at_block ? r.failed_block : heal_inputs::kNoBlock);
      return p.outcome != stream_outcome::bch_uncorrectable;
    };
    // A hypothesis, run whole where it gets past that chunk: true when its
    // outcome (in a) ends the attempt, since it verified or a signal came.
    const auto settles = [&](const span_hypothesis& h, slow_path slow, stream_result& a) {
      if (!gets_past(h, slow)) return false;
      retrieved_file alt;
      verdict alt_refused;
      a = retrieve_through(vol, name, rec, rec_stripe, sink, slow, alt, alt_refused, h, options.keep_proof);
      if (a.outcome == stream_outcome::interrupted) return true;
      if (!alt_refused.ok() || a.outcome != stream_outcome::ok) return false;
      out = alt;
      return true;
    };
    stream_result a;
    for (const slow_path slow : {slow_path::never, slow_path::at_once})
      for (const span_hypothesis& h : hypotheses)
        if (settles(h, slow, a)) return a;
    // Last, the bits one row left over places, tried first in every block:
    // where they run after the other hypotheses, a block that one of those
    // gave a doubtful decode never reaches them.
    if (located_may_help(vol, rec, mask)) {
      span_hypothesis h = plain;
      h.located_first = true;
      if (settles(h, slow_path::at_once, a)) return a;
    }
  }
  return r;
}

}  // namespace

verdict retrieve_file(opened_volume& vol, const char* name, const chunk_sink& sink, retrieved_file& out,
                      const retrieve_options& options) {
  out = retrieved_file{};
  const volume_config& cfg = *vol.cfg;
  int stripe = 0;
  const file_record* found = nullptr;
  if (options.from_stripe >= 0 && options.from_stripe < cfg.parity_count) {
    scan_own(vol, options.from_stripe);
    found = find_record(vol.own[options.from_stripe], name);
    stripe = options.from_stripe;
  }
  if (!found) found = find_file_record(vol, name, stripe);
  if (!found) return about(verdict_kind::no_such_file, name);
  // A proof kept: each chunk the sink sees is noted, and an attempt that
  // starts again starts the notes again, so that those of the attempt that
  // verified (the last to run whole) are what remains.
  std::vector<chunk_proof> seen;
  const chunk_sink noting = [&](const pass_chunk& c) {
    if (c.offset == 0) seen.clear();
    chunk_proof p;
    p.offset = c.offset;
    p.length = c.bytes.size();
    if (c.sha256) std::copy_n(c.sha256, kSha256Bytes, p.sha256.begin());
    p.facts = c.facts;
    seen.push_back(p);
    return sink ? sink(c) : 0;
  };
  const chunk_sink& use = options.keep_proof ? noting : sink;
  // Under every row set, then under each proper subset: whatever reads
  // back with fewer parity stripes reads back with more, since the same
  // procedure runs for every subset of them (a row more may only change
  // which hypotheses come first).
  verdict refused;
  stream_result r;
  const std::vector<unsigned> sets = options.replay ? std::vector<unsigned>{options.replay->rows} : row_sets(cfg.parity_count);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    // Under a subset, the record is the one a volume of only those parity
    // stripes would find: the first of them that holds the name.
    const file_record* rec = found;
    int rec_stripe = stripe;
    if (i > 0 && !(sets[i] >> stripe & 1)) {
      rec = nullptr;
      for (int q = 0; q < cfg.parity_count && !rec; ++q)
        if (sets[i] >> q & 1) {
          scan_own(vol, q);
          rec = find_record(vol.own[q], name);
          rec_stripe = q;
        }
      if (!rec) continue;
    }
    retrieved_file got;
    verdict got_refused;
    const stream_result a = attempt(vol, name, *rec, rec_stripe, use, options, sets[i], got, got_refused);
    if (a.outcome == stream_outcome::interrupted) return about(verdict_kind::interrupted, name);
    if (i == 0) {
      out = got;
      r = a;
      refused = got_refused;
      if (!refused.ok()) return refused;
    }
    if (!got_refused.ok()) continue;
    if (a.outcome == stream_outcome::ok) {
      out = got;
      r = a;
      break;
    }
    // Only bytes that fail to verify are worth another set of rows.
    if (i == 0 && !failed_on_the_bytes(a) && a.outcome != stream_outcome::cannot_rebuild &&
        a.outcome != stream_outcome::bch_unreadable)
      break;
  }
  out.corrected = r.corrected;
  out.rebuilt = r.outcome == stream_outcome::ok ? r.dead : 0;
  out.from_rows = r.outcome == stream_outcome::ok ? r.from_rows : 0;
  if (r.outcome == stream_outcome::ok) out.read_errno = r.read_errno;
  if (r.outcome == stream_outcome::ok && options.keep_proof) out.chunks = std::move(seen);
  switch (r.outcome) {
    case stream_outcome::ok: return about(verdict_kind::verified, name);
    case stream_outcome::too_many_dead: return too_many_dead(name, r.dead, cfg.parity_count);
    case stream_outcome::cannot_rebuild: return cannot_rebuild(name, r.dead);
    case stream_outcome::bch_unreadable: return about(verdict_kind::bch_unreadable, name);
    case stream_outcome::bch_uncorrectable: return about(verdict_kind::bch_uncorrectable, name);
    case stream_outcome::sha_mismatch: return about(verdict_kind::sha_mismatch, name);
    case stream_outcome::sink_failed: {
      verdict v = about(verdict_kind::sink_failed, name);
      v.err = r.sink_errno;
      return v;
    }
    case stream_outcome::interrupted: return about(verdict_kind::interrupted, name);
  }
  return about(verdict_kind::sha_mismatch, name);
}

verdict replay_proof(opened_volume& vol, const retrieved_file& proof, const chunk_sink& sink) {
  const char* name = proof.record.name.c_str();
  std::size_t next = 0;
  bool same = true;
  const chunk_sink checked = [&](const pass_chunk& c) {
    if (c.offset == 0) next = 0;
    const chunk_proof* p = next < proof.chunks.size() ? &proof.chunks[next] : nullptr;
    if (!p || p->offset != c.offset || p->length != c.bytes.size() || !c.sha256 ||
        !std::equal(p->sha256.begin(), p->sha256.end(), c.sha256)) {
      same = false;
      errno = ESTALE;
      return -1;
    }
    ++next;
    return sink ? sink(c) : 0;
  };
  retrieve_options again;
  again.heal_at_once = proof.healed;
  again.from_stripe = proof.record_stripe;
  again.replay = &proof.used;
  again.keep_proof = true;
  retrieved_file got;
  const verdict v = retrieve_file(vol, name, checked, got, again);
  if (!same || (v.ok() && (next != proof.chunks.size() || got.record_stripe != proof.record_stripe ||
                           !std::equal(std::begin(got.record.sha256), std::end(got.record.sha256),
                                       std::begin(proof.record.sha256)) ||
                           got.record.size != proof.record.size)))
    return about(verdict_kind::changed, name);
  return v;
}
