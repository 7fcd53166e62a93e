// read <name> <out> and check <name>: the file's verified bytes, from the
// one retrieval (recovery/retrieve.h), into a file or only proved.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "commands/commands.h"
#include "commands/guard.h"
#include "commands/hints.h"
#include "commands/status.h"
#include "io/interrupt.h"
#include "io/temp_file.h"
#include "recovery/retrieve.h"
#include "ui/progress.h"
#include "ui/report.h"

namespace {

const char* plural(long long n) { return n == 1 ? "" : "s"; }

// When every parity stripe that is there could not be read (a read error,
// a directory in its place, no permission), "no such file" would hide
// that the index itself is out of reach: prints that instead and returns
// true. A missing stripe file, or any copy read whole, keeps the verdict.
bool report_unreadable_index(opened_volume& vol) {
  const volume_config& cfg = *vol.cfg;
  int err = 0;
  const std::string* path = nullptr;
  for (int p = 0; p < cfg.parity_count; ++p) {
    scan_own(vol, p);
    const int e = parity_read_error(vol, p);
    if (e == 0 && vol.parity_fd[p]) return false;
    if (e != 0 && err == 0) {
      err = e;
      path = &cfg.parities[p].path;
    }
  }
  if (err == 0) return false;
  report_error("cannot read the index: %s: %s", printable(*path).c_str(), std::strerror(err));
  return true;
}

// The size of the file retrieval will find under name (0 when none), for
// the progress line's total.
std::uint64_t stored_size(opened_volume& vol, const char* name) {
  int stripe = 0;
  const file_record* found = find_file_record(vol, name, stripe);
  return found ? found->size : 0;
}


// Whether out_path is the file standard output is (/dev/stdout, or a path
// to the same pipe or file): the file's bytes are the whole of that stream.
bool is_standard_output(const char* out_path) {
  struct stat out, fd1;
  return ::stat(out_path, &out) == 0 && ::fstat(STDOUT_FILENO, &fd1) == 0 && out.st_dev == fd1.st_dev &&
         out.st_ino == fd1.st_ino;
}

// The result line, on standard error where the file itself went to
// standard output (so that "read NAME /dev/stdout | tar -x" gets the bytes
// alone).
void print_read_line(const char* name, const char* out_path, const retrieved_file& file) {
  std::FILE* to = is_standard_output(out_path) ? stderr : stdout;
  std::fprintf(to, "read '%s': %zu bytes -> %s", printable(name).c_str(), static_cast<std::size_t>(file.size),
               printable(out_path).c_str());
  if (file.rebuilt > 0) std::fprintf(to, " (rebuilt %d dead stripe%s)", file.rebuilt, plural(file.rebuilt));
  if (file.corrected > 0) std::fprintf(to, " (BCH corrected %lld bit%s)", file.corrected, plural(file.corrected));
  std::fprintf(to, "\n");
}

// The output can be replaced whole through a temporary file beside it: it
// does not exist yet, or it is a regular file of one link that this
// process owns (whose permission bits the replacement takes over). A pipe,
// a terminal, a file with other links or another owner is written in
// place.
bool replaceable(const char* out_path, mode_t& mode, bool& exists) {
  struct stat st;
  exists = ::stat(out_path, &st) == 0;
  if (!exists) return true;
  mode = st.st_mode & 07777;
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}


// One read: the name, where its bytes go, the volume they come from; what
// the last retrieval concluded, for the hints.
struct read_job {
  const char* name;
  const char* out_path;
  opened_volume& vol;
  std::uint64_t size;  // for the progress line
  retrieved_file file;
  verdict outcome;
  unsigned wrong = 0;  // the planes the correction changed (noting_changes)
};

// One retrieval of the job's file through sink; its verdict, kept. A
// record the index cache led to that did not simply verify is looked for
// again as without a cache (the copies scanned), so every verdict, repair
// and hint is the one the stripes alone give.
const verdict& retrieve(read_job& job, const chunk_sink& sink, const retrieve_options& options = {}) {
  job.outcome = retrieve_file(job.vol, job.name, noting_changes(sink, job.wrong), job.file, options);
  const retrieved_file& f = job.file;
  const bool clean = job.outcome.ok() && f.rebuilt == 0 && f.corrected == 0 && !f.healed &&
                     std::all_of(f.read_errno.begin(), f.read_errno.end(), [](int e) { return e == 0; });
  if (job.vol.from_cache && !clean && options.replay == nullptr) {
    open_volume_for_lookup(*job.vol.cfg, job.vol);
    job.wrong = 0;
    job.outcome = retrieve_file(job.vol, job.name, noting_changes(sink, job.wrong), job.file, options);
  }
  return job.outcome;
}

// Words a retrieval that did not verify; the status.
int retrieval_failed(read_job& job, const verdict& v) {
  progress().stop();
  // Stopped by a signal: the temporary file goes with its owner, the
  // output stays as it was, and the program ends by the signal.
  if (v.kind == verdict_kind::interrupted) return kExitInterrupted;
  if (v.kind == verdict_kind::sink_failed) {
    report_error("cannot write %s: %s", printable(job.out_path).c_str(), std::strerror(v.err));
    return kExitFailed;
  }
  if (v.kind == verdict_kind::no_such_file && report_unreadable_index(job.vol)) return kExitUnrecovered;
  std::fprintf(stderr, "%s: %s\n", program_name(), describe(v).c_str());
  return kExitUnrecovered;
}

// The file into the temporary file tmp beside the output, which replaces
// the output only once the digest matched (with the permission bits of an
// existing one): a failed read leaves it as it was.
int read_replacing(read_job& job, temp_file& tmp, bool exists, mode_t mode) {
  const chunk_sink into_tmp = [&](const pass_chunk& c) { return write_at(tmp.fd(), c.offset, c.bytes); };
  progress().start(job.size, job.size);
  progress().begin_item(job.size);
  if (const verdict& v = retrieve(job, into_tmp); !v.ok()) return retrieval_failed(job, v);
  // An attempt that did not verify (another record, a longer size) may
  // have written past the end of the one that did.
  if (truncate_fd(tmp.fd(), static_cast<std::int64_t>(job.file.size)) != 0 ||
      (exists && ::fchmod(tmp.fd(), mode) != 0) || tmp.finish() != 0 || tmp.install() != 0) {
    report_error("cannot write %s: %s", printable(job.out_path).c_str(), std::strerror(errno));
    return kExitFailed;
  }
  progress().stop();
  print_read_line(job.name, job.out_path, job.file);
  return kExitOk;
}

// In place: proved first without a byte written, then written in a second
// pass that proves the bytes again (under the very hypothesis the proof
// found: a stream cannot take a chunk twice). Only a failure of that pass
// can leave a partial output. Both passes are the line's work.
int read_in_place(read_job& job) {
  const std::uint64_t size = job.size;
  progress().start(size > UINT64_MAX / 2 ? UINT64_MAX : 2 * size, size);
  progress().begin_item(size);
  if (const verdict& v = retrieve(job, {}); !v.ok()) return retrieval_failed(job, v);
  if (interrupted()) {
    progress().stop();
    return kExitInterrupted;
  }
  unique_fd f = open_fd(job.out_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!f) {
    report_error("cannot open %s for writing: %s", printable(job.out_path).c_str(), std::strerror(errno));
    return kExitFailed;
  }
  // The file's bytes on a terminal would run through the line.
  if (::isatty(f.get()) == 1) progress().stop();
  progress().begin_item(size);
  // A regular file (one of several links) takes each attempt at its
  // offsets and is cut to the verified length after; a stream cannot take
  // a chunk twice, so there a pass started again is a failure.
  struct stat st;
  const bool seekable = ::fstat(f.get(), &st) == 0 && S_ISREG(st.st_mode);
  // The file opened for writing in place is emptied already: a signal now
  // would leave it neither as it was nor whole, so this pass runs to its
  // end. (Into a pipe or a terminal, what was written stays either way, and
  // the reader may never drain it.)
  std::optional<interrupt_deferral> whole;
  if (seekable) whole.emplace();
  std::uint64_t written = 0;
  const chunk_sink in_place = [&](const pass_chunk& c) {
    if (seekable) return write_at(f.get(), c.offset, c.bytes);
    if (c.offset != written) {
      errno = EIO;
      return -1;
    }
    written += c.bytes.size();
    return write_all(f.get(), c.bytes);
  };
  const span_hypothesis used = job.file.used;
  retrieve_options again;
  again.heal_at_once = job.file.healed;
  again.from_stripe = job.file.record_stripe;
  again.replay = &used;
  if (const verdict& v = retrieve(job, in_place, again); !v.ok()) return retrieval_failed(job, v);
  if (seekable && truncate_fd(f.get(), static_cast<std::int64_t>(job.file.size)) != 0) {
    report_error("cannot write %s: %s", printable(job.out_path).c_str(), std::strerror(errno));
    return kExitFailed;
  }
  if (close_fd(f) != 0) {
    report_error("cannot close %s: %s", printable(job.out_path).c_str(), std::strerror(errno));
    return kExitFailed;
  }
  progress().stop();
  print_read_line(job.name, job.out_path, job.file);
  return kExitOk;
}

// Words what check's retrieval concluded; the status.
int report_check(opened_volume& vol, const char* name, const verdict& v, const retrieved_file& file) {
  if (!v.ok()) {
    if (v.kind == verdict_kind::interrupted) return kExitInterrupted;
    if (v.kind == verdict_kind::no_such_file && report_unreadable_index(vol)) return kExitUnrecovered;
    std::fprintf(stderr, "%s: check '%s' FAILED: %s\n", program_name(), printable(name).c_str(), describe(v).c_str());
    return kExitUnrecovered;
  }
  std::printf("check '%s': OK (%zu bytes, sha256 verified)", printable(name).c_str(), static_cast<std::size_t>(file.size));
  if (file.rebuilt > 0) std::printf(", rebuilt %d dead stripe%s", file.rebuilt, plural(file.rebuilt));
  if (file.corrected > 0) std::printf(", BCH corrected %lld bit%s", file.corrected, plural(file.corrected));
  std::printf("\n");
  return kExitOk;
}

}  // namespace

