// write <file> [name]: stores one local file in the volume.
//
// Every check runs before the first change to any file. The changes are the
// eight plane appends (data stripes 0..7 in order) and one parity record per
// parity stripe; if any of them fails, the write is undone in reverse order
// so the volume is left byte for byte as it was, and a failed write never
// leaves the data stripes out of step with each other.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bch/bch.h"
#include "cli/config.h"
#include "cli/files.h"
#include "cli/report.h"
#include "commands/commands.h"
#include "commands/file_codec.h"
#include "commands/parallel.h"
#include "digest/sha256.h"
#include "format/planes.h"
#include "format/record.h"
#include "parity/parity_row.h"

namespace {

// What the file's encoded form needs besides the planes.
struct encoded_file {
  std::uint8_t sha256[kSha256Bytes] = {};
  std::vector<std::uint8_t> bch;  // every block's ECC bytes, in block order
  plane_set planes;
  std::vector<std::uint8_t> rows[kMaxParityStripes];
};

void encode_file(const volume_config& cfg, const std::vector<std::uint8_t>& data, encoded_file& enc) {
  const std::size_t stripe_len = static_cast<std::size_t>(stripe_len_for(data.size()));
  for (auto& plane : enc.planes) plane.resize(stripe_len);
  // The digest runs beside the BCH code and the planes: all three only read
  // the file.
  run_concurrently(
      [&] { sha256_digest(data.data(), data.size(), enc.sha256); },
      [&] {
        enc.bch = file_bch_bytes(data, *cfg.code);
        to_bit_planes(data.data(), data.size(), plane_pointers(enc.planes));
        for (int p = 0; p < cfg.parity_count; ++p) {
          enc.rows[p].resize(stripe_len);
          compute_parity_row(p, plane_pointers(std::as_const(enc.planes)), stripe_len, enc.rows[p].data());
        }
      });
}

// Sizes before this write, for the undo.
struct undo_state {
  std::int64_t data_size = 0;                     // common size of the data stripes
  std::int64_t parity_size[kMaxParityStripes]{};  // -1: the file did not exist
  int data_touched = 0;                           // data stripes 0..n-1 opened for append
  int parity_touched = 0;                         // parity stripes 0..n-1 appended to
};

void cut_back(const std::string& path, std::int64_t size) {
  if (file_size(path) == size) return;  // nothing of this write reached it
  if (truncate_file(path, size) != 0)
    std::fprintf(stderr, "%s: cannot cut %s back to %lld bytes: %s\n", program_name(), path.c_str(),
                 static_cast<long long>(size), std::strerror(errno));
}

// Parity stripes from the last one appended back to the first, then data
// stripes from the last one down to stripe 0: an undo that is itself cut
// short leaves at worst what one interrupted data append leaves.
void undo_write(const volume_config& cfg, const undo_state& u) {
  for (int p = u.parity_touched - 1; p >= 0; --p) {
    const std::string& path = cfg.parities[p].path;
    if (u.parity_size[p] >= 0) {
      cut_back(path, u.parity_size[p]);
      continue;
    }
    // The append created the file; through a dangling symbolic link that is
    // the link's target, which goes, while the link stays as it was.
    std::error_code ec;
    const std::filesystem::path created = std::filesystem::canonical(path, ec);
    if (ec) continue;  // nothing was created
    if (std::remove(created.c_str()) != 0 && errno != ENOENT) cut_back(path, 0);
  }
  for (int k = u.data_touched - 1; k >= 0; --k) cut_back(cfg.stripes[k].path, u.data_size);
}

// Appends plane k to data stripe k; prints the failure.
bool append_plane(const stripe_entry& s, const std::vector<std::uint8_t>& plane) {
  unique_file f = open_file(s.path, "ab");
  if (!f) {
    std::fprintf(stderr, "%s: cannot append to %s: %s\n", program_name(), s.path.c_str(), std::strerror(errno));
    return false;
  }
  if (write_pieces(f.get(), plane) != 0) {
    const int err = errno;
    f.reset();
    std::fprintf(stderr, "%s: cannot write %s: %s\n", program_name(), s.path.c_str(), std::strerror(err));
    return false;
  }
  if (close_file(f) != 0) {
    std::fprintf(stderr, "%s: cannot close %s: %s\n", program_name(), s.path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// Picks the stored name; prints the refusal and returns false for a bad one.
bool choose_name(command_args args, std::string& name) {
  if (args.size() >= 2) {
    name = args[1];
  } else {
    const std::string path = args[0];
    const std::size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name.size() > kMaxNameLen) {
      std::fprintf(stderr, "%s: bad file name '%s'\n", program_name(), name.c_str());
      return false;
    }
  }
  if (name.empty() || name.size() > kMaxNameLen || name.find_first_of("/:") != std::string::npos) {
    std::fprintf(stderr, "%s: bad file name '%s' (1..%d chars, no '/' or ':')\n", program_name(), name.c_str(),
                 static_cast<int>(kMaxNameLen));
    return false;
  }
  return true;
}

}  // namespace

int cmd_write(const volume_config& cfg, command_args args) {
  if (args.empty()) {
    std::fprintf(stderr, "%s: write needs a file\n", program_name());
    return 1;
  }
  std::string name;
  if (!choose_name(args, name)) return 1;

  for (const stripe_entry& s : cfg.stripes)
    if (!s.writable) {
      std::fprintf(stderr, "%s: stripe %s is read-only; cannot write\n", program_name(), s.label.c_str());
      return 2;
    }
  for (int p = 0; p < cfg.parity_count; ++p)
    if (!cfg.parities[p].writable) {
      std::fprintf(stderr, "%s: parity %s is read-only; cannot write\n", program_name(),
                   cfg.parities[p].label.c_str());
      return 2;
    }

  volume_index index;
  int index_pos = -1;
  const bool have_index = choose_index(cfg, index, index_pos) == 0;
  if (have_index && find_record(index, name.c_str())) {
    std::fprintf(stderr, "%s: file '%s' already exists in the volume (no overwrite in v1)\n", program_name(),
                 name.c_str());
    return 2;
  }

  const std::vector<std::uint8_t> data = read_entire_file(args[0]);
  const std::uint64_t stripe_len = stripe_len_for(data.size());

  std::int64_t common = 0;
  for (int k = 0; k < kDataStripes; ++k) {
    const stripe_entry& s = cfg.stripes[k];
    const std::int64_t size = file_size(s.path);
    if (size < 0) {
      std::fprintf(stderr, "%s: stripe %s: %s missing (run -init or -rebuild)\n", program_name(), s.label.c_str(),
                   s.path.c_str());
      return 2;
    }
    if (k == 0) common = size;
    if (size != common) {
      std::fprintf(stderr, "%s: stripe files out of sync (%s is %lld bytes, %s is %lld); run -rebuild\n",
                   program_name(), cfg.stripes[0].label.c_str(), static_cast<long long>(common),
                   s.label.c_str(), static_cast<long long>(size));
      return 2;
    }
    const std::uint64_t used = static_cast<std::uint64_t>(size);
    if (stripe_len > s.capacity || used > s.capacity - stripe_len) {
      std::fprintf(stderr, "%s: stripe %s would exceed capacity (%llu + %llu > %llu)\n", program_name(),
                   s.label.c_str(), static_cast<unsigned long long>(used),
                   static_cast<unsigned long long>(stripe_len), static_cast<unsigned long long>(s.capacity));
      return 2;
    }
  }

  // A new file goes at the common end of the data stripes, and a repair
  // rebuilds the stripes from the index alone: both are right only while the
  // index accounts for every byte already there.
  std::uint64_t indexed = 0;
  bool overflow = false;
  if (have_index)
    for (const file_record& r : index.records) {
      if (r.stripe_len > UINT64_MAX - indexed) overflow = true;
      indexed += r.stripe_len;
    }
  if (!have_index || index.records.empty()) {
    if (common != 0) {
      std::fprintf(stderr,
                   "%s: the parity stripes index no file, but the data stripes already hold %lld bytes; "
                   "restore the parity stripes first\n",
                   program_name(), static_cast<long long>(common));
      return 2;
    }
  } else if (overflow || indexed != static_cast<std::uint64_t>(common)) {
    std::fprintf(stderr, "%s: the index accounts for %llu bytes of each data stripe, but they hold %lld; run -rebuild\n",
                 program_name(), static_cast<unsigned long long>(indexed), static_cast<long long>(common));
    return 2;
  }
  index = volume_index{};

  encoded_file enc;
  encode_file(cfg, data, enc);

  file_record rec;
  rec.name_len = static_cast<std::uint16_t>(name.size());
  rec.poly_id = cfg.code->poly_id;
  rec.t = static_cast<std::uint8_t>(cfg.t);
  rec.parity_count = static_cast<std::uint8_t>(cfg.parity_count);
  rec.size = data.size();
  rec.stripe_off = common;
  rec.stripe_len = stripe_len;
  rec.parity_len = stripe_len;
  rec.bch_len = enc.bch.size();
  std::memcpy(rec.sha256, enc.sha256, kSha256Bytes);
  std::memcpy(rec.name, name.data(), name.size());

  undo_state undo;
  undo.data_size = common;
  for (int p = 0; p < cfg.parity_count; ++p) undo.parity_size[p] = file_size(cfg.parities[p].path);

  for (int k = 0; k < kDataStripes; ++k) {
    undo.data_touched = k + 1;
    if (!append_plane(cfg.stripes[k], enc.planes[k])) {
      undo_write(cfg, undo);
      return 2;
    }
  }
  for (int p = 0; p < cfg.parity_count; ++p) {
    undo.parity_touched = p + 1;
    if (append_record(cfg, p, rec, name, enc.rows[p], enc.bch) != 0) {
      std::fprintf(stderr, "%s: cannot append parity record to %s: %s\n", program_name(),
                   cfg.parities[p].path.c_str(), std::strerror(errno));
      undo_write(cfg, undo);
      return 2;
    }
  }

  char hex[kSha256HexBytes];
  sha256_hex(enc.sha256, hex);
  std::printf("wrote '%s': %zu bytes, stripe_off %lld, stripe_len %llu, bch %zu bytes, sha256 %s\n", name.c_str(),
              data.size(), static_cast<long long>(common), static_cast<unsigned long long>(stripe_len),
              enc.bch.size(), hex);
  return 0;
}
