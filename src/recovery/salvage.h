// A salvage: what a file that does not verify still holds. Every block the
// proof can recover (BCH-decoded, healed by the slow path, solved from the
// rows) is handed on as it is; each block it cannot is handed on as the
// best guess there is (the bytes as read and solved) and named, merged
// into ranges with their reason and the data stripes known lost there. A
// file that verifies gives exactly retrieval's bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "format/volume.h"
#include "pipeline/stream.h"
#include "recovery/retrieve.h"
#include "recovery/verdict.h"

// Why a range could not be recovered.
enum class unrecovered_reason {
  undecodable,   // its blocks decode under no hypothesis the rows and BCH copies allow
  lost_stripes,  // more data stripes lost for the file than rows to solve them (their bits are zeros)
  no_bch,        // the file's BCH bytes cannot be read: nothing decodes or checks its blocks
  unconfirmed,   // decoded only under a hypothesis nothing but the digest could confirm: may be wrong
};

struct unrecovered_range {
  std::uint64_t offset = 0, length = 0;
  unrecovered_reason reason = unrecovered_reason::undecodable;
  std::uint8_t lost = 0;  // bit k: data stripe k was lost for the file (missing, short or unreadable)
  std::uint64_t end() const { return offset + length; }
};

struct salvaged_file {
  std::uint64_t size = 0;
  bool verified = false;  // the bytes handed on last are the proved ones
  bool salvaged = false;  // the salvage pass ran: every chunk went through the sink
  // The ranges in order, merged where they touch with the same reason and
  // lost stripes: the first kMaxListed, the last stretched to cover the
  // rest where there are more (more set); bytes counts them all exactly.
  static constexpr std::size_t kMaxListed = 100000;
  std::vector<unrecovered_range> unrecovered;
  bool more = false;
  std::uint64_t unrecovered_bytes = 0;
};

// Salvages name through sink, which takes positioned chunks (it may see a
// chunk more than once: the proof's attempts come first, the salvage pass
// last, and the last write of each offset is what counts). The verdict is
// retrieval's: verified where the file verifies (out.verified, its bytes
// retrieval's); where it fails on the bytes (too many dead stripes, BCH
// unreadable or uncorrectable, a digest that does not match), that verdict,
// with every chunk salvaged through sink and out saying what could not be
// recovered (or verified after all, where the best guesses match the
// digest). Any other verdict (no such file, a record refused, a sink that
// failed, a signal) is returned as it is, with no salvage.
verdict salvage_file(opened_volume& vol, const char* name, const chunk_sink& sink, salvaged_file& out);

// Whether a retrieval that ended so failed on the bytes: what a salvage
// pass can still say something of.
bool salvageable(verdict_kind kind);

// The salvage pass alone, after a retrieval that failed on the bytes
// (failed, salvageable) and left proof: under the record it tried first.
// The verdict as salvage_file's; sink may be empty (only out is filled).
verdict salvage_pass(opened_volume& vol, const retrieved_file& proof, const verdict& failed, const chunk_sink& sink,
                     salvaged_file& out);
