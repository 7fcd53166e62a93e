// write <file> [name]: stores one local file in the volume.
//
// Every check runs before the first change to any file. The changes go in
// three rounds, each flushed before the next (record_format.md): a pending
// record header and the name on every parity stripe; the planes at the end
// of the data stripes and the rows and BCH bytes in the records; then the
// digest and the true CRC that make the records count. A power cut leaves
// either the whole file stored or a state -rebuild recognises and cuts
// back. If any step fails, the write is undone (parity stripes first, then
// data stripes from the last down) and the undo flushed before the error is
// printed, so the volume is left byte for byte as it was.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bch/bch.h"
#include "cli/config.h"
#include "cli/report.h"
#include "commands/commands.h"
#include "commands/status.h"
#include "digest/sha256.h"
#include "format/planes.h"
#include "format/record_writer.h"
#include "format/volume.h"
#include "io/files.h"
#include "io/workers.h"
#include "parity/parity_row.h"
#include "pipeline/file_codec.h"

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

// The checks on the data stripes before anything changes: present, in
// step, with room, and described by the index. Returns the status of a refusal (printed), or -1 with the
// common data stripe size in stripe_off.
int check_volume(const volume_config& cfg, const opened_volume& vol, std::uint64_t stripe_len,
                 std::int64_t& stripe_off) {
  for (int k = 0; k < kDataStripes; ++k) {
    const stripe_entry& s = cfg.stripes[k];
    const std::int64_t size = file_size(s.path);
    if (size < 0) {
      std::fprintf(stderr, "%s: stripe %s: %s missing (run -init or -rebuild)\n", program_name(), s.label.c_str(),
                   s.path.c_str());
      return kExitFailed;
    }
    if (k == 0) stripe_off = size;
    if (size != stripe_off) {
      std::fprintf(stderr, "%s: stripe files out of sync (%s is %lld bytes, %s is %lld); run -rebuild\n",
                   program_name(), cfg.stripes[0].label.c_str(), static_cast<long long>(stripe_off),
                   s.label.c_str(), static_cast<long long>(size));
      return kExitFailed;
    }
    const std::uint64_t used = static_cast<std::uint64_t>(size);
    if (stripe_len > s.capacity || used > s.capacity - stripe_len) {
      std::fprintf(stderr, "%s: stripe %s would exceed capacity (%llu + %llu > %llu)\n", program_name(),
                   s.label.c_str(), static_cast<unsigned long long>(used),
                   static_cast<unsigned long long>(stripe_len), static_cast<unsigned long long>(s.capacity));
      return kExitFailed;
    }
  }
  // A new file goes at the common end of the data stripes, and a repair
  // rebuilds the stripes from the index alone: both are right only while the
  // index accounts for every byte already there.
  if (!vol.have_index || vol.index().records.empty()) {
    if (stripe_off != 0) {
      std::fprintf(stderr,
                   "%s: the parity stripes index no file, but the data stripes already hold %lld bytes; "
                   "restore the parity stripes first\n",
                   program_name(), static_cast<long long>(stripe_off));
      return kExitFailed;
    }
    return -1;
  }
  const std::uint64_t indexed = indexed_extent(vol.index()).data;
  if (indexed != static_cast<std::uint64_t>(stripe_off)) {
    std::fprintf(stderr, "%s: the index accounts for %llu bytes of each data stripe, but they hold %lld; run -rebuild\n",
                 program_name(), static_cast<unsigned long long>(indexed), static_cast<long long>(stripe_off));
    return kExitFailed;
  }
  return -1;
}

// The files a write changes, open, and what they held before it.
struct commit_state {
  unique_fd data[kDataStripes];
  unique_fd parity[kMaxParityStripes];
  std::int64_t data_size = 0;                     // common size of the data stripes before
  std::int64_t parity_size[kMaxParityStripes]{};  // -1: the file did not exist
  int data_opened = 0;                            // data stripes 0..n-1 opened
  int parity_opened = 0;                          // parity stripes 0..n-1 opened (and appended to)
  std::string failure;                            // the message of the step that failed
};

void fail(commit_state& c, const char* fmt, const std::string& path) {
  c.failure = format_text(fmt, program_name(), path.c_str(), std::strerror(errno));
}

// Cuts path back to size and flushes the cut; a failure is added to notes.
void cut_back(int fd, const std::string& path, std::int64_t size, std::string& notes) {
  if (file_size(path) == size) return;  // nothing of this write reached it
  if (truncate_path(path, size) != 0 || (fd >= 0 && sync_data(fd) != 0))
    notes += format_text("%s: cannot cut %s back to %lld bytes: %s\n", program_name(), path.c_str(),
                         static_cast<long long>(size), std::strerror(errno));
}

