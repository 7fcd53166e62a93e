// Fuzzes the commands that read a volume (list, check, read) over a small
// real volume damaged as each input says.
//
// At start-up a volume of eight data stripes and three parity stripes is
// made in a private temporary directory with a code of small blocks, and a
// few files are stored in it through the commands themselves; the bytes of
// every stripe and parity file are kept. An input is a list of damages to
// those bytes: flipped bits, changed or overwritten bytes, a file cut short,
// extended or removed. Each run applies them to fresh copies, then runs
// list, and check and read of every stored name and of the few names that
// damage made in the records, and puts the volume back.
//
// Beyond what the sanitizers catch, every run must hold to this:
//   - each command ends with one of its documented statuses;
//   - check and read of a name agree, and a read that succeeds hands back
//     exactly the bytes that were stored under that name (or, once a
//     record's header or name was changed, those of some stored file: the
//     name lies outside the header's CRC, so damage can rename a file);
//   - when the damage only removes or shortens up to three data stripes (or
//     appends bytes anywhere) every file reads back whole.
// Allocations are bounded by running with -malloc_limit_mb.
//
// Input layout: byte 0 is a set of flags (bit 0: after the damage, stamp
// magic, version and a true CRC into every header along each parity
// stripe's chain of records, so damaged fields get past the CRC); then up
// to kMaxOps operations of four bytes (kind and file, two offset bytes, an
// argument) followed by the bytes the operation writes, if any.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "cli/config.h"
#include "ui/report.h"
#include "commands/commands.h"
#include "commands/status.h"
#include "format/index.h"
#include "format/record.h"
#include "io/workers.h"
#include "pipeline/chunking.h"
#include "record_chain.h"

