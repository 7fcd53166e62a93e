// -rebuild under random damage: small volumes with one to three parity
// stripes and a few files are damaged at random (stripe files cut short or
// extended, bits flipped, ranges zeroed, records edited with their CRC made
// valid again, duplicated, names changed), and then:
//   - every file that read returned before the run is returned exactly
//     after it, and read never returns wrong bytes with status 0;
//   - a run that ends with 0 leaves a volume that a second run calls intact;
//   - a run that ends otherwise leaves a volume that a second run leaves
//     byte for byte as it is.
// Quick by default; PLANESTORE_SOAK=1 runs many more cases,
// PLANESTORE_SEED_BASE=N starts them at another seed, and PLANESTORE_SEED=N
// replays the one case a failure names.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"

namespace {

bool soak() {
  const char* v = std::getenv("PLANESTORE_SOAK");
  return v != nullptr && *v != '\0' && *v != '0';
}

struct code_choice {
  const char* poly;
  int level;
};
// A long-block code and two with many small blocks per file.
constexpr code_choice kCodes[] = {{"0x2c", 4}, {"0x0b", 4}, {"0x07", 3}};

constexpr std::size_t kHeader = 96;

std::uint64_t get_le(const std::string& s, std::size_t off, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t{static_cast<unsigned char>(s[off + i])} << (8 * i);
  return v;
}

void put_le(std::string& s, std::size_t off, int bytes, std::uint64_t v) {
  for (int i = 0; i < bytes; ++i) s[off + i] = static_cast<char>(v >> (8 * i));
}

// Offsets of the records of a parity stripe file that follow each other
// from offset 0 while their headers are intact and complete.
std::vector<std::size_t> record_offsets(const std::string& s) {
  std::vector<std::size_t> at;
  std::size_t off = 0;
  while (off + kHeader <= s.size() && s.compare(off, 4, "QRLN") == 0 &&
         crc32_bitwise(s.substr(off, 88)) == get_le(s, off + 88, 4)) {
    at.push_back(off);
    const std::uint64_t len = kHeader + get_le(s, off + 8, 2) + get_le(s, off + 40, 8) + get_le(s, off + 48, 8);
    if (len > s.size() - off) break;
    off += len;
  }
  return at;
}

class random_case {
 public:
  random_case(std::uint32_t seed, std::string dir) : seed_(seed), dir_(std::move(dir)), rng_(seed) {}

  // Runs the case; an empty result means it held.
  std::string run() {
    setup();
    if (!failure_.empty()) return failure_;
    damage();
    // The damaged volume as it was, for replaying a failure by hand.
    ::mkdir((dir_ + "/before").c_str(), 0755);
    for (const auto& [name, bytes] : snapshot_dir(dir_)) write_file(dir_ + "/before/" + name, bytes);
    std::map<std::string, bool> readable;
    for (const auto& [name, bytes] : files_) readable[name] = read_back(name) == 1;
    const run_result first = ps({"-rebuild"});
    if (first.status >= 128) return fail("-rebuild crashed: " + first.err);
    for (const auto& [name, bytes] : files_) {
      const int now = read_back(name);
      if (now < 0) return fail("read '" + name + "' returned wrong bytes with status 0");
      if (readable[name] && now != 1) return fail("'" + name + "' read back before -rebuild but not after");
    }
    for (const auto& [name, bytes] : snapshot_dir(dir_))
      if (name.find(".rebuild-tmp") != std::string::npos) return fail("left " + name);
    const auto left = snapshot_dir(dir_);
    const run_result second = ps({"-rebuild"});
    if (first.status == 0) {
      if (second.status != 0 || second.out != "rebuild: nothing to rebuild (all stripes intact)\n")
        return fail("second run after status 0: " + second.out + second.err);
    } else if (snapshot_dir(dir_) != left) {
      return fail("second run after status " + std::to_string(first.status) + " changed the volume");
    }
    return "";
  }

 private:
  std::string fail(const std::string& what) {
    failure_ = strf("seed %u (%d parity, %s, %zu files; damage: %s): ", seed_, parities_, code_.poly,
                    files_.size(), done_.c_str()) +
               what;
    return failure_;
  }

  run_result ps(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"planestore", "-c", "vol.cfg"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_in(dir_, argv);
  }

