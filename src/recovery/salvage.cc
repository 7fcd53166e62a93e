#include "recovery/salvage.h"


namespace {

// The ranges of a salvage pass as its chunks arrive in order; a pass that
// starts again (a stripe found unreadable part-way) starts them again.
class range_list {
 public:
  explicit range_list(salvaged_file& out) : out_(out) {}

  void take(const pass_chunk& c) {
    if (c.offset == 0) {
      out_.unrecovered.clear();
      out_.more = false;
      out_.unrecovered_bytes = 0;
    }
    const unrecovered_reason reason = c.bch.empty() ? unrecovered_reason::no_bch
                                      : c.unsolved  ? unrecovered_reason::lost_stripes
                                                    : unrecovered_reason::undecodable;
    // Both lists are in order and never overlap: merged by offset.
    std::size_t f = 0, d = 0;
    while (f < c.failed.size() || d < c.doubtful.size()) {
      if (d == c.doubtful.size() || (f < c.failed.size() && c.failed[f].offset < c.doubtful[d].offset)) {
        add({c.failed[f].offset, c.failed[f].length, reason, c.unread});
        ++f;
      } else {
        // Where lost stripes were taken as zeros, a decode is of a guess.
        add({c.doubtful[d].offset, c.doubtful[d].length, c.unsolved ? reason : unrecovered_reason::unconfirmed,
             c.unread});
        ++d;
      }
    }
  }

 private:
  void add(const unrecovered_range& r) {
    out_.unrecovered_bytes += r.length;
    std::vector<unrecovered_range>& list = out_.unrecovered;
    if (!list.empty()) {
      unrecovered_range& last = list.back();
      if (out_.more || (last.end() == r.offset && last.reason == r.reason && last.lost == r.lost)) {
        last.length = r.end() - last.offset;
        return;
      }
    }
    if (list.size() < salvaged_file::kMaxListed) {
      list.push_back(r);
      return;
    }
    out_.more = true;
    list.back().length = r.end() - list.back().offset;
  }

  salvaged_file& out_;
};

}  // namespace

bool salvageable(verdict_kind k) {
  return k == verdict_kind::too_many_dead || k == verdict_kind::cannot_rebuild || k == verdict_kind::bch_unreadable ||
         k == verdict_kind::bch_uncorrectable || k == verdict_kind::sha_mismatch;
}

verdict salvage_file(opened_volume& vol, const char* name, const chunk_sink& sink, salvaged_file& out) {
  out = salvaged_file{};
  retrieved_file proof;
  const verdict v = retrieve_file(vol, name, sink, proof);
  out.size = proof.size;
  if (v.ok()) {
    out.verified = true;
    return v;
  }
  if (!salvageable(v.kind)) return v;
  return salvage_pass(vol, proof, v, sink, out);
}

verdict salvage_pass(opened_volume& vol, const retrieved_file& proof, const verdict& v, const chunk_sink& sink,
                     salvaged_file& out) {
  out = salvaged_file{};
  out.size = proof.size;
  // One pass more, through the slow path with every row and BCH copy the
  // volume lends, under the record the retrieval tried first.
  const file_record rec = proof.record;
  stream_source src;
  src.vol = &vol;
  src.rec = &rec;
  src.rec_stripe = proof.record_stripe;
  for (int l = 0; l < vol.cfg->parity_count; ++l) {
    scan_own(vol, l);
    src.rows[l] = usable_copy(vol, l, rec);
  }
  src.salvage = true;
  range_list ranges(out);
  const chunk_sink noting = [&](const pass_chunk& c) {
    ranges.take(c);
    return sink ? sink(c) : 0;
  };
  const stream_result r = stream_file(src, noting, true);
  out.salvaged = r.outcome == stream_outcome::ok || r.outcome == stream_outcome::sha_mismatch;
  switch (r.outcome) {
    case stream_outcome::ok: {
      out.verified = true;
      verdict proved = v;
      proved.kind = verdict_kind::verified;
      return proved;
    }
    case stream_outcome::sink_failed: {
      verdict failed = v;
      failed.kind = verdict_kind::sink_failed;
      failed.err = r.sink_errno;
      return failed;
    }
    case stream_outcome::interrupted: {
      verdict stopped = v;
      stopped.kind = verdict_kind::interrupted;
      return stopped;
    }
    default: return v;
  }
}
