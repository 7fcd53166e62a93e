#include "pipeline/heal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <optional>

#include "bch/bch.h"
#include "bch/joint.h"
#include "format/planes.h"
#include "io/workers.h"
#include "parity/parity_row.h"
#include "parity/reconstruct.h"
#include "parity/syndrome.h"

namespace {

// One block's view: its bytes in the chunk and the plane bytes that hold
// them (blocks of K bytes need not start on an 8-byte group, so a plane
// byte at either end may be shared with the next block).
struct block_range {
  std::size_t offset = 0;  // of the block in the chunk's bytes
  std::size_t length = 0;
  std::size_t plane_from = 0, plane_to = 0;  // plane bytes [from, to)
};

class block_healer {
 public:
  block_healer(const heal_inputs& in, std::span<std::uint8_t> data) : in_(in), data_(data) {
    for (int r = 0; r < 3; ++r)
      if (in.rows[r]) rows_.push_back(r);
    for (int k = 0; k < 8; ++k)
      if (in.dead[k]) dead_mask_ |= 1u << k;
  }

  // Tries the hypotheses on block b; true with the block corrected. A
  // decode that flipped few bits is taken at once. One that flipped many
  // may be a wrong hypothesis that happens to lie within t of another
  // codeword (the code cannot tell), so the search goes on and keeps the
  // decode that flipped the fewest. A decode of the block as read that
  // flipped many bits comes in as `as_read` (else empty): the first
  // candidate to beat.
  bool heal(const block_range& b, std::size_t ecc_at, std::span<const std::uint8_t> as_read, int as_read_flips,
            heal_outcome& out) {
    block_ = b;
    ecc_at_ = ecc_at;
    best_corrected_ = -1;
    prepare();
    if (!as_read.empty()) {
      best_bytes_.assign(as_read.begin(), as_read.end());
      best_corrected_ = as_read_flips;
      best_replaced_ = dead_mask_;
      best_hypothesis_ = kHealedAsRead;
    }
    sure_ = true;
    // Where a stripe is garbage over a stretch, block after block heals
    // the same way: the stripe the last block took from the rows is tried
    // first (a healer lives for one chunk, so what is carried never
    // depends on how chunks are shared among workers).
    if (carried_ != 0 && try_carried()) return commit(out);
    carried_ = 0;
    if (search()) {
      const unsigned from_rows = replaced_ & ~dead_mask_;
      if (corrected_ == 0 && std::popcount(from_rows) == 1) carried_ = from_rows;
      return commit(out);
    }
    if (best_corrected_ < 0) return false;
    sure_ = false;
    block_bytes_ = best_bytes_;
    corrected_ = best_corrected_;
    replaced_ = best_replaced_;
    hypothesis_ = best_hypothesis_;
    return commit(out);
  }

  // Whether the last block healed was taken at once (confirmed, or a decode
  // of few flips the code makes worth it), not the best of candidates
  // nothing confirms.
  bool sure() const { return sure_; }

  // The one thing a healer carries from block to block: the stripe the
  // last block took from the rows (0: none), tried first in the next.
  unsigned carried() const { return carried_; }
  void carry(unsigned stripe) { carried_ = stripe; }

 private:
  bool search() {
    const int dead = std::popcount(dead_mask_);
    const int spare = static_cast<int>(rows_.size()) - dead;
    // Where the rows disagree with the planes, the bytes the syndromes put
    // right come first (they change nothing where the rows agree, and a
    // garbage range fails every decode of the planes as they are).
    if (spare >= 2 && try_syndromes()) return true;
    if (in_.located_first && spare == 1 && try_located_bits()) return true;
    // The planes as they are, with another copy's ECC bytes.
    join(block_planes());
    trying_ = 0;
    if (decodes_under(dead_mask_, 1)) return true;
    // The bytes row 0 names, solved with the code's syndrome at once: it
    // places what the candidate bits below place and far more, in one
    // elimination instead of thousands of decodes.
    joint_failed_ = false;
    if (dead == 0 && in_.rows[0]) {
      if (try_joint()) return true;
      joint_failed_ = !named_.empty();
    }
    if (spare == 1 && dead == 0 && rows_[0] == 0 && try_candidate_bits()) return true;
    // Erasures, and two stripes mounted the wrong way round, in two
    // rounds: first what a row left over confirms (at most t positions
    // disagreeing, as the bit errors BCH can still correct would leave),
    // which is nearly always where the answer is; then the rest, for a row
    // that is itself wrong. A solve that uses every row has none left to
    // confirm it: with a code that corrects few bits (t = 1: every block
    // decodes under some wrong solve) only the digest can. An exchange
    // leaves every row spare, so the rows confirm it whatever their number
    // (row 0 alone weighs every stripe alike and cannot: then only BCH and
    // the digest do).
    for (const bool confirmed : {true, false}) {
      for (int extra = 0; extra <= spare; ++extra) {
        for (unsigned set = 0; set < 256; ++set) {
          if ((set & dead_mask_) != 0 || std::popcount(set) != extra) continue;
          if (try_erased(set | dead_mask_, extra == 0, confirmed)) return true;
        }
      }
      if (try_exchanges(confirmed)) return true;
    }
    // Last, so that what any hypothesis above heals is healed as it always
    // was: single flipped bits the one row left over places.
    if (spare == 1 && !in_.located_first && best_corrected_ < 0 && try_located_bits()) return true;
    return false;
  }

