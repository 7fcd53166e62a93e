#include "ui/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>

#include "ui/report.h"

namespace {

constexpr char kErase[] = "\r\033[K";
// A rate from less time than this is mostly the start-up of the run.
constexpr double kRateAfterSeconds = 0.5;

std::int64_t nanoseconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Whole seconds, rounded up: "42 s", "17 min", "3 h 05 min".
std::string duration_text(double seconds) {
  const double capped = std::min(seconds, 3600.0 * 99999);
  const auto s = static_cast<unsigned long long>(std::ceil(std::max(capped, 0.0)));
  if (s < 100) return format_text("%llu s", s);
  if ((s + 59) / 60 < 100) return format_text("%llu min", (s + 59) / 60);
  const unsigned long long minutes = (s + 59) / 60;
  return format_text("%llu h %02llu min", minutes / 60, minutes % 60);
}

}  // namespace

std::string progress_size(std::uint64_t bytes) {
  if (bytes < 1024) return format_text("%llu B", static_cast<unsigned long long>(bytes));
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::size_t unit = 0;
  std::uint64_t scale = 1024;
  while (unit + 1 < std::size(kUnits) && bytes / 1024 >= scale) {
    scale *= 1024;
    ++unit;
  }
  const std::uint64_t whole = bytes / scale;
  if (whole >= 10) return format_text("%llu %s", static_cast<unsigned long long>(whole), kUnits[unit]);
  // The remainder is below 2^60, so ten times it still fits.
  const std::uint64_t tenths = bytes % scale * 10 / scale;
  return format_text("%llu.%llu %s", static_cast<unsigned long long>(whole), static_cast<unsigned long long>(tenths),
                     kUnits[unit]);
}

std::string progress_text(std::uint64_t done, std::uint64_t total, double rate, int width) {
  const std::size_t room = width > 1 ? static_cast<std::size_t>(width - 1) : 0;
  done = std::min(done, total);
  const std::string done_text = progress_size(done);
  const std::string total_text = progress_size(total);
  // The count right-aligned, so the fields after it hold still as it grows;
  // where even that does not fit, without the padding.
  std::string text = format_text("%8s of %s", done_text.c_str(), total_text.c_str());
  if (text.size() > room) text = format_text("%s of %s", done_text.c_str(), total_text.c_str()).substr(0, room);
  unsigned percent = 100;
  if (done < total)
    percent = std::min(99u, static_cast<unsigned>(100.0 * static_cast<double>(done) / static_cast<double>(total)));
  std::string fields[3] = {format_text("%3u%%", percent)};
  if (rate >= 1) {
    fields[1] = format_text("%s/s", progress_size(static_cast<std::uint64_t>(rate)).c_str());
    fields[2] = format_text("%s left", duration_text(static_cast<double>(total - done) / rate).c_str());
  }
  for (const std::string& f : fields) {
    if (f.empty() || text.size() + 2 + f.size() > room) break;
    text += "  ";
    text += f;
  }
  return text;
}

void progress_line::start(std::uint64_t work, std::uint64_t data) {
  const std::lock_guard lock(draw_);
  if (shown_.exchange(false)) put(kErase, sizeof kErase - 1);
  const bool terminal = forced_ ? terminal_ : ::isatty(fd_) == 1;
  total_ = work;
  base_ = 0;
  next_base_ = 0;
  item_ = 0;
  item_done_ = 0;
  work_done_ = 0;
  next_draw_ = 0;  // the first bytes counted draw it
  started_ = std::chrono::steady_clock::now();
  paused_ = false;
  active_ = terminal && data > kProgressThreshold;
}

void progress_line::begin_item(std::uint64_t bytes) {
  const std::uint64_t total = total_;
  const std::uint64_t at = std::min(next_base_.load(), total);
  base_ = at;
  item_ = bytes;
  item_done_ = 0;
  next_base_ = bytes > total - at ? total : at + bytes;
}

void progress_line::restart_item() { item_done_ = 0; }

std::uint64_t progress_line::done() const {
  const std::uint64_t total = total_.load(std::memory_order_relaxed);
  const std::uint64_t base = std::min(base_.load(std::memory_order_relaxed), total);
  const std::uint64_t part =
      std::min(item_done_.load(std::memory_order_relaxed), item_.load(std::memory_order_relaxed));
  return part > total - base ? total : base + part;
}

void progress_line::add(std::uint64_t bytes) {
  if (!active_.load(std::memory_order_relaxed)) return;
  item_done_.fetch_add(bytes, std::memory_order_relaxed);
  work_done_.fetch_add(bytes, std::memory_order_relaxed);
  if (paused_.load(std::memory_order_relaxed)) return;
  const auto now = std::chrono::steady_clock::now();
  if (nanoseconds(now) < next_draw_.load(std::memory_order_relaxed)) return;
  // One thread draws; any other that finds a redraw due goes on without it.
  const std::unique_lock lock(draw_, std::try_to_lock);
  if (!lock || paused_ || !active_ || nanoseconds(now) < next_draw_) return;
  draw(now);
  next_draw_ = nanoseconds(now) + std::chrono::nanoseconds(kProgressInterval).count();
}

void progress_line::draw(std::chrono::steady_clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - started_).count();
  const double rate = seconds >= kRateAfterSeconds ? static_cast<double>(work_done_.load()) / seconds : 0;
  std::string line = "\r";
  line += progress_text(done(), total_, rate, columns());
  line += "\033[K";
  put(line.data(), line.size());
  shown_ = true;
}

void progress_line::clear() {
  const std::lock_guard lock(draw_);
  paused_ = true;
  if (shown_.exchange(false)) put(kErase, sizeof kErase - 1);
}

void progress_line::resume() { paused_ = false; }

void progress_line::stop() {
  clear();
  active_ = false;
}

void progress_line::erase_for_exit() {
  if (shown_.exchange(false)) put(kErase, sizeof kErase - 1);
}

void progress_line::print(std::FILE* stream, const char* fmt, va_list ap) {
  // Held while printing, so that no redraw lands in the middle of the text.
  const std::lock_guard lock(draw_);
  if (shown_.exchange(false)) put(kErase, sizeof kErase - 1);
  std::vfprintf(stream, fmt, ap);
}

int progress_line::columns() const {
  if (forced_) return width_;
  struct winsize ws {};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void progress_line::put(const char* bytes, std::size_t n) const {
  // Straight to the descriptor: stderr's stdio stream is unbuffered anyway,
  // and out_of_memory needs a path without allocation. The errno of the
  // message the caller is about to print is kept.
  const int saved = errno;
  while (n > 0) {
    const ssize_t w = ::write(fd_, bytes, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    bytes += w;
    n -= static_cast<std::size_t>(w);
  }
  errno = saved;
}

progress_line& progress() {
  static progress_line line;
  return line;
}

void print_line(std::FILE* stream, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  progress().print(stream, fmt, ap);
  va_end(ap);
}
