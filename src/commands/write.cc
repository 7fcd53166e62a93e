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
//
// The file streams through in chunks (pipeline/): read in order, digested
// in order on its own, encoded on every other worker (planes, rows, BCH
// bytes), each output file written in order; the eleven files are written
// at the same time. Memory is a few chunks whatever the file's size.
//
// A source that cannot seek (a pipe, a FIFO, a socket, a terminal) is read
// once to its end: its pending headers state no length, its rows go in
// place as it arrives, its BCH bytes wait in a file beside each parity
// stripe until the length places them after the rows, and the commit
// writes the lengths with the digest (record_format.md). The volume's lock
// is held meanwhile, however long the producer takes.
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
#include "format/volume_config.h"
#include "ui/progress.h"
#include "ui/report.h"
#include "commands/commands.h"
#include "commands/guard.h"
#include "commands/status.h"
#include "digest/sha256.h"
#include "format/index_cache.h"
#include "format/record_writer.h"
#include "format/volume.h"
#include "io/files.h"
#include "io/interrupt.h"
#include "io/workers.h"
#include "pipeline/encode.h"

namespace {

// The file to store, open, with the size it had when it was opened; or a
// stream (a pipe, a FIFO, a socket, a terminal), whose size its end tells.
struct input_file {
  unique_fd fd;
  std::uint64_t size = 0;
  bool stream = false;
};

// The descriptor /dev/stdin, /dev/fd/N or /proc/self/fd/N names, or -1.
int inherited_descriptor(const char* path) {
  const std::string p = path;
  if (p == "/dev/stdin") return 0;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const std::string pre = prefix;
    if (p.size() > pre.size() && p.compare(0, pre.size(), pre) == 0 &&
        p.find_first_not_of("0123456789", pre.size()) == std::string::npos && p.size() - pre.size() <= 9)
      return std::stoi(p.substr(pre.size()));
  }
  return -1;
}