  // One row beyond the dead stripes locates no wrong byte, but a wrong
  // bit is another matter: a flip of bit b of one symbol (a data stripe
  // as read, or a row; through the solve it reaches the solved stripes
  // too) leaves a value of its own on the row left over, which only a few
  // other flips share. So each position that row disagrees at names a few
  // candidates, one of which (where one bit flipped there) is true, and
  // the block's BCH syndrome picks the one choice that fits
  // (bch_joint_decode_groups). Row 0 alone with nothing dead weighs every
  // stripe alike and names bytes instead: the joint decode's case.
  bool try_located_bits() {
    if (dead_mask_ == 0 && rows_[0] == 0) return false;
    int dead_list[8];
    const int d = list_of(dead_mask_, dead_list);
    const std::span<const int> dead(dead_list, static_cast<std::size_t>(d));
    if (!signatures_ready_) {
      signatures_ready_ = true;
      signatures_ok_ = build_signatures(dead);
    }
    if (!signatures_ok_) return false;
    const std::size_t spare_row = static_cast<std::size_t>(rows_.back());  // the solve takes the lowest rows
    const std::size_t n = block_.plane_to - block_.plane_from;
    std::array<const std::uint8_t*, 3> rows{};
    for (int r : rows_) rows[r] = in_.rows[r] + block_.plane_from;
    std::vector<std::uint8_t>& syndrome = syndrome_work_;
    syndrome.resize(n);
    std::array<std::uint8_t*, 3> out{};
    out[spare_row] = syndrome.data();
    std::size_t inconsistent = 0;
    if (stripe_syndromes(rows, block_planes(), n, out, inconsistent) != 0 || inconsistent == 0) return false;
    groups_.clear();
    candidates_.clear();
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // each group's candidates
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint8_t s = syndrome[j];
      if (s == 0) continue;
      const std::vector<std::array<std::uint8_t, 8>>& c = signature_[s];
      if (c.empty()) return false;  // no single flipped bit leaves it
      const std::int64_t first = static_cast<std::int64_t>((block_.plane_from + j) * 8) -
                                 static_cast<std::int64_t>(block_.offset);
      spans.emplace_back(candidates_.size(), c.size());
      for (const auto& mask : c) candidates_.push_back({first, mask});
    }
    for (const auto& [at, count] : spans) groups_.push_back({std::span(candidates_).subspan(at, count)});
    if (!bch_joint_groups_worth(*in_.code, groups_, kJointSpareBits)) return false;
    join(block_planes());
    const std::size_t skip = block_.offset - block_.plane_from * 8;
    for (std::size_t s = 0; s < in_.bch.size(); ++s) {
      std::copy_n(joined_.begin() + static_cast<std::ptrdiff_t>(skip), block_.length, block_bytes_.begin());
      int flips = 0;
      if (bch_joint_decode_groups(block_bytes_.data(), block_.length, in_.bch[s].data() + ecc_at_, *in_.code, groups_,
                                  kJointSpareBits, &flips) != 0)
        continue;
      // The flips of the stripes as read count as corrected bits (the
      // joint decode's way); the solved stripes' share is what solving
      // them again gives.
      corrected_ = 0;
      for (std::size_t i = 0; i < block_.length; ++i)
        corrected_ += std::popcount(static_cast<unsigned>((block_bytes_[i] ^ joined_[skip + i]) & ~dead_mask_));
      replaced_ = dead_mask_;
      hypothesis_ = kHealedSyndromes | kHealedJoint | (s > 0 ? kHealedOtherBch : 0u);
      return true;
    }
    return false;
  }