  void setup() {
    parities_ = 1 + static_cast<int>(rng_() % 3);
    code_ = kCodes[rng_() % std::size(kCodes)];
    std::string cfg;
    for (int k = 0; k < 8; ++k) cfg += strf("stripe:d%d:s%d.bin:rw:16M\n", k, k);
    for (int p = 0; p < parities_; ++p) cfg += strf("parity:p%d:p%d.bin:rw:%s:%d\n", p, p, code_.poly, code_.level);
    write_file(dir_ + "/vol.cfg", cfg);
    ::mkdir((dir_ + "/o").c_str(), 0755);
    if (ps({"-init"}).status != 0) {
      fail("-init failed");
      return;
    }
    const int count = 1 + static_cast<int>(rng_() % 5);
    for (int i = 0; i < count; ++i) {
      const std::size_t sizes[] = {0, 1, 9, rng_() % 700, rng_() % 3000, rng_() % 20000, rng_() % 60000};
      // Names more than one bit apart: a flipped bit in a name (which no
      // checksum covers) could otherwise turn one file's record into
      // another's, which no rebuild can tell.
      const char* const names[] = {"alpha", "bravo", "charlie", "delta", "echo"};
      const std::string name = names[i];
      const std::string bytes = random_bytes(sizes[rng_() % std::size(sizes)], rng_());
      write_file(dir_ + "/o/in", bytes);
      if (ps({"write", "o/in", name}).status != 0) {
        fail("write failed");
        return;
      }
      files_[name] = bytes;
    }
  }

  // 1 when read returns the stored bytes, 0 when it fails cleanly, -1 when
  // it reports success with other bytes.
  int read_back(const std::string& name) {
    ::unlink((dir_ + "/o/out").c_str());
    const run_result r = ps({"read", name, "o/out"});
    if (r.status != 0) return 0;
    return read_file(dir_ + "/o/out") == files_[name] ? 1 : -1;
  }

  std::string pick_file() {
    const int n = 8 + parities_;
    const int i = static_cast<int>(rng_() % n);
    return i < 8 ? strf("s%d.bin", i) : strf("p%d.bin", i - 8);
  }
  std::string pick_parity() { return strf("p%d.bin", static_cast<int>(rng_() % parities_)); }

  void note(const std::string& what) { done_ += (done_.empty() ? "" : "; ") + what; }

  void damage() {
    const int ops = 1 + static_cast<int>(rng_() % 4);
    for (int i = 0; i < ops; ++i) damage_once();
  }

  void damage_once() {
    const std::string name = rng_() % 3 == 0 ? pick_parity() : pick_file();
    const std::string file = dir_ + "/" + name;
    std::string s = read_file(file);
    switch (rng_() % 8) {
      case 0: {  // cut short
        const std::size_t len = s.empty() ? 0 : rng_() % s.size();
        s.resize(len);
        note(strf("%s cut to %zu", name.c_str(), len));
        break;
      }
      case 1: {  // extended
        const std::size_t n = 1 + rng_() % 200;
        s += rng_() % 2 ? random_bytes(n, rng_()) : std::string(n, '\0');
        note(strf("%s extended by %zu", name.c_str(), n));
        break;
      }
      case 2:
        ::unlink(file.c_str());
        note(name + " deleted");
        return;
      case 3: {  // scattered bit flips
        if (s.empty()) return;
        const int n = 1 + static_cast<int>(rng_() % 6);
        for (int f = 0; f < n; ++f) s[rng_() % s.size()] ^= static_cast<char>(1 << (rng_() % 8));
        note(strf("%d bits flipped in %s", n, name.c_str()));
        break;
      }
      case 4: {  // a zeroed range
        if (s.empty()) return;
        const std::size_t off = rng_() % s.size();
        const std::size_t n = std::min<std::size_t>(1 + rng_() % 300, s.size() - off);
        std::fill(s.begin() + static_cast<std::ptrdiff_t>(off), s.begin() + static_cast<std::ptrdiff_t>(off + n),
                  '\0');
        note(strf("%s zeroed at %zu+%zu", name.c_str(), off, n));
        break;
      }
      default: {  // a record edited, duplicated, moved or renamed, on one stripe or on all
        const bool everywhere = rng_() % 4 == 0;
        const std::string first = pick_parity();
        const std::uint32_t draw = rng_();
        const std::uint32_t state = rng_();
        for (int p = 0; p < parities_; ++p) {
          const std::string pname = everywhere ? strf("p%d.bin", p) : first;
          if (!everywhere && p > 0) break;
          const std::string pfile = dir_ + "/" + pname;
          s = read_file(pfile);
          const std::vector<std::size_t> at = record_offsets(s);
          if (at.empty()) continue;
          // The same record and the same edit on every stripe.
          const std::size_t r = at[draw % at.size()];
          rng_.seed(state);
          edit_record(s, r, pname);
          write_file(pfile, s);
        }
        return;
      }
    }
    write_file(file, s);
  }

  static std::size_t record_len(const std::string& s, std::size_t r) {
    const std::uint64_t len = kHeader + get_le(s, r + 8, 2) + get_le(s, r + 40, 8) + get_le(s, r + 48, 8);
    return static_cast<std::size_t>(std::min<std::uint64_t>(len, s.size() - r));
  }