// Opens the input and learns its size; prints the failure in the form the
// program's fatal errors have ("cannot open|seek|read PATH: ERROR").
bool open_input(const char* path, input_file& in) {
  const char* what = "open";
  in.fd = open_fd(path, O_RDONLY);
  // A socket cannot be opened through /proc (ENXIO): where the path names
  // a descriptor the program already has, that descriptor is taken.
  if (!in.fd && errno == ENXIO) {
    if (const int fd = inherited_descriptor(path); fd >= 0) in.fd = unique_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!in.fd) errno = ENXIO;
  }
  if (in.fd) {
    // A directory opens, but holds no bytes to store.
    struct stat st;
    what = "read";
    if (::fstat(in.fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) errno = EISDIR;
    else if (::fstat(in.fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      // A regular file's size is what it says of itself; some (those of
      // /proc) cannot seek to an end, and the read finds out if the size
      // was not the truth.
      in.size = static_cast<std::uint64_t>(st.st_size);
      return true;
    } else if (::fstat(in.fd.get(), &st) == 0) {
      // What cannot seek is read once from where it stands to its end.
      in.stream = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
      if (in.stream) return true;
      what = "seek";
      const off_t end = ::lseek(in.fd.get(), 0, SEEK_END);
      if (end >= 0) {
        in.size = static_cast<std::uint64_t>(end);
        return true;
      }
      in.stream = errno == ESPIPE;
      if (in.stream) return true;
    }
  }
  if (!interrupted()) report_error("cannot %s %s: %s", what, printable(path).c_str(), std::strerror(errno));
  return false;
}

// Picks the stored name; prints the refusal and returns false for a bad one.
bool choose_name(command_args args, std::string& name) {
  if (args.size() >= 2) {
    name = args[1];
  } else {
    name = last_component(args[0]);
    if (name.empty() || name.size() > kMaxNameLen) {
      std::fprintf(stderr, "%s: bad file name '%s'\n", program_name(), printable(name).c_str());
      return false;
    }
  }
  if (name.empty() || name.size() > kMaxNameLen || name.find_first_of("/:") != std::string::npos) {
    std::fprintf(stderr, "%s: bad file name '%s' (1..%d chars, no '/' or ':')\n", program_name(), printable(name).c_str(),
                 static_cast<int>(kMaxNameLen));
    return false;
  }
  return true;
}

// The checks on the volume before anything changes, in this order: the
// data stripes present and in step; no interrupted write left behind; an
// index for the bytes the data stripes hold; every parity stripe ending
// where its last record ends; the index accounting for every data byte;
// room for the file. Returns the status of a refusal (printed), or -1 with
// the common data stripe size in stripe_off. With a fresh index cache
// (cached) the copies were not scanned: the cache vouches that every
// parity stripe ends in a whole record where its file ends, so no
// interrupted write is there to find, and the data stripes were found
// holding exactly its extent before the fast path was taken.
int check_volume(const volume_config& cfg, const opened_volume& vol, std::uint64_t stripe_len,
                 std::int64_t& stripe_off, bool cached) {
  std::array<std::int64_t, kDataStripes> data_size{};
  for (int k = 0; k < kDataStripes; ++k) {
    const stripe_entry& s = cfg.stripes[k];
    const std::int64_t size = data_size[k] = file_size(s.path);
    if (size < 0) {
      std::fprintf(stderr, "%s: stripe %s: %s missing (run -init or -rebuild)\n", program_name(), printable(s.label).c_str(),
                   printable(s.path).c_str());
      return kExitFailed;
    }
    if (k == 0) stripe_off = size;
    if (size != stripe_off) {
      std::fprintf(stderr, "%s: stripe files out of sync (%s is %lld bytes, %s is %lld); run -rebuild\n",
                   program_name(), printable(cfg.stripes[0].label).c_str(), static_cast<long long>(stripe_off),
                   printable(s.label).c_str(), static_cast<long long>(size));
      return kExitFailed;
    }
  }
  // A write that was killed part-way: one -rebuild cuts its tails back;
  // every later check would only name a symptom of it.
  interrupted_write tails;
  if (!cached && find_interrupted_write(vol, data_size, tails)) {
    std::fprintf(stderr, "%s: the volume holds an interrupted write; run -rebuild\n", program_name());
    return kExitFailed;
  }
  // A new file goes at the common end of the data stripes, and a repair
  // rebuilds the stripes from the index alone: both are right only while the
  // index accounts for every byte already there.
  const bool no_files = cached || !vol.have_index || vol.index().records.empty();
  if (!cached && no_files && stripe_off != 0) {
    std::fprintf(stderr,
                 "%s: the parity stripes index no file, but the data stripes already hold %lld bytes; "
                 "restore the parity stripes first\n",
                 program_name(), static_cast<long long>(stripe_off));
    return kExitFailed;
  }
  // A new record goes at the end of every parity stripe, where read finds
  // it only when the stripe's records reach that end: after a damaged or
  // unfinished record it would be lost.
  for (int p = 0; p < cfg.parity_count && !cached; ++p) {
    const volume_index& own = vol.own[p];
    std::uint64_t end = 0;
    if (!own.records.empty()) {
      std::uint64_t bytes = 0;
      record_bytes(own.records.back(), bytes);
      end = static_cast<std::uint64_t>(own.records.back().record_offset) + bytes;
    }
    // A chain the scan had to step over damage to follow ends where a
    // record ends, but is no place to append to either.
    if (vol.parity_size[p] >= 0 && (!own.gaps.empty() || end != static_cast<std::uint64_t>(vol.parity_size[p]))) {
      std::fprintf(stderr, "%s: parity stripe %s ends in a damaged or unfinished record; run -rebuild\n",
                   program_name(), printable(cfg.parities[p].label).c_str());
      return kExitFailed;
    }
  }
  if (!no_files) {
    const std::uint64_t indexed = indexed_extent(vol.index()).data;
    if (indexed != static_cast<std::uint64_t>(stripe_off)) {
      std::fprintf(stderr, "%s: the index accounts for %llu bytes of each data stripe, but they hold %lld; run -rebuild\n",
                   program_name(), static_cast<unsigned long long>(indexed), static_cast<long long>(stripe_off));
      return kExitFailed;
    }
  }
  for (int k = 0; k < kDataStripes; ++k) {
    const stripe_entry& s = cfg.stripes[k];
    const std::uint64_t used = static_cast<std::uint64_t>(stripe_off);
    if (stripe_len > s.capacity || used > s.capacity - stripe_len) {
      std::fprintf(stderr, "%s: stripe %s would exceed capacity (%llu + %llu > %llu)\n", program_name(),
                   printable(s.label).c_str(), static_cast<unsigned long long>(used),
                   static_cast<unsigned long long>(stripe_len), static_cast<unsigned long long>(s.capacity));
      return kExitFailed;
    }
  }
  return -1;
}

// The files a write changes, open, and what they held before it.
struct commit_state {
  unique_fd data[kDataStripes];
  unique_fd parity[kMaxParityStripes];
  unique_fd bch[kMaxParityStripes];               // a stream's BCH bytes, waiting beside each parity stripe
  int bch_opened = 0;                             // their files 0..n-1 created
  std::int64_t data_size = 0;                     // common size of the data stripes before
  std::int64_t parity_size[kMaxParityStripes]{};  // -1: the file did not exist
  int data_opened = 0;                            // data stripes 0..n-1 opened
  int parity_opened = 0;                          // parity stripes 0..n-1 opened (and appended to)
  bool committing = false;                        // the commit round has begun: a signal waits for its end
  std::string failure;                            // the message of the step that failed
};

void fail(commit_state& c, const char* fmt, const std::string& path) {
  c.failure = format_text(fmt, program_name(), printable(path).c_str(), std::strerror(errno));
}

// Cuts path back to size and flushes the cut; a failure is added to notes.
void undo_into(const std::string& path, std::int64_t size, std::string& notes) {
  if (cut_back(path, size) != 0)
    notes += format_text("%s: cannot cut %s back to %lld bytes: %s\n", program_name(), printable(path).c_str(),
                         static_cast<long long>(size), std::strerror(errno));
}

// Removes the files a stream's BCH bytes waited in, once they are in the
// records (before the commit) or on the way out of an undo. A removal a
// power cut loses brings one back: no part of the volume, it goes at the
// next -rebuild (or is overwritten by the next write from a stream). False
// (with the failure set) when one cannot be removed.
bool remove_pending_bch(const volume_config& cfg, commit_state& c) {
  for (int p = 0; p < c.bch_opened; ++p) {
    c.bch[p].reset();
    const std::string path = pending_bch_path(cfg.parities[p].path);
    if (remove_path(path) != 0 && errno != ENOENT) {
      if (c.failure.empty()) fail(c, "%s: cannot remove %s: %s\n", path);
      return false;
    }
  }
  c.bch_opened = 0;
  return true;
}

// Undoes the write: data stripes from the last one down to stripe 0, then
// parity stripes from the last one opened back to the first, each cut
// flushed. The pending records go last, so an undo that is itself cut
// short leaves them as evidence beside data stripes cut back to any length
// (what a write killed in its data round leaves; cut the other way round,
// it would leave the data stripes longer than an index that says nothing
// of it). Then the failure and any failed cut are printed.
void undo_write(const volume_config& cfg, commit_state& c) {
  // Once begun the undo runs to its end, whatever signal comes.
  const interrupt_deferral whole;
  std::string notes;
  for (int k = c.data_opened - 1; k >= 0; --k) undo_into(cfg.stripes[k].path, c.data_size, notes);
  for (int p = c.parity_opened - 1; p >= 0; --p) {
    const std::string& path = cfg.parities[p].path;
    if (c.parity_size[p] >= 0) {
      undo_into(path, c.parity_size[p], notes);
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
      undo_into(path, 0, notes);
    }
  }
  remove_pending_bch(cfg, c);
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

std::string changed_size_message(const char* input_path) {
  return format_text("%s: %s changed size while being read; nothing stored\n", program_name(),
                     printable(input_path).c_str());
}

// The room the data stripes have left after used bytes: the least of
// their capacities' (check_volume made sure every one has some).
std::uint64_t room_after(const volume_config& cfg, std::uint64_t used) {
  std::uint64_t room = UINT64_MAX;
  for (const stripe_entry& s : cfg.stripes) room = std::min(room, s.capacity - used);
  return room;
}

// A stream that outgrew a stripe: today's capacity message, for the first
// stripe it outgrew, with the span of the bytes read by then.
std::string capacity_message(const volume_config& cfg, std::uint64_t used, std::uint64_t read) {
  const std::uint64_t stripe_len = stripe_len_for(read);
  for (const stripe_entry& s : cfg.stripes)
    if (stripe_len > s.capacity - used)
      return format_text("%s: stripe %s would exceed capacity (%llu + %llu > %llu)\n", program_name(),
                         printable(s.label).c_str(), static_cast<unsigned long long>(used),
                         static_cast<unsigned long long>(stripe_len), static_cast<unsigned long long>(s.capacity));
  return {};
}

// Round 2: the file encoded as it streams in (pipeline/encode.h); for a
// stream, rec's lengths are set from its end. False (with the failure set)
// on the first failure.
bool stream_data(const volume_config& cfg, const char* input_path, const input_file& in, file_record& rec,
                 std::vector<record_writer>& writers, commit_state& c) {
  encode_job job;
  job.input_fd = in.fd.get();
  job.size = in.size;
  job.cfg = &cfg;
  for (int k = 0; k < kDataStripes; ++k) job.data_fd[k] = c.data[k].get();
  job.stripe_off = static_cast<std::uint64_t>(rec.stripe_off);
  job.writers = writers;
  if (!in.stream) job.on_chunk = [](std::uint64_t bytes) { progress().add(bytes); };
  for (int p = 0; p < cfg.parity_count; ++p) job.bch_fd[p] = c.bch[p].get();
  job.room = room_after(cfg, job.stripe_off);
  const encode_result r = in.stream ? encode_stream(job) : encode_file(job);
  std::copy(std::begin(r.sha256), std::end(r.sha256), rec.sha256);
  if (in.stream && r.failure == encode_failure::none) {
    rec.size = r.size;
    rec.stripe_len = rec.parity_len = stripe_len_for(r.size);
    bch_file_ecc_bytes(r.size, *cfg.code, rec.bch_len);
  }
  errno = r.err;
  switch (r.failure) {
    case encode_failure::none: return true;
    case encode_failure::interrupted: return false;  // the caller words it
    case encode_failure::input_changed: c.failure = changed_size_message(input_path); return false;
    case encode_failure::input_failed:
      c.failure = format_text("%s: cannot read %s: %s\n", program_name(), printable(input_path).c_str(),
                              std::strerror(errno));
      return false;
    case encode_failure::parity_failed:
      fail(c, "%s: cannot append parity record to %s: %s\n", cfg.parities[r.index].path);
      return false;
    case encode_failure::data_failed:
      fail(c, "%s: cannot write %s: %s\n", cfg.stripes[r.index].path);
      return false;
    case encode_failure::bch_failed: {
      const int err = errno;  // working out the path may set errno
      const std::string bch_path = pending_bch_path(cfg.parities[r.index].path);
      errno = err;
      fail(c, "%s: cannot write %s: %s\n", bch_path);
      return false;
    }
    case encode_failure::too_large:
      c.failure = capacity_message(cfg, static_cast<std::uint64_t>(rec.stripe_off), r.size);
      return false;
  }
  return false;
}

// A stream's BCH bytes, waiting beside each parity stripe, are created
// empty (what a killed write left there is overwritten).
bool create_pending_bch(const volume_config& cfg, commit_state& c) {
  for (int p = 0; p < cfg.parity_count; ++p) {
    const std::string path = pending_bch_path(cfg.parities[p].path);
    c.bch_opened = p + 1;
    c.bch[p] = open_fd(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!c.bch[p]) {
      fail(c, "%s: cannot write %s: %s\n", path);
      return false;
    }
  }
  return true;
}

// A stream's BCH bytes moved to their place after the rows, now that the
// length is known, a piece at a time.
bool place_pending_bch(const volume_config& cfg, const file_record& rec, std::vector<record_writer>& writers,
                       commit_state& c) {
  constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min(kPiece, std::max<std::uint64_t>(rec.bch_len, 1))));
  for (int p = 0; p < cfg.parity_count; ++p) {
    writers[p].set_lengths(rec);
    for (std::uint64_t off = 0; off < rec.bch_len;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, rec.bch_len - off));
      const std::span<std::uint8_t> piece(buf.data(), n);
      if (read_exact_at(c.bch[p].get(), off, piece) != 0) {
        if (errno == 0) errno = EIO;  // shorter than it was written: changed by another hand
        const int err = errno;  // working out the path may set errno
        const std::string bch_path = pending_bch_path(cfg.parities[p].path);
        errno = err;
        fail(c, "%s: cannot read %s: %s\n", bch_path);
        return false;
      }
      if (writers[p].put_bch(off, piece) != 0) {
        fail(c, "%s: cannot append parity record to %s: %s\n", cfg.parities[p].path);
        return false;
      }
      off += piece.size();
    }
  }
  return true;
}