  // What a flip of each bit of each symbol leaves on the row left over,
  // found by flipping it in a position of zeros (a codeword) and solving:
  // for each value, the bits of the position's eight data bytes each such
  // flip changes (the solved stripes' share included).
  bool build_signatures(std::span<const int> dead) {
    for (auto& c : signature_) c.clear();
    const std::size_t spare_row = static_cast<std::size_t>(rows_.back());
    for (int symbol = 0; symbol < 11; ++symbol) {
      if (symbol < 8 ? (dead_mask_ >> symbol & 1) != 0
                     : std::find(rows_.begin(), rows_.end(), symbol - 8) == rows_.end())
        continue;
      for (int bit = 0; bit < 8; ++bit) {
        std::array<std::uint8_t, 8> data{};
        std::array<std::uint8_t, 3> row{};
        const std::uint8_t value = static_cast<std::uint8_t>(1u << bit);
        if (symbol < 8) data[static_cast<std::size_t>(symbol)] = value;
        else row[static_cast<std::size_t>(symbol - 8)] = value;
        std::array<std::uint8_t*, 8> planes;
        for (int k = 0; k < 8; ++k) planes[k] = &data[static_cast<std::size_t>(k)];
        std::array<const std::uint8_t*, 3> rows{};
        for (int r : rows_) rows[r] = &row[static_cast<std::size_t>(r)];
        if (!dead.empty() && reconstruct_stripes(dead, rows, planes, 1) != 0) return false;
        std::array<const std::uint8_t*, 8> view;
        for (int k = 0; k < 8; ++k) view[k] = planes[k];
        std::uint8_t left = 0;
        std::array<std::uint8_t*, 3> out{};
        out[spare_row] = &left;
        std::size_t inconsistent = 0;
        if (stripe_syndromes(rows, view, 1, out, inconsistent) != 0) return false;
        if (left == 0) continue;
        // Plane k's change at bit b is bit k of data byte b.
        std::array<std::uint8_t, 8> mask{};
        for (int k = 0; k < 8; ++k)
          for (int b = 0; b < 8; ++b)
            if (data[static_cast<std::size_t>(k)] >> b & 1) mask[static_cast<std::size_t>(b)] |= static_cast<std::uint8_t>(1u << k);
        signature_[left].push_back(mask);
      }
    }
    return true;
  }

  // Each pair of stripes exchanged over the block; with confirmed, only
  // those the rows (beside row 0, which cannot tell) agree with.
  bool try_exchanges(bool confirmed) {
    for (int a = 0; a < 8; ++a)
      for (int b = a + 1; b < 8; ++b) {
        if ((dead_mask_ >> a & 1) || (dead_mask_ >> b & 1)) continue;
        std::array<const std::uint8_t*, 8> view = block_planes();
        std::swap(view[a], view[b]);
        if (exchange_confirmed(view) != confirmed) continue;
        join(view);
        trying_ = kHealedExchanged;
        if (decodes_under(dead_mask_ | 1u << a | 1u << b, 0, confirmed)) return true;
      }
    return false;
  }

  // Whether a row other than row 0 agrees with the exchanged planes at all
  // but at most t positions (no dead stripe: the planes are all read).
  bool exchange_confirmed(const std::array<const std::uint8_t*, 8>& planes) {
    if (dead_mask_ != 0) return false;
    const std::size_t n = block_.plane_to - block_.plane_from;
    check_row_.resize(n);
    bool any = false;
    for (int r : rows_) {
      if (r == 0) continue;
      compute_parity_row(r, planes, n, check_row_.data());
      const std::uint8_t* stored = in_.rows[r] + block_.plane_from;
      int disagree = 0;
      for (std::size_t j = 0; j < n; ++j)
        if (check_row_[j] != stored[j] && ++disagree > in_.code->t) return false;
      any = true;
    }
    return any;
  }

  void prepare() {
    const std::size_t n = block_.plane_to - block_.plane_from;
    for (auto& p : work_) p.resize(n);
    joined_.resize(n * 8);
    block_bytes_.resize(block_.length);
  }