  void edit_record(std::string& s, std::size_t r, const std::string& pname) {
    switch (rng_() % 8) {
      case 6: {  // the record cut out of the stripe
        s.erase(r, record_len(s, r));
        note(strf("%s record at %zu removed", pname.c_str(), r));
        return;
      }
      case 7: {  // a copy of the record put before it
        s.insert(r, s.substr(r, record_len(s, r)));
        note(strf("%s record at %zu copied before itself", pname.c_str(), r));
        return;
      }
      case 0: {  // a field changed, the CRC made valid again
        struct field {
          const char* name;
          std::size_t off;
          int bytes;
        };
        const field fields[] = {{"size", 16, 8},       {"stripe_off", 24, 8}, {"stripe_len", 32, 8},
                                {"bch_len", 48, 8},    {"sha256", 56, 1},     {"poly_id", 10, 2},
                                {"t", 12, 1},          {"parity_row", 5, 1},  {"name_len", 8, 2},
                                {"parity_count", 13, 1}};
        const field& f = fields[rng_() % std::size(fields)];
        const std::uint64_t old = get_le(s, r + f.off, f.bytes);
        const std::uint64_t deltas[] = {1, 8, 16, 117, 1000};
        const std::uint64_t wild = (std::uint64_t{rng_()} << 32) | rng_();
        const std::uint32_t how = rng_() % 5;
        const std::uint64_t v = how == 0 ? wild : how % 2 ? old + deltas[rng_() % std::size(deltas)] : old - 1;
        put_le(s, r + f.off, f.bytes, v);
        refix_header_crc(s, r);
        note(strf("%s record at %zu: %s %llu -> %llu", pname.c_str(), r, f.name, static_cast<unsigned long long>(old),
                  static_cast<unsigned long long>(v)));
        return;
      }
      case 1: {  // a copy of the record appended
        const std::uint64_t len = kHeader + get_le(s, r + 8, 2) + get_le(s, r + 40, 8) + get_le(s, r + 48, 8);
        s += s.substr(r, static_cast<std::size_t>(std::min<std::uint64_t>(len, s.size() - r)));
        note(strf("%s record at %zu duplicated", pname.c_str(), r));
        return;
      }
      case 2: {  // a bit of the name (not covered by the CRC)
        const std::uint64_t name_len = get_le(s, r + 8, 2);
        if (r + kHeader + name_len > s.size()) return;
        s[r + kHeader + rng_() % name_len] ^= static_cast<char>(1 << (rng_() % 8));
        note(strf("%s record at %zu: name bit flipped", pname.c_str(), r));
        return;
      }
      default: {  // bytes of its row or BCH bytes
        const std::uint64_t payload = get_le(s, r + 40, 8) + get_le(s, r + 48, 8);
        if (payload == 0) return;
        const std::size_t start = r + kHeader + static_cast<std::size_t>(get_le(s, r + 8, 2));
        const std::size_t off = start + rng_() % payload;
        if (off >= s.size()) return;
        const int n = 1 + static_cast<int>(rng_() % 20);
        for (int i = 0; i < n && off + static_cast<std::size_t>(i) < s.size(); ++i)
          s[off + static_cast<std::size_t>(i)] ^= static_cast<char>(rng_() | 1);
        note(strf("%s record at %zu: %d payload bytes changed at %zu", pname.c_str(), r, n, off));
        return;
      }
    }
  }

  std::uint32_t seed_;
  std::string dir_;
  std::mt19937 rng_;
  int parities_ = 1;
  code_choice code_{};
  std::map<std::string, std::string> files_;
  std::string done_;
  std::string failure_;
};

TEST(RebuildRandomTest, NeverMakesAReadableFileUnreadable) {
  std::vector<std::uint32_t> seeds;
  if (const char* one = std::getenv("PLANESTORE_SEED")) {
    seeds.push_back(static_cast<std::uint32_t>(std::strtoul(one, nullptr, 10)));
  } else {
    // Fewer under the sanitizers, whose binary is several times slower.
    const std::uint32_t cases = soak() ? 20000 : PLANESTORE_SANITIZED ? 16 : 200;
    // PLANESTORE_SEED_BASE explores other seeds than the usual ones.
    const char* base_text = std::getenv("PLANESTORE_SEED_BASE");
    const std::uint32_t base = base_text ? static_cast<std::uint32_t>(std::strtoul(base_text, nullptr, 10)) : 1000;
    for (std::uint32_t i = 0; i < cases; ++i) seeds.push_back(base + i);
  }
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::vector<std::string> failures;
  auto worker = [&] {
    for (;;) {
      const std::size_t i = next++;
      if (i >= seeds.size()) return;
      const std::string tpl = make_test_dir("planestore_random");
      if (tpl.empty()) return;
      random_case c(seeds[i], tpl);
      const std::string failure = c.run();
      std::error_code ec;
      if (failure.empty()) std::filesystem::remove_all(tpl, ec);
      std::lock_guard<std::mutex> lock(mu);
      if (!failure.empty()) failures.push_back(failure + " (kept in " + tpl + ")");
    }
  };
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();
  std::sort(failures.begin(), failures.end());
  for (const std::string& f : failures) ADD_FAILURE() << f;
  std::printf("%zu random damage cases, %zu failed (replay one with PLANESTORE_SEED=<seed>)\n", seeds.size(),
              failures.size());
}

}  // namespace