// Undoes the write: parity stripes from the last one opened back to the
// first, then data stripes from the last one down to stripe 0, so an undo
// that is itself cut short leaves at worst what an interrupted write
// leaves. The cuts are flushed; then the failure and any failed cut are
// printed.
void undo_write(const volume_config& cfg, commit_state& c) {
  std::string notes;
  for (int p = c.parity_opened - 1; p >= 0; --p) {
    const std::string& path = cfg.parities[p].path;
    if (c.parity_size[p] >= 0) {
      cut_back(c.parity[p].get(), path, c.parity_size[p], notes);
      continue;
    }
    // The write created the file; through a dangling symbolic link that is
    // the link's target, which goes, while the link stays as it was.
    std::error_code ec;
    const std::filesystem::path created = std::filesystem::canonical(path, ec);
    if (ec) continue;  // nothing was created
    if (remove_path(created.string()) == 0) {
      sync_dir(parent_dir(created.string()));
    } else if (errno != ENOENT) {
      cut_back(c.parity[p].get(), path, 0, notes);
    }
  }
  for (int k = c.data_opened - 1; k >= 0; --k) cut_back(c.data[k].get(), cfg.stripes[k].path, c.data_size, notes);
  std::fputs(c.failure.c_str(), stderr);
  std::fputs(notes.c_str(), stderr);
}

// Flushes the given files at the same time; false (with the failure set)
// on the first that fails.
bool flush_all(commit_state& c, const volume_config& cfg, bool with_data) {
  struct target {
    int fd;
    const std::string* path;
  };
  std::vector<target> targets;
  if (with_data)
    for (int k = 0; k < kDataStripes; ++k) targets.push_back({c.data[k].get(), &cfg.stripes[k].path});
  for (int p = 0; p < cfg.parity_count; ++p) targets.push_back({c.parity[p].get(), &cfg.parities[p].path});
  std::vector<int> err(targets.size(), 0);
  parallel_for(targets.size(), [&](std::uint64_t i) { err[i] = sync_data(targets[i].fd) == 0 ? 0 : errno; });
  for (std::size_t i = 0; i < targets.size(); ++i)
    if (err[i] != 0) {
      errno = err[i];
      fail(c, "%s: cannot write %s: %s\n", *targets[i].path);
      return false;
    }
  return true;
}

// The three rounds. False (with the failure set) on the first failure.
bool commit_write(const volume_config& cfg, const file_record& rec, const encoded_file& enc, commit_state& c) {
  const std::string_view name(rec.name);
  std::vector<record_writer> writers;
  bool created = false;
  // Round 1: the pending header and the name on every parity stripe.
  for (int p = 0; p < cfg.parity_count; ++p) {
    const std::string& path = cfg.parities[p].path;
    c.parity_size[p] = file_size(path);
    c.parity_opened = p + 1;
    c.parity[p] = open_fd(path, O_RDWR | O_CREAT);
    if (!c.parity[p]) {
      fail(c, "%s: cannot append parity record to %s: %s\n", path);
      return false;
    }
    created = created || c.parity_size[p] < 0;
    const std::int64_t at = c.parity_size[p] < 0 ? 0 : c.parity_size[p];
    writers.emplace_back(c.parity[p].get(), at, rec, p);
    if (writers.back().begin(name) != 0) {
      fail(c, "%s: cannot append parity record to %s: %s\n", path);
      return false;
    }
  }
  if (!flush_all(c, cfg, false)) return false;
  if (created)
    for (int p = 0; p < cfg.parity_count; ++p)
      if (c.parity_size[p] < 0 && sync_dir(parent_dir(final_link_target(cfg.parities[p].path))) != 0) {
        fail(c, "%s: cannot write %s: %s\n", cfg.parities[p].path);
        return false;
      }

  // Round 2: the planes, the rows and the BCH bytes.
  for (int k = 0; k < kDataStripes; ++k) {
    const std::string& path = cfg.stripes[k].path;
    c.data_opened = k + 1;
    c.data[k] = open_fd(path, O_WRONLY);
    if (!c.data[k]) {
      fail(c, "%s: cannot append to %s: %s\n", path);
      return false;
    }
  }
  std::vector<int> err(kDataStripes, 0);
  parallel_for(kDataStripes, [&](std::uint64_t k) {
    err[k] = write_at(c.data[k].get(), static_cast<std::uint64_t>(c.data_size), enc.planes[k]) == 0 ? 0 : errno;
  });
  for (int k = 0; k < kDataStripes; ++k)
    if (err[k] != 0) {
      errno = err[k];
      fail(c, "%s: cannot write %s: %s\n", cfg.stripes[k].path);
      return false;
    }
  for (int p = 0; p < cfg.parity_count; ++p)
    if (writers[p].put_row(0, enc.rows[p]) != 0 || writers[p].put_bch(0, enc.bch) != 0) {
      fail(c, "%s: cannot append parity record to %s: %s\n", cfg.parities[p].path);
      return false;
    }
  if (!flush_all(c, cfg, true)) return false;

  // Round 3: the digest and the CRC that make each record count.
  for (int p = 0; p < cfg.parity_count; ++p)
    if (writers[p].finish(enc.sha256) != 0) {
      fail(c, "%s: cannot append parity record to %s: %s\n", cfg.parities[p].path);
      return false;
    }
  if (!flush_all(c, cfg, false)) return false;
  for (int k = 0; k < kDataStripes; ++k)
    if (close_fd(c.data[k]) != 0) {
      fail(c, "%s: cannot close %s: %s\n", cfg.stripes[k].path);
      return false;
    }
  for (int p = 0; p < cfg.parity_count; ++p)
    if (close_fd(c.parity[p]) != 0) {
      fail(c, "%s: cannot append parity record to %s: %s\n", cfg.parities[p].path);
      return false;
    }
  return true;
}

}  // namespace