  // The block's bytes out of planes that start at the block's first plane
  // byte.
  void join(const std::array<const std::uint8_t*, 8>& planes) {
    const std::size_t from = block_.plane_from * 8;
    const std::size_t size = std::min(joined_.size(), data_.size() - from);
    from_bit_planes(planes, size, joined_.data());
  }

  // The joined block decoded with each source of ECC bytes from `first` on,
  // offered under `replaced` (confirmed: a row agrees with the hypothesis):
  // true once one is sure enough to stop.
  bool decodes_under(unsigned replaced, std::size_t first = 0, bool confirmed = false) {
    for (std::size_t s = first; s < in_.bch.size(); ++s)
      if (decode(s) && offer(replaced, confirmed)) return true;
    return false;
  }

  // The block's bytes that hold an odd number of wrong bits as row 0 tells
  // (bit b of its syndrome at plane byte j is byte 8j + b), solved for
  // with the BCH syndrome under the model of one flip in each: a decode
  // far past t where the errors are many but scattered. Taken only as
  // the one pattern of the model that fits with kJointSpareBits of the
  // syndrome to spare (recovery.md). Row 0 must be read and spare: no
  // dead stripe it solved.
  bool try_joint() {
    if (dead_mask_ != 0 || !in_.rows[0]) return false;
    // The block as read, from its planes (a decode of many flips may have
    // changed the chunk's own bytes already).
    join(block_planes());
    const std::size_t skip = block_.offset - block_.plane_from * 8;
    const std::uint8_t* as_read = joined_.data() + skip;
    named_.clear();
    for (std::size_t i = 0; i < block_.length; ++i) {
      const std::size_t at = block_.offset + i;  // in the chunk: row 0's bit of it
      const bool odd = __builtin_parity(as_read[i]) != 0;
      const bool row = (in_.rows[0][at / 8] >> (at % 8)) & 1;
      if (odd != row) named_.push_back(static_cast<std::uint32_t>(i));
    }
    if (named_.empty() || !bch_joint_worth(*in_.code, block_.length, named_.size(), false, kJointSpareBits)) return false;
    for (std::size_t s = 0; s < in_.bch.size(); ++s) {
      std::copy_n(as_read, block_.length, block_bytes_.begin());
      int n = 0;
      if (bch_joint_decode(block_bytes_.data(), block_.length, in_.bch[s].data() + ecc_at_, *in_.code, named_,
                           kJointSpareBits, &n) != 0)
        continue;
      corrected_ = n;
      replaced_ = 0;
      hypothesis_ = kHealedJoint | (s > 0 ? kHealedOtherBch : 0u);
      // Every wrong bit in one data stripe: what solving that stripe from
      // row 0 gives, and how the search has always told it (the stripe
      // taken from the rows, the code's flips only those of its ECC bits).
      unsigned planes = 0;
      int data_bits = 0;
      for (std::size_t i = 0; i < block_.length; ++i) {
        const unsigned x = as_read[i] ^ block_bytes_[i];
        if (x == 0) continue;
        planes |= x;
        data_bits += std::popcount(x);
      }
      if (std::popcount(planes) == 1) {
        corrected_ = n - data_bits;
        replaced_ = planes;
        hypothesis_ = kHealedErased | (s > 0 ? kHealedOtherBch : 0u);
      }
      return true;
    }
    return false;
  }
  static constexpr int kJointSpareBits = 40;

  // The planes of the block as read (the dead stripes solved).
  std::array<const std::uint8_t*, 8> block_planes() const {
    std::array<const std::uint8_t*, 8> at;
    for (int k = 0; k < 8; ++k) at[k] = in_.planes[k] + block_.plane_from;
    return at;
  }

  // The stripes of mask, in order, into list; their count.
  static int list_of(unsigned mask, int list[8]) {
    int n = 0;
    for (int k = 0; k < 8; ++k)
      if (mask & (1u << k)) list[n++] = k;
    return n;
  }

  bool decode(std::size_t source) {
    const std::size_t skip = block_.offset - block_.plane_from * 8;
    std::copy_n(joined_.begin() + static_cast<std::ptrdiff_t>(skip), block_.length, block_bytes_.begin());
    int n = 0;
    if (bch_correct_block(block_bytes_.data(), block_.length, in_.bch[source].data() + ecc_at_, *in_.code, &n) != 0)
      return false;
    corrected_ = n;
    source_ = source;
    return true;
  }