int cmd_read(const volume_config& cfg, command_args args) {
  if (args.size() < 2) {
    std::fprintf(stderr, "%s: read needs <name> <out>\n", program_name());
    return kExitUsage;
  }
  const char* name = args[0];
  const char* out_path = args[1];
  // Replacing one of the volume's own files with a stored file would
  // destroy what the volume needs to read anything back.
  if (const std::string role = own_file_role(cfg, out_path, true); !role.empty()) {
    report_error("refusing to write %s: it is %s of this volume", printable(out_path).c_str(), role.c_str());
    return kExitFailed;
  }
  const volume_lock lock = lock_volume(cfg, lock_mode::shared);
  if (lock.interrupted()) return kExitInterrupted;
  opened_volume vol;
  open_volume_for_name(cfg, vol, name);
  read_job job{name, out_path, vol, stored_size(vol, name), {}, {}};
  job.outcome.kind = verdict_kind::interrupted;  // no retrieval yet: nothing to hint at
  // What a killed read left beside this output goes first.
  mode_t mode = 0;
  bool exists = false;
  temp_file tmp;
  const bool replace = replaceable(out_path, mode, exists);
  if (replace) remove_stale_unique(out_path, kReadTempTag);
  const int status = replace && tmp.create_unique(out_path, kReadTempTag) == 0 ? read_replacing(job, tmp, exists, mode)
                                                                               : read_in_place(job);
  hint_after_retrieval(vol, job.outcome, job.file, job.wrong);
  return status;
}

int cmd_check(const volume_config& cfg, command_args args) {
  if (args.empty()) {
    std::fprintf(stderr, "%s: check needs <name>\n", program_name());
    return kExitUsage;
  }
  const char* name = args[0];
  const volume_lock lock = lock_volume(cfg, lock_mode::shared);
  if (lock.interrupted()) return kExitInterrupted;
  opened_volume vol;
  open_volume_for_lookup(cfg, vol);
  const std::uint64_t size = stored_size(vol, name);
  retrieved_file file;
  unsigned wrong = 0;
  progress().start(size, size);
  progress().begin_item(size);
  const verdict v = retrieve_file(vol, name, noting_changes({}, wrong), file);
  progress().stop();
  const int status = report_check(vol, name, v, file);
  hint_after_retrieval(vol, v, file, wrong);
  return status;
}
