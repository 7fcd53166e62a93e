// Builds a volume holding N files of a given size quickly, for the
// many-files benchmark: the bytes on disk are exactly what N writes one
// after another leave (the same planes, rows, BCH bytes, digests and
// records), but they are computed in memory and written once per stripe
// instead of through N runs of the program. Each stripe's bytes go out in
// pieces of a few megabytes, so a million files need no more memory than
// a thousand.
//
//   planestore_fill CONFIG N [SIZE]      (SIZE defaults to 4096 bytes)
//
// The configuration's stripe and parity files are created or replaced;
// file i is named f<i> and holds SIZE pseudo-random bytes seeded by i. The
// volume's derived files (the index cache) are removed.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cli/config.h"
#include "ui/report.h"
#include "digest/sha256.h"
#include "format/derived.h"
#include "format/planes.h"
#include "format/record.h"
#include "io/file.h"
#include "parity/parity_row.h"
#include "pipeline/file_codec.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CONFIG N [SIZE]\n", argv[0]);
    return 1;
  }
  set_program_name(argv[0]);
  volume_config cfg;
  if (load_config(cfg, argv[1]) != 0) return 1;
  const std::size_t count = std::strtoull(argv[2], nullptr, 10);
  const std::size_t size = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 4096;
  const std::size_t stripe_len = static_cast<std::size_t>(stripe_len_for(size));

  std::vector<std::uint8_t> data_out[kDataStripes];
  std::vector<std::uint8_t> parity_out[kMaxParityStripes];
  unique_fd data_fd[kDataStripes];
  unique_fd parity_fd[kMaxParityStripes];
  const auto open_out = [](const std::string& path) {
    unique_fd f = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!f) {
      std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
      std::exit(2);
    }
    return f;
  };
  // What was derived from an earlier volume here describes it no more.
  for (const derived_kind& d : derived_kinds())
    if (const std::string derived = derived_file_path(cfg, d.suffix); !derived.empty()) remove_path(derived);
  for (int k = 0; k < kDataStripes; ++k) data_fd[k] = open_out(cfg.stripes[k].path);
  for (int p = 0; p < cfg.parity_count; ++p) parity_fd[p] = open_out(cfg.parities[p].path);
  const auto put = [](unique_fd& f, const std::string& path, std::vector<std::uint8_t>& bytes) {
    if (write_all(f.get(), bytes) != 0) {
      std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
      std::exit(2);
    }
    bytes.clear();
  };
  const auto put_all = [&] {
    for (int k = 0; k < kDataStripes; ++k) put(data_fd[k], cfg.stripes[k].path, data_out[k]);
    for (int p = 0; p < cfg.parity_count; ++p) put(parity_fd[p], cfg.parities[p].path, parity_out[p]);
  };
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  std::vector<std::uint8_t> file(size);
  plane_set planes;
  for (auto& p : planes) p.resize(stripe_len);
  std::vector<std::uint8_t> row(stripe_len);
  for (std::size_t i = 0; i < count; ++i) {
    std::mt19937_64 rng(i);
    for (auto& b : file) b = static_cast<std::uint8_t>(rng());
    std::string name = "f";  // appended, not "f" + ...: g++ 12 warns falsely on that
    name += std::to_string(i);
    file_record rec;
    rec.name_len = static_cast<std::uint16_t>(name.size());
    rec.poly_id = cfg.code->poly_id;
    rec.t = static_cast<std::uint8_t>(cfg.t);
    rec.parity_count = static_cast<std::uint8_t>(cfg.parity_count);
    rec.size = size;
    rec.stripe_off = static_cast<std::int64_t>(i * stripe_len);
    rec.stripe_len = rec.parity_len = stripe_len;
    const std::vector<std::uint8_t> bch = file_bch_bytes(file, *cfg.code);
    rec.bch_len = bch.size();
    sha256_digest(file.data(), file.size(), rec.sha256);
    to_bit_planes(file.data(), size, plane_pointers(planes));
    for (int k = 0; k < kDataStripes; ++k) data_out[k].insert(data_out[k].end(), planes[k].begin(), planes[k].end());
    for (int p = 0; p < cfg.parity_count; ++p) {
      compute_parity_row(p, plane_pointers(std::as_const(planes)), stripe_len, row.data());
      std::uint8_t header[kRecordHeaderSize];
      encode_record_header(rec, p, name.size(), header);
      std::vector<std::uint8_t>& out = parity_out[p];
      out.insert(out.end(), header, header + sizeof header);
      out.insert(out.end(), name.begin(), name.end());
      out.insert(out.end(), row.begin(), row.end());
      out.insert(out.end(), bch.begin(), bch.end());
    }
    if (parity_out[0].size() >= kPiece || data_out[0].size() >= kPiece) put_all();
  }
  put_all();
  for (int k = 0; k < kDataStripes; ++k) close_fd(data_fd[k]);
  for (int p = 0; p < cfg.parity_count; ++p) close_fd(parity_fd[p]);
  std::printf("%zu files of %zu bytes\n", count, size);
  return 0;
}