  // A decode under a hypothesis: true when it is sure enough to stop: it
  // flipped few bits, and something beyond BCH confirms it (a row agrees)
  // or the code is long enough for few flips to mean something on their
  // own (worth_at_once).
  bool offer(unsigned replaced, bool confirmed = false) {
    replaced_ = replaced;
    hypothesis_ = trying_ | (source_ > 0 ? kHealedOtherBch : 0u);
    if (corrected_ <= in_.code->t / 2 && (confirmed || worth_at_once(corrected_))) return true;
    if (best_corrected_ < 0 || corrected_ < best_corrected_) {
      best_bytes_ = block_bytes_;
      best_corrected_ = corrected_;
      best_replaced_ = replaced;
      best_hypothesis_ = hypothesis_;
    }
    return false;
  }

  // How much a decode alone proves follows from the code: a wrong
  // hypothesis is a random word, which lies within c flips of some
  // codeword with a chance of about V(n, c) / 2^(m t) (V the number of
  // words within c bits of one, n the block's bits with its ECC bits). A
  // decode is taken at once only where that chance is below 2^-40; with a
  // short code (t = 1 is perfect: every word decodes) it is only a
  // candidate, and the digest decides.
  bool worth_at_once(int flips) const {
    const double n = 8.0 * static_cast<double>(block_.length) + in_.code->ecc_bits;
    // V(n, flips) = sum of C(n, i), each term from the last (C(n, i) =
    // C(n, i - 1) (n - i + 1) / i), all in the log domain so nothing
    // overflows. (lgamma would be shorter, but it sets a global sign, and
    // workers heal blocks at once.)
    double log_term = 0, log_words = 0;  // C(n, 0) = V(n, 0) = 1
    for (int i = 1; i <= flips; ++i) {
      log_term += std::log(n - i + 1) - std::log(i);
      const double hi = std::max(log_words, log_term), lo = std::min(log_words, log_term);
      log_words = hi + std::log1p(std::exp(lo - hi));
    }
    const double log2_words = log_words / std::log(2.0);
    return static_cast<double>(in_.code->ecc_bits) - log2_words >= kAtOnceBits;
  }
  static constexpr double kAtOnceBits = 40;

  // The carried stripe solved from the lowest rows it needs, the rows left
  // over agreeing, and a decode that flips nothing: only then is it what
  // the search would have found (the syndromes, or the same erasure), so
  // that trying it first changes no outcome.
  bool try_carried() {
    const unsigned erased = carried_ | dead_mask_;
    const int need = std::popcount(erased);
    if (need >= static_cast<int>(rows_.size())) return false;
    const unsigned choice = (1u << need) - 1;  // the lowest rows
    std::array<const std::uint8_t*, 8> view;
    if (!solve_erased(erased, choice, view)) return false;
    if (!confirmed_by_spare_rows(view, choice, block_.plane_to - block_.plane_from)) return false;
    join(view);
    if (!decode(0) || corrected_ != 0) return false;
    replaced_ = erased;
    hypothesis_ = kHealedErased;
    return true;
  }

  bool commit(heal_outcome& out) {
    std::copy(block_bytes_.begin(), block_bytes_.end(), data_.begin() + static_cast<std::ptrdiff_t>(block_.offset));
    out.corrected += corrected_;
    out.replaced |= replaced_;
    out.hypotheses |= hypothesis_;
    return true;
  }

  // Two rows or more beyond the dead stripes locate one wrong byte at each
  // position, on a data stripe or in a row.
  bool try_syndromes() {
    const std::size_t n = block_.plane_to - block_.plane_from;
    std::array<std::uint8_t*, 8> planes;
    for (int k = 0; k < 8; ++k) {
      std::copy_n(in_.planes[k] + block_.plane_from, n, work_[k].begin());
      planes[k] = work_[k].data();
    }
    std::array<const std::uint8_t*, 3> rows{};
    for (int r : rows_) rows[r] = in_.rows[r] + block_.plane_from;
    int dead_list[8];
    const int d = list_of(dead_mask_, dead_list);
    correction_counts counts;
    if (correct_stripes(std::span<const int>(dead_list, static_cast<std::size_t>(d)), rows, planes, n, counts) != 0)
      return false;
    unsigned fixed = dead_mask_;
    for (int k = 0; k < 8; ++k)
      if (counts.data_fixed[k] > 0) fixed |= 1u << k;
    if (fixed == dead_mask_ && counts.row_wrong == std::array<std::size_t, 3>{}) return false;  // nothing new
    std::array<const std::uint8_t*, 8> view;
    for (int k = 0; k < 8; ++k) view[k] = planes[k];
    join(view);
    trying_ = kHealedSyndromes;
    return decodes_under(fixed);
  }