// The three rounds. False (with the failure set) on the first failure.
bool commit_write(const volume_config& cfg, const char* input_path, const input_file& in, file_record& rec,
                  commit_state& c) {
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
    if ((in.stream ? writers.back().begin_stream(name) : writers.back().begin(name)) != 0) {
      fail(c, "%s: cannot append parity record to %s: %s\n", path);
      return false;
    }
  }
  if (!flush_all(c, cfg, false)) return false;
  if (interrupted()) return false;
  if (created)
    for (int p = 0; p < cfg.parity_count; ++p)
      if (c.parity_size[p] < 0 && sync_dir(parent_dir(final_link_target(cfg.parities[p].path))) != 0) {
        fail(c, "%s: cannot write %s: %s\n", cfg.parities[p].path);
        return false;
      }

  // Round 2: the planes, the rows and the BCH bytes, chunk by chunk.
  for (int k = 0; k < kDataStripes; ++k) {
    const std::string& path = cfg.stripes[k].path;
    c.data_opened = k + 1;
    c.data[k] = open_fd(path, O_WRONLY);
    if (!c.data[k]) {
      fail(c, "%s: cannot append to %s: %s\n", path);
      return false;
    }
  }
  if (in.stream && !create_pending_bch(cfg, c)) return false;
  if (interrupted() || !stream_data(cfg, input_path, in, rec, writers, c)) return false;
  if (in.stream && (interrupted() || !place_pending_bch(cfg, rec, writers, c))) return false;
  if (!flush_all(c, cfg, true)) return false;
  if (in.stream && !remove_pending_bch(cfg, c)) return false;

  // Round 3: the digest and the CRC that make each record count. Once it
  // has begun, the write completes whatever signal comes: its end is the
  // quickest way to a volume in order.
  if (interrupted()) return false;
  c.committing = true;
  const interrupt_deferral whole;
  for (int p = 0; p < cfg.parity_count; ++p)
    if (writers[p].finish(rec.sha256) != 0) {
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

// The name looked up through a fresh index cache, with the data stripes
// holding exactly the extent it describes: exists set from its answer,
// true. False in any doubt: the copies are then scanned as without a
// cache. (A stored name whose record no longer checks is such a doubt, so
// the scan refuses it as before.)
bool lookup_in_cache(const volume_config& cfg, opened_volume& vol, index_cache& cache, const std::string& name,
                     bool& exists) {
  open_volume_for_lookup(cfg, vol, false);
  if (!cache.open_fresh(vol, true)) return false;
  for (const stripe_entry& s : cfg.stripes) {
    const std::int64_t size = file_size(s.path);
    if (size < 0 || static_cast<std::uint64_t>(size) != cache.data_extent()) return false;
  }
  std::vector<file_record> found;
  switch (cache.lookup(vol, name, found)) {
    case index_cache::answer::found: exists = true; break;
    case index_cache::answer::absent: exists = false; break;
    case index_cache::answer::doubt: return false;
  }
  for (int p = 0; p < cfg.parity_count; ++p) vol.scanned[p] = true;
  vol.from_cache = true;
  return true;
}

// After a write: the new record added to a cache found fresh, or a cache
// built from the copies scanned before and the record the write appended
// to each. Nothing is said of a cache that cannot be written.
void remember_in_cache(const volume_config& cfg, opened_volume& vol, index_cache& cache, bool cached,
                       file_record rec, const commit_state& c) {
  rec.record_offset = c.parity_size[0] < 0 ? 0 : c.parity_size[0];
  if (cached) {
    cache.add(vol, rec);
    return;
  }
  for (int p = 0; p < cfg.parity_count; ++p) {
    if (!vol.parity_fd[p] || c.parity_size[p] != vol.parity_size[p]) return;
    rec.parity_row = static_cast<std::uint8_t>(p);
    rec.record_offset = c.parity_size[p];
    vol.own[p].records.push_back(rec);
    vol.parity_size[p] = fd_size(vol.parity_fd[p].get());
  }
  build_index_cache(vol);
}

}  // namespace