int cmd_write(const volume_config& cfg, command_args args) {
  if (args.empty()) {
    std::fprintf(stderr, "%s: write needs a file\n", program_name());
    return kExitUsage;
  }
  std::string name;
  if (!choose_name(args, name)) return kExitUsage;

  for (const stripe_entry& s : cfg.stripes)
    if (!s.writable) {
      std::fprintf(stderr, "%s: stripe %s is read-only; cannot write\n", program_name(), s.label.c_str());
      return kExitFailed;
    }
  for (int p = 0; p < cfg.parity_count; ++p)
    if (!cfg.parities[p].writable) {
      std::fprintf(stderr, "%s: parity %s is read-only; cannot write\n", program_name(),
                   cfg.parities[p].label.c_str());
      return kExitFailed;
    }

  opened_volume vol;
  open_volume(cfg, vol, false);
  // Any parity stripe's copy counts, not only the index: read finds a name
  // on the first stripe that holds it, and a new record there would hide
  // the file it names now.
  bool exists = false;
  for (int p = 0; p < cfg.parity_count && !exists; ++p) exists = find_record(vol.own[p], name.c_str()) != nullptr;
  if (exists) {
    std::fprintf(stderr, "%s: file '%s' already exists in the volume (no overwrite in v1)\n", program_name(),
                 name.c_str());
    return kExitFailed;
  }

  std::vector<std::uint8_t> data;
  input_step step;
  if (read_entire_file(args[0], data, step) != 0) {
    static constexpr const char* kWhat[] = {"open", "seek", "stat", "read"};
    report_error("cannot %s %s: %s", kWhat[static_cast<int>(step)], args[0], std::strerror(errno));
    return kExitFailed;
  }
  const std::uint64_t stripe_len = stripe_len_for(data.size());
  std::int64_t stripe_off = 0;
  if (const int refused = check_volume(cfg, vol, stripe_len, stripe_off); refused >= 0) return refused;

  encoded_file enc;
  encode_file(cfg, data, enc);

  file_record rec;
  rec.name_len = static_cast<std::uint16_t>(name.size());
  rec.poly_id = cfg.code->poly_id;
  rec.t = static_cast<std::uint8_t>(cfg.t);
  rec.parity_count = static_cast<std::uint8_t>(cfg.parity_count);
  rec.size = data.size();
  rec.stripe_off = stripe_off;
  rec.stripe_len = stripe_len;
  rec.parity_len = stripe_len;
  rec.bch_len = enc.bch.size();
  std::memcpy(rec.sha256, enc.sha256, kSha256Bytes);
  rec.name = name;

  commit_state commit;
  commit.data_size = stripe_off;
  if (!commit_write(cfg, rec, enc, commit)) {
    undo_write(cfg, commit);
    return kExitFailed;
  }

  char hex[kSha256HexBytes];
  sha256_hex(enc.sha256, hex);
  std::printf("wrote '%s': %zu bytes, stripe_off %lld, stripe_len %llu, bch %zu bytes, sha256 %s\n", name.c_str(),
              data.size(), static_cast<long long>(stripe_off), static_cast<unsigned long long>(stripe_len),
              enc.bch.size(), hex);
  return kExitOk;
}
