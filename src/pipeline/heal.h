// The slow path of retrieval: a chunk whose blocks do not all decode as
// read is tried again under hypotheses of where the damage lies, each one
// judged by the BCH code block by block (and the file, in the end, by its
// digest). Runs only over chunks that fail, so a healthy file never pays
// for it.
//
// For each block that does not decode as it lies, in order of the fewest
// changes: the block with another copy's BCH bytes; then with sets of data
// stripes taken as erased over the block and solved from the parity rows
// (one stripe, then two, as many as the rows beyond the dead stripes
// allow), each with every choice of rows. A wholly garbage stripe, a range
// of zeros, two stripes exchanged (with two rows) and a wrong parity-row
// byte (another row choice) all fall to one of them. Before the erasures:
// with two rows or more beyond the dead stripes, the syndromes locate one
// wrong byte per position; with row 0 alone, its syndrome names the bytes
// holding an odd number of flips, tried one or two bits at a time. After
// them, with fewer than two rows beyond the dead stripes, each pair of
// stripes exchanged (row 0 weighs all stripes alike and cannot see that).
//
// A decode that flipped at most t/2 bits is taken at once. One that flipped
// more may be a wrong hypothesis lying within t of another codeword (about
// one random word in 40,000 does, for t = 8), so the search goes on and the
// decode that flipped the fewest is kept; a block that no hypothesis makes
// decode ends the chunk. The trials per block are bounded (at most 164
// solves with three rows, and a bounded number of candidate bits), so
// hostile bytes cost time in proportion to their size.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "bch/code_table.h"

// A range of a file's (or a chunk's) bytes.
struct byte_range {
  std::uint64_t offset = 0, length = 0;
  std::uint64_t end() const { return offset + length; }
};

// Notes n bytes at `at` in a list of ranges kept in order, merged with the
// last where they touch.
inline void note_range(std::vector<byte_range>& ranges, std::uint64_t at, std::uint64_t n) {
  if (!ranges.empty() && ranges.back().end() >= at) {
    ranges.back().length = std::max(ranges.back().end(), at + n) - ranges.back().offset;
    return;
  }
  ranges.push_back({at, n});
}

struct heal_inputs {
  const bch_code* code = nullptr;
  // The chunk's share of each plane: as read, the dead stripes solved.
  std::array<const std::uint8_t*, 8> planes{};
  std::size_t plane_length = 0;
  // Stripes never read (missing or too short for the span): always solved.
  std::array<bool, 8> dead{};
  // Every parity row available for the chunk (nullptr: none).
  std::array<const std::uint8_t*, 3> rows{};
  // The chunk's BCH bytes from each source: the record's own first.
  std::vector<std::span<const std::uint8_t>> bch;
  // For a salvage: where set, a block that no hypothesis makes decode is
  // left as it lies (as read and solved), its range in the chunk noted
  // here, and the chunk goes on.
  std::vector<byte_range>* failed = nullptr;
  // And where set, a block healed only by the best of candidates nothing
  // confirms (which the digest alone could prove) is noted here.
  std::vector<byte_range>* doubtful = nullptr;
  // Where set, called once, on a copy of these inputs, before the first
  // block that needs the slow path: it adds the rows and BCH sources that
  // only the slow path reads, so a chunk whose blocks all decode as read
  // never reads them.
  const std::function<void(heal_inputs&)>* more = nullptr;
  // Where set (a probe of whether a hypothesis gets past a chunk), this
  // block is healed first: if it does not decode, neither does the chunk,
  // and the blocks before it are spared.
  static constexpr std::size_t kNoBlock = SIZE_MAX;
  std::size_t first_block = kNoBlock;
  // The bits one row left over places (beside dead stripes, or a row other
  // than row 0 alone), tried before the other hypotheses of each block
  // instead of after them all: a second try for a file, since it may heal
  // a block another way than the first did.
  bool located_first = false;
  // Up to this many stretches of the chunk's blocks are healed at once
  // (on other workers): for a pass with more cores than chunks. The
  // outcome is the same for any number.
  unsigned stretches = 1;
};

// The hypotheses a chunk's blocks were healed under, as bits of
// heal_outcome::hypotheses: what a report can say put the bytes right.
enum heal_hypothesis : unsigned {
  kHealedAsRead = 1u << 0,     // the block as read, a decode of many flips the best there was
  kHealedOtherBch = 1u << 1,   // another copy's BCH bytes
  kHealedSyndromes = 1u << 2,  // wrong bytes the rows' syndromes located
  kHealedBits = 1u << 3,       // bits row 0's syndrome named, flipped back
  kHealedErased = 1u << 4,     // stripes solved from the rows over the block
  kHealedExchanged = 1u << 5,  // two stripes exchanged over the block
  kHealedJoint = 1u << 6,      // the bits row 0 names solved with the BCH syndrome (bch/joint.h)
};

struct heal_outcome {
  long long corrected = 0;  // bits the accepted decodes flipped
  unsigned replaced = 0;    // bit k: some bytes of stripe k came from the rows
  unsigned hypotheses = 0;  // heal_hypothesis bits: those the blocks were healed under
  std::size_t failed_block = 0;  // heal_chunk returned -1: the block in the chunk that did not decode
};

// Corrects data (the chunk's bytes, joined from in.planes) block by block
// as above. 0, or -1 when a block cannot be made to decode (data then
// partly corrected; with in.failed, never: the block is noted there).
int heal_chunk(const heal_inputs& in, std::span<std::uint8_t> data, heal_outcome& out);

// A stretch healed on its own has at least this many blocks.
inline constexpr std::size_t kMinBlocksPerStretch = 16;