int cmd_write(const volume_config& cfg, command_args args) {
  if (args.empty()) {
    std::fprintf(stderr, "%s: write needs a file\n", program_name());
    return kExitUsage;
  }
  std::string name;
  if (!choose_name(args, name)) return kExitUsage;
  // A name is printed in listings and messages: a control byte in it could
  // forge a line or drive the terminal.
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      std::fprintf(stderr, "%s: bad file name (control characters are not allowed)\n", program_name());
      return kExitUsage;
    }
  // Appending a file to itself: the read would never reach its end.
  if (const std::string role = own_file_role(cfg, args[0], false); !role.empty()) {
    report_error("refusing to store %s: it is %s of this volume", printable(args[0]).c_str(), role.c_str());
    return kExitFailed;
  }

  for (const stripe_entry& s : cfg.stripes)
    if (!s.writable) {
      std::fprintf(stderr, "%s: stripe %s is read-only; cannot write\n", program_name(), printable(s.label).c_str());
      return kExitFailed;
    }
  for (int p = 0; p < cfg.parity_count; ++p)
    if (!cfg.parities[p].writable) {
      std::fprintf(stderr, "%s: parity %s is read-only; cannot write\n", program_name(),
                   printable(cfg.parities[p].label).c_str());
      return kExitFailed;
    }

  const volume_lock lock = lock_volume(cfg, lock_mode::exclusive);
  if (lock.interrupted()) return kExitInterrupted;
  opened_volume vol;
  index_cache cache;
  bool exists = false;
  const bool cached = lookup_in_cache(cfg, vol, cache, name, exists);
  if (!cached) {
    open_volume(cfg, vol, false);
    // Damage the scan has now seen: no later write may skip the checks it
    // makes because a cache from before says the stripes end well.
    if (!index_cacheable(vol)) forget_index_cache(cfg);
  }
  // A copy of the index that cannot be read may hold the name, and a new
  // record appended to it would be lost behind what could not be read.
  for (int p = 0; p < cfg.parity_count; ++p)
    if (const int err = parity_read_error(vol, p); err != 0) {
      report_error("cannot read parity stripe %s (%s): %s", printable(cfg.parities[p].label).c_str(),
                   printable(cfg.parities[p].path).c_str(), std::strerror(err));
      return kExitFailed;
    }
  // Any parity stripe's copy counts, not only the index: read finds a name
  // on the first stripe that holds it, and a new record there would hide
  // the file it names now.
  for (int p = 0; p < cfg.parity_count && !exists && !cached; ++p)
    exists = find_record(vol.own[p], name.c_str()) != nullptr;
  if (exists) {
    std::fprintf(stderr, "%s: file '%s' already exists in the volume (no overwrite in v1)\n", program_name(),
                 printable(name).c_str());
    return kExitFailed;
  }

  input_file in;
  if (!open_input(args[0], in)) {
    // An input that waits for its writer (a FIFO) is the one open a
    // signal cuts short here.
    if (interrupted()) {
      std::fprintf(stderr, "%s: interrupted; nothing stored\n", program_name());
      return kExitInterrupted;
    }
    return kExitFailed;
  }
  // A stream's span is known only at its end; it is measured against the
  // capacity as it grows.
  const std::uint64_t stripe_len = in.stream ? 0 : stripe_len_for(in.size);
  std::int64_t stripe_off = 0;
  if (const int refused = check_volume(cfg, vol, stripe_len, stripe_off, cached); refused >= 0) return refused;

  file_record rec;
  rec.name_len = static_cast<std::uint16_t>(name.size());
  rec.poly_id = cfg.code->poly_id;
  rec.t = static_cast<std::uint8_t>(cfg.t);
  rec.parity_count = static_cast<std::uint8_t>(cfg.parity_count);
  rec.size = in.size;
  rec.stripe_off = stripe_off;
  rec.stripe_len = stripe_len;
  rec.parity_len = stripe_len;
  std::uint64_t bch_len = 0;
  bch_file_ecc_bytes(in.size, *cfg.code, bch_len);
  rec.bch_len = bch_len;
  rec.name = name;

  commit_state commit;
  commit.data_size = stripe_off;
  // The line shows while the file streams in; every message comes after.
  // (A stream's size is not known: it has no line to show.)
  if (!in.stream) {
    progress().start(in.size, in.size);
    progress().begin_item(in.size);
  }
  const bool committed = !interrupted() && commit_write(cfg, args[0], in, rec, commit);
  progress().stop();
  if (!committed) {
    // Stopped by a signal before the commit round: undone as after any
    // failure, and said so in place of the failure it caused.
    const bool stopped = interrupted() && !commit.committing;
    if (stopped) commit.failure = format_text("%s: interrupted; nothing stored\n", program_name());
    undo_write(cfg, commit);
    return stopped ? kExitInterrupted : kExitFailed;
  }

  remember_in_cache(cfg, vol, cache, cached, rec, commit);

  char hex[kSha256HexBytes];
  sha256_hex(rec.sha256, hex);
  std::printf("wrote '%s': %zu bytes, stripe_off %lld, stripe_len %llu, bch %zu bytes, sha256 %s\n", printable(name).c_str(),
              static_cast<std::size_t>(rec.size), static_cast<long long>(stripe_off),
              static_cast<unsigned long long>(rec.stripe_len), static_cast<std::size_t>(rec.bch_len), hex);
  return kExitOk;
}