namespace {

constexpr int kDataFiles = 8;
constexpr int kParityFiles = 3;
constexpr int kVolumeFiles = kDataFiles + kParityFiles;  // data stripes first, then parity stripes
constexpr std::size_t kMaxOps = 16;
constexpr std::size_t kMaxOpBytes = 16;  // bytes one operation may write
constexpr std::uint8_t kFlagStampHeaders = 1;

// Code 0x0a: m = 10, t = 4, K = 122 data bytes and 5 ECC bytes per block,
// so a file of a thousand bytes has nine blocks, and (with chunks of one
// 488-byte unit) three chunks.
constexpr const char* kPoly = "0x0a";
constexpr int kErrorLevel = 3;
constexpr std::uint64_t kChunkTarget = 488;

struct stored_file {
  std::string name;
  std::string bytes;
};

// Where a record's header and name lie in its parity stripe.
struct byte_range {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct fixture {
  std::string dir;
  volume_config cfg;
  std::string out_path;
  std::array<std::string, kVolumeFiles> path;
  std::array<std::string, kVolumeFiles> pristine;
  std::vector<stored_file> files;
  std::vector<byte_range> header_and_name[kParityFiles];
  FILE* diag = nullptr;  // the process's own standard error, for the harness's messages
};

fixture& fx() {
  static fixture f;
  return f;
}

[[noreturn]] void fail(const char* what, const std::string& name, int status) {
  std::fprintf(fx().diag, "retrieval_fuzzer: %s (name '%s', status %d)\n", what, printable(name).c_str(), status);
  std::fflush(fx().diag);
  std::abort();
}

[[noreturn]] void cannot(const std::string& what) {
  std::fprintf(fx().diag, "retrieval_fuzzer: cannot go on: %s\n", what.c_str());
  std::exit(1);
}

std::string slurp(const std::string& path, bool& exists) {
  std::string s;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  exists = fd >= 0;
  if (fd < 0) return s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return s;
}

void spill(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) cannot(path + ": " + std::strerror(errno));
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) cannot(path + ": " + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

int run(int (*command)(const volume_config&, command_args), std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  const int status = command(fx().cfg, command_args(argv.data(), argv.size()));
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

// A fresh directory on a memory file system when there is one: every run
// rewrites files and read flushes its output.
std::string make_dir() {
  for (const char* root : {"/dev/shm", "/tmp"}) {
    std::string tpl = std::string(root) + "/planestore_retrieval_fuzzer_XXXXXX";
    if (::access(root, W_OK) == 0 && ::mkdtemp(tpl.data()) != nullptr) return tpl;
  }
  cannot(std::string("no temporary directory: ") + std::strerror(errno));
}

void remove_dir() {
  std::error_code ec;
  if (!fx().dir.empty()) std::filesystem::remove_all(fx().dir, ec);
}

// Deterministic bytes for the stored files.
std::string pseudo_random(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

void make_volume() {
  fixture& f = fx();
  f.dir = make_dir();
  std::atexit(remove_dir);
  std::string cfg_text;
  for (int k = 0; k < kDataFiles; ++k) {
    f.path[k] = f.dir + "/s" + std::to_string(k) + ".bin";
    cfg_text += "stripe:d" + std::to_string(k) + ":" + f.path[k] + ":rw:64K\n";
  }
  for (int p = 0; p < kParityFiles; ++p) {
    f.path[kDataFiles + p] = f.dir + "/p" + std::to_string(p) + ".bin";
    cfg_text += "parity:p" + std::to_string(p) + ":" + f.path[kDataFiles + p] + ":rw:" + kPoly + ":" +
                std::to_string(kErrorLevel) + "\n";
  }
  const std::string cfg_path = f.dir + "/vol.cfg";
  spill(cfg_path, cfg_text);
  if (load_config(f.cfg, cfg_path.c_str()) != 0) cannot("load_config");
  f.out_path = f.dir + "/out";

  f.files = {{"alpha", pseudo_random(1000, 1)}, {"b", "a short file\n"}, {"empty", ""}};
  if (run(cmd_init, {}) != kExitOk) cannot("-init");
  for (const stored_file& s : f.files) {
    const std::string src = f.dir + "/in";
    spill(src, s.bytes);
    if (run(cmd_write, {src, s.name}) != kExitOk) cannot("write");
    ::unlink(src.c_str());
  }
  for (int i = 0; i < kVolumeFiles; ++i) {
    bool exists = false;
    f.pristine[i] = slurp(f.path[i], exists);
    if (!exists) cannot(f.path[i] + ": " + std::strerror(errno));
  }
  // The records lie back to back in file order on every parity stripe.
  for (int p = 0; p < kParityFiles; ++p) {
    std::size_t off = 0;
    for (const stored_file& s : f.files) {
      const std::string& bytes = f.pristine[kDataFiles + p];
      if (off + kRecordHeaderSize > bytes.size()) cannot("parity stripe shorter than its records");
      file_record rec;
      const auto* h = reinterpret_cast<const std::uint8_t*>(bytes.data()) + off;
      if (decode_record_header({h, kRecordHeaderSize}, rec) != 0 || rec.name_len != s.name.size())
        cannot("unexpected record");
      f.header_and_name[p].push_back({off, off + kRecordHeaderSize + rec.name_len});
      off += kRecordHeaderSize + rec.name_len + rec.parity_len + rec.bch_len;
    }
  }
}

// One volume file as the damage leaves it.
struct file_state {
  std::string bytes;
  bool missing = false;
};

// Reads the operations and applies them to copies of the pristine bytes.
void apply_ops(std::span<const std::uint8_t> in, std::array<file_state, kVolumeFiles>& files) {
  for (std::size_t ops = 0; ops < kMaxOps && in.size() >= 4; ++ops) {
    const int kind = (in[0] >> 4) % 6;
    file_state& f = files[(in[0] & 0x0f) % kVolumeFiles];
    const std::size_t at = in[1] | std::size_t{in[2]} << 8;
    const std::uint8_t arg = in[3];
    in = in.subspan(4);
    std::string& b = f.bytes;
    const std::size_t n = std::min<std::size_t>(1 + arg % kMaxOpBytes, in.size());
    const std::span<const std::uint8_t> payload = in.first(kind <= 2 ? n : 0);  // xor, overwrite, append
    in = in.subspan(payload.size());
    if (f.missing) continue;
    switch (kind) {
      case 0:  // xor bytes in
        if (!b.empty())
          for (std::size_t i = 0; i < payload.size(); ++i) b[(at + i) % b.size()] ^= static_cast<char>(payload[i]);
        break;
      case 1:  // overwrite bytes
        if (!b.empty())
          for (std::size_t i = 0; i < payload.size(); ++i) b[(at + i) % b.size()] = static_cast<char>(payload[i]);
        break;
      case 2:  // append bytes
        b.append(reinterpret_cast<const char*>(payload.data()), payload.size());
        break;
      case 3:  // flip one bit
        if (!b.empty()) b[(at / 8) % b.size()] ^= static_cast<char>(1u << (at % 8));
        break;
      case 4:  // cut short
        b.resize(at % (b.size() + 1));
        break;
      case 5:  // remove the file
        f.missing = true;
        b.clear();
        break;
    }
  }
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// A volume whose damage only takes bytes off the end of at most as many
// data stripes as there are parity stripes (or removes them), or adds
// bytes after the end of any file: every file must be recovered from it.
bool only_erasures(const std::array<file_state, kVolumeFiles>& files) {
  int short_stripes = 0;
  for (int i = 0; i < kVolumeFiles; ++i) {
    const file_state& f = files[i];
    const std::string& p = fx().pristine[i];
    if (f.missing || f.bytes.size() < p.size()) {
      if (i >= kDataFiles || (!f.missing && !starts_with(p, f.bytes))) return false;
      ++short_stripes;
    } else if (!starts_with(f.bytes, p)) {
      return false;
    }
  }
  return short_stripes <= kParityFiles;
}

// Whether any record's header or name differs from the pristine bytes.
bool records_touched(const std::array<file_state, kVolumeFiles>& files) {
  for (int p = 0; p < kParityFiles; ++p) {
    const file_state& f = files[kDataFiles + p];
    const std::string& pristine = fx().pristine[kDataFiles + p];
    for (const byte_range& r : fx().header_and_name[p])
      if (f.missing || f.bytes.size() < r.end ||
          f.bytes.compare(r.begin, r.end - r.begin, pristine, r.begin, r.end - r.begin) != 0)
        return true;
  }
  return false;
}

// check and read of one name. stored is what was stored under it (none for
// a name that only damage made); erasures and renamed as above.
void retrieve(const std::string& name, const std::string* stored, bool erasures, bool renamed) {
  const fixture& fix = fx();
  const int checked = run(cmd_check, {name});
  if (checked != kExitOk && checked != kExitUnrecovered) fail("check: undocumented status", name, checked);
  ::unlink(fix.out_path.c_str());
  const int read = run(cmd_read, {name, fix.out_path});
  if (read != kExitOk && read != kExitFailed && read != kExitUnrecovered) fail("read: undocumented status", name, read);
  if (read != kExitFailed && (read == kExitOk) != (checked == kExitOk)) fail("check and read disagree", name, read);
  if (erasures && (checked != kExitOk || read != kExitOk)) fail("a file was lost on a volume with only erasures", name, read);
  if (read != kExitOk) return;
  bool exists = false;
  const std::string out = slurp(fix.out_path, exists);
  if (!exists) fail("read succeeded without an output", name, read);
  if (stored && out == *stored) return;
  const bool some_file =
      std::any_of(fix.files.begin(), fix.files.end(), [&](const stored_file& o) { return o.bytes == out; });
  if (!renamed || !some_file) fail("read succeeded with bytes never stored under that name", name, read);
}

// The names the damaged parity stripes' records hold that no file was
// stored under (a few at most; none holding a zero byte, which no argument
// can pass).
std::vector<std::string> names_by_damage() {
  constexpr std::size_t kMaxNames = 4;
  std::vector<std::string> names;
  for (int p = 0; p < kParityFiles; ++p) {
    volume_index index;
    if (scan_index(fx().path[kDataFiles + p].c_str(), index) != 0) continue;
    for (const file_record& r : index.records) {
      const auto same = [&](const std::string& n) { return n == r.name; };
      if (r.name.find('\0') != std::string::npos || std::any_of(names.begin(), names.end(), same) ||
          std::any_of(fx().files.begin(), fx().files.end(), [&](const stored_file& s) { return s.name == r.name; }))
        continue;
      names.push_back(r.name);
      if (names.size() == kMaxNames) return names;
    }
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture& f = fx();
  f.diag = stderr;
  set_program_name("planestore");
  // One worker, so that a run takes the same path every time, and chunks
  // of one unit, so that the stored files stream in several.
  set_worker_count(1);
  set_chunk_target(kChunkTarget);
  make_volume();
  // The commands print a line or a diagnostic on every run. They write
  // through the standard streams, so these now point at /dev/null; the
  // fuzzer keeps the stream it took at start-up for its reports, and the
  // sanitizers write to descriptor 2 directly. RETRIEVAL_FUZZER_VERBOSE=1
  // keeps the commands' output, for looking into one input.
  if (const char* v = std::getenv("RETRIEVAL_FUZZER_VERBOSE"); v && *v == '1') return 0;
  FILE* null = std::fopen("/dev/null", "w");
  if (!null) cannot(std::string("/dev/null: ") + std::strerror(errno));
  stdout = null;
  stderr = null;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1 + kMaxOps * (4 + kMaxOpBytes)) return 0;
  const fixture& fix = fx();
  std::array<file_state, kVolumeFiles> files;
  for (int i = 0; i < kVolumeFiles; ++i) files[i].bytes = fix.pristine[i];
  apply_ops(std::span(data + 1, size - 1), files);
  if (data[0] & kFlagStampHeaders)
    for (int p = 0; p < kParityFiles; ++p) {
      std::string& b = files[kDataFiles + p].bytes;
      stamp_record_chain(std::span(reinterpret_cast<std::uint8_t*>(b.data()), b.size()));
    }
  const bool erasures = only_erasures(files);
  const bool renamed = records_touched(files);

  std::array<bool, kVolumeFiles> changed{};
  for (int i = 0; i < kVolumeFiles; ++i) {
    if (files[i].missing) {
      ::unlink(fix.path[i].c_str());
    } else if (files[i].bytes != fix.pristine[i]) {
      spill(fix.path[i], files[i].bytes);
    } else {
      continue;
    }
    changed[i] = true;
  }

  const int listed = run(cmd_list, {});
  if (listed != kExitOk && listed != kExitUnrecovered) fail("list: undocumented status", "", listed);
  if (erasures && listed != kExitOk) fail("list failed on a volume with only erasures", "", listed);
  for (const stored_file& s : fix.files) retrieve(s.name, &s.bytes, erasures, renamed);
  if (changed[kDataFiles] || changed[kDataFiles + 1] || changed[kDataFiles + 2])
    for (const std::string& name : names_by_damage()) retrieve(name, nullptr, false, true);

  for (int i = 0; i < kVolumeFiles; ++i)
    if (changed[i]) spill(fix.path[i], fix.pristine[i]);
  return 0;
}