  // With row 0 alone, each bit of its syndrome names a file byte holding an
  // odd number of flipped bits; a block a few bits over what BCH corrects
  // decodes once one or two of them are flipped back. Bounded: a block
  // with more candidates than a few blocks' worth of errors is left to
  // the other hypotheses.
  bool try_candidate_bits() {
    static constexpr std::size_t kMaxSingles = 16;  // flagged bytes for one flip at a time
    static constexpr std::size_t kMaxPairs = 12;    // flagged bytes for two flips at a time
    static constexpr std::size_t kMaxPairsAfterJoint = 6;
    const std::size_t n = block_.plane_to - block_.plane_from;
    std::vector<std::uint8_t> row(n);
    compute_parity_row(0, block_planes(), n, row.data());
    const std::uint8_t* stored = in_.rows[0] + block_.plane_from;
    std::vector<std::size_t> bytes;  // offsets in the block
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t syndrome = row[i] ^ stored[i];
      for (int b = 0; b < 8 && syndrome; ++b) {
        if (!(syndrome & (1u << b))) continue;
        const std::size_t at = (block_.plane_from + i) * 8 + static_cast<std::size_t>(b);
        if (at < block_.offset || at >= block_.offset + block_.length) continue;
        if (bytes.size() == kMaxSingles) return false;
        bytes.push_back(at - block_.offset);
      }
    }
    if (bytes.empty()) return false;
    join(block_planes());
    const std::size_t skip = block_.offset - block_.plane_from * 8;
    std::vector<std::uint8_t> base(joined_.begin() + static_cast<std::ptrdiff_t>(skip),
                                   joined_.begin() + static_cast<std::ptrdiff_t>(skip + block_.length));
    std::vector<std::pair<std::size_t, int>> bits;
    for (std::size_t at : bytes)
      for (int k = 0; k < 8; ++k) bits.emplace_back(at, k);
    const auto attempt = [&](std::size_t a, std::size_t b, int flips) {
      block_bytes_ = base;
      block_bytes_[bits[a].first] ^= static_cast<std::uint8_t>(1u << bits[a].second);
      if (flips == 2) block_bytes_[bits[b].first] ^= static_cast<std::uint8_t>(1u << bits[b].second);
      for (std::size_t s = 0; s < in_.bch.size(); ++s) {
        std::vector<std::uint8_t> trial = block_bytes_;
        int m = 0;
        if (bch_correct_block(trial.data(), block_.length, in_.bch[s].data() + ecc_at_, *in_.code, &m) != 0) continue;
        block_bytes_ = std::move(trial);
        corrected_ = m + flips;
        source_ = s;
        return true;
      }
      return false;
    };
    trying_ = kHealedBits;
    for (std::size_t a = 0; a < bits.size(); ++a)
      if (attempt(a, a, 1) && offer(0)) return true;
    // Pairs cost a decode each (thousands): after the joint decode, which
    // places every pattern of one flip per named byte and an error beside,
    // only what lies beyond that is left for them, and only a few bytes
    // are worth it.
    if (bytes.size() > (joint_failed_ ? kMaxPairsAfterJoint : kMaxPairs)) return false;
    for (std::size_t a = 0; a < bits.size(); ++a)
      for (std::size_t b = a + 1; b < bits.size(); ++b)
        if (bits[a].first != bits[b].first && attempt(a, b, 2) && offer(0)) return true;
    return false;
  }

  // The stripes of `erased` solved over the block from each choice of as
  // many rows (the lowest first; with only the dead stripes erased, the
  // lowest choice is the pass's own, already tried).
  bool try_erased(unsigned erased, bool skip_lowest, bool confirmed) {
    const int need = std::popcount(erased);
    if (need == 0 || need > static_cast<int>(rows_.size())) return false;
    const std::size_t n = block_.plane_to - block_.plane_from;
    bool lowest = true;
    for (unsigned choice = 0; choice < (1u << rows_.size()); ++choice) {
      if (std::popcount(choice) != need) continue;
      const bool is_lowest = lowest;
      lowest = false;
      if (is_lowest && skip_lowest) continue;
      std::array<const std::uint8_t*, 8> view;
      if (!solve_erased(erased, choice, view)) continue;
      if (confirmed_by_spare_rows(view, choice, n) != confirmed) continue;
      join(view);
      trying_ = kHealedErased;
      if (decodes_under(erased, 0, confirmed)) return true;
    }
    return false;
  }

  // The block's planes with the stripes of `erased` solved from the rows of
  // choice (bit i: the i-th row there is), the others as read, into view
  // (the work planes); false when those rows cannot solve them.
  bool solve_erased(unsigned erased, unsigned choice, std::array<const std::uint8_t*, 8>& view) {
    int erased_list[8];
    const int e = list_of(erased, erased_list);
    const std::size_t n = block_.plane_to - block_.plane_from;
    std::array<const std::uint8_t*, 3> rows{};
    for (std::size_t i = 0; i < rows_.size(); ++i)
      if (choice & (1u << i)) rows[rows_[i]] = in_.rows[rows_[i]] + block_.plane_from;
    std::array<std::uint8_t*, 8> planes;
    for (int k = 0; k < 8; ++k) {
      planes[k] = work_[k].data();
      if (!(erased & (1u << k))) std::copy_n(in_.planes[k] + block_.plane_from, n, work_[k].begin());
    }
    if (reconstruct_stripes(std::span<const int>(erased_list, static_cast<std::size_t>(e)), rows, planes, n) != 0)
      return false;
    for (int k = 0; k < 8; ++k) view[k] = planes[k];
    return true;
  }

  // Whether every available row the choice left unused agrees with the
  // solved planes at all but at most t positions, and at least one is left
  // unused: a solve from every row is confirmed by nothing.
  bool confirmed_by_spare_rows(const std::array<const std::uint8_t*, 8>& planes, unsigned choice, std::size_t n) {
    if (std::popcount(choice) == static_cast<int>(rows_.size())) return false;
    check_row_.resize(n);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (choice & (1u << i)) continue;
      const int r = rows_[i];
      compute_parity_row(r, planes, n, check_row_.data());
      const std::uint8_t* stored = in_.rows[r] + block_.plane_from;
      int disagree = 0;
      for (std::size_t j = 0; j < n; ++j)
        if (check_row_[j] != stored[j] && ++disagree > in_.code->t) return false;
    }
    return true;
  }

  const heal_inputs& in_;
  std::span<std::uint8_t> data_;
  std::vector<int> rows_;
  unsigned dead_mask_ = 0;
  block_range block_;
  std::size_t ecc_at_ = 0;
  std::array<std::vector<std::uint8_t>, 8> work_;
  std::vector<std::uint8_t> joined_, block_bytes_, check_row_;
  std::vector<std::uint32_t> named_;
  int corrected_ = 0;
  unsigned replaced_ = 0;
  std::vector<std::uint8_t> best_bytes_;
  int best_corrected_ = -1;
  unsigned best_replaced_ = 0;
  // The hypothesis being tried (heal_hypothesis), the BCH source of the
  // last decode, and what the kept decodes were found under.
  unsigned trying_ = 0;
  std::size_t source_ = 0;
  unsigned hypothesis_ = 0, best_hypothesis_ = 0;
  bool sure_ = true;
  unsigned carried_ = 0;  // the stripe the last block healed took from the rows (its bit)
  bool joint_failed_ = false;  // the joint decode ran on this block and found nothing
  // try_located_bits: each signature's bit, worked out once per healer.
  bool signatures_ready_ = false, signatures_ok_ = false;
  std::array<std::vector<std::array<std::uint8_t, 8>>, 256> signature_;
  std::vector<std::uint8_t> syndrome_work_;
  std::vector<joint_candidate> candidates_;
  std::vector<joint_group> groups_;
};

}  // namespace

int heal_chunk(const heal_inputs& in, std::span<std::uint8_t> data, heal_outcome& out) {
  if (in.bch.empty()) return -1;
  const std::size_t k = static_cast<std::size_t>(bch_data_bytes(*in.code));
  const std::size_t e = static_cast<std::size_t>(bch_ecc_bytes(*in.code));
  // What only the slow path reads comes with the first block that needs
  // it, once, whichever stretch of blocks gets there first.
  std::once_flag extras;
  std::optional<heal_inputs> all;
  const auto inputs = [&]() -> const heal_inputs& {
    if (in.more)
      std::call_once(extras, [&] {
        all.emplace(in);
        (*in.more)(*all);
      });
    return all ? *all : in;
  };
  // Blocks [from, to) in order, one healer for them, which starts with
  // the stripe carry_in carried into it and leaves what it carries out in
  // carry_out. The hypotheses work from the planes, so each block is
  // decoded where it lies (a failed decode leaves it untouched). 0, or -1
  // at the first block that fails (o.failed_block; with in.failed, never:
  // the block is noted there).
  const auto heal_blocks = [&](std::size_t from, std::size_t to, heal_outcome& o, unsigned carry_in,
                               unsigned& carry_out) {
    std::optional<block_healer> healer;
    carry_out = carry_in;
    for (std::size_t b = from; b < to; ++b) {
      const std::size_t off = b * k;
      const std::size_t len = std::min(k, data.size() - off);
      const std::span<std::uint8_t> block = data.subspan(off, len);
      int n = 0;
      const bool decoded = bch_correct_block(block.data(), len, in.bch[0].data() + b * e, *in.code, &n) == 0;
      // Few flips: the block as read, as the plain retrieval takes it.
      if (decoded && n <= in.code->t / 2) {
        o.corrected += n;
        continue;
      }
      const block_range range{off, len, off / 8, std::min(in.plane_length, (off + len + 7) / 8)};
      if (!healer) {
        healer.emplace(inputs(), data);
        healer->carry(carry_in);
      }
      const bool healed = healer->heal(range, b * e, decoded ? block : std::span<std::uint8_t>(), n, o);
      carry_out = healer->carried();
      if (healed) {
        if (in.doubtful && !healer->sure()) note_range(*in.doubtful, off, len);
        continue;
      }
      o.failed_block = b;
      if (!in.failed) return -1;
      note_range(*in.failed, off, len);
    }
    return 0;
  };
  const std::size_t blocks = (data.size() + k - 1) / k;
  unsigned carried = 0;
  // A block healed here decodes as it now lies when its turn comes (the
  // hypotheses read the planes, which healing leaves as they are).
  if (in.first_block < blocks && heal_blocks(in.first_block, in.first_block + 1, out, 0, carried) < 0) return -1;
  // Where the pass has cores to spare (a file of few chunks), stretches of
  // the chunk's blocks are healed at once; the lists of a salvage keep
  // their order, so it goes block by block.
  const std::size_t stretches =
      in.failed || in.doubtful ? 1 : std::min<std::size_t>(in.stretches, blocks / kMinBlocksPerStretch);
  if (stretches <= 1) return heal_blocks(0, blocks, out, 0, carried);
  // Each stretch starts carrying nothing. Where the one before it ends
  // carrying a stripe, the blocks in order would have started it so: that
  // stretch is healed again from its bytes as read, carrying it, so that
  // what comes out (the counts in the result line too) is what one healer
  // for the whole chunk gives, whatever the number of stretches.
  const std::vector<std::uint8_t> as_read(data.begin(), data.end());
  const auto from = [&](std::size_t s) { return blocks * s / stretches; };
  std::vector<heal_outcome> outs(stretches);
  std::vector<int> status(stretches, 0);
  std::vector<unsigned> carry_out(stretches, 0);
  parallel_for(stretches, [&](std::uint64_t s) {
    status[s] = heal_blocks(from(s), from(s + 1), outs[s], 0, carry_out[s]);
  });
  for (std::size_t s = 0; s < stretches; ++s) {
    if (s > 0 && carry_out[s - 1] != 0) {
      const std::size_t lo = from(s) * k, hi = std::min(data.size(), from(s + 1) * k);
      std::copy(as_read.begin() + static_cast<std::ptrdiff_t>(lo), as_read.begin() + static_cast<std::ptrdiff_t>(hi),
                data.begin() + static_cast<std::ptrdiff_t>(lo));
      outs[s] = heal_outcome{};
      status[s] = heal_blocks(from(s), from(s + 1), outs[s], carry_out[s - 1], carry_out[s]);
    }
    if (status[s] != 0) {
      out.failed_block = outs[s].failed_block;  // the first stretch that failed holds the first block that did
      return -1;
    }
    out.corrected += outs[s].corrected;
    out.replaced |= outs[s].replaced;
    out.hypotheses |= outs[s].hypotheses;
  }
  return 0;
}
