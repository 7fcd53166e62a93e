// The progress line of a long run: bytes done, total, rate and time left,
// redrawn in place on standard error while write, read, check, -rebuild
// and the scrub stream files through.
//
// The line is for a person watching: it is drawn only when standard error
// is a terminal and the run goes over more than kProgressThreshold bytes of
// file data (each file it goes through counted once), so that scripts,
// pipes and logs see exactly the documented output. It is one line,
// "\r" + text + "\033[K", cut to the terminal's width and redrawn at most
// every kProgressInterval, the first time as soon as bytes are counted, by
// whichever thread counts bytes when a redraw is due (one at a time; the
// others go on without waiting).
//
// The total is the run's planned work: every pass over a file that the
// command knows it will make, counted in full (read that writes its output
// in place plans two, the proof and the write; -rebuild one for the data
// phase and one per parity stripe it rewrites). The work is cut into
// items, each a planned pass over one file; a pass over the item that
// starts again (a stripe found dead part-way, the slow path, a scrub's
// repair passes) starts the item's count again from its first byte. So
// the bytes done can go back within an item, but never past its end, and
// never past the total.
//
// Nothing else may draw over it: every other line the run prints takes it
// off first (clear(), or print_line), and the program's diagnostics in
// cli/report.h do so themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

// Runs over more file data than this show a line.
inline constexpr std::uint64_t kProgressThreshold = 64ull << 20;
inline constexpr std::chrono::milliseconds kProgressInterval{250};

// The text of the line: done of total bytes at rate bytes per second
// (0 when not known yet), in at most width - 1 columns (a character in the
// last column leaves some terminals about to wrap, and the erase after it
// would then take the next line). What does not fit is left off a field
// at a time from the end (time left, rate, percentage), then by characters.
std::string progress_text(std::uint64_t done, std::uint64_t total, double rate, int width);

// A byte count in binary units, one decimal below 10, rounded down so a
// part never shows as the whole: "512 B", "9.5 KiB", "412 MiB", "1023 MiB".
std::string progress_size(std::uint64_t bytes);

class progress_line {
 public:
  // The line on standard error, shown where it is a terminal.
  progress_line() = default;
  // The line on fd, shown as on a terminal of width columns (or not at
  // all), for tests.
  progress_line(int fd, bool terminal, int width) : fd_(fd), forced_(true), terminal_(terminal), width_(width) {}

  // Begins a run of work bytes over data bytes of files (each once), with
  // no item begun. A line still shown is taken off first.
  void start(std::uint64_t work, std::uint64_t data);
  // The next planned pass over one file: bytes of the total, counted from 0.
  void begin_item(std::uint64_t bytes);
  // The current item's pass starts again: its count back to 0.
  void restart_item();
  // Counts bytes of the current item as done (from any thread), and
  // redraws the line when one is due.
  void add(std::uint64_t bytes);
  // Takes the line off the terminal; no redraw until resume() or start().
  void clear();
  void resume();
  // Ends the run: clear(), and nothing more is counted.
  void stop();
  // On the way out of the process (out of memory, from any thread, without
  // a lock or an allocation): takes the line off if it is shown.
  void erase_for_exit();
  // vfprintf to stream with the line taken off first (see print_line).
  void print(std::FILE* stream, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));

  // The bytes done the line shows now.
  std::uint64_t done() const;

 private:
  void draw(std::chrono::steady_clock::time_point now);
  int columns() const;
  void put(const char* bytes, std::size_t n) const;

  int fd_ = 2;
  bool forced_ = false;
  bool terminal_ = false;
  int width_ = 80;
  std::mutex draw_;  // held by the one thread drawing or erasing
  std::atomic<bool> active_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> shown_{false};
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> base_{0};       // the total of the items before the current one
  std::atomic<std::uint64_t> next_base_{0};  // where the next item starts
  std::atomic<std::uint64_t> item_{0};       // the current item's bytes
  std::atomic<std::uint64_t> item_done_{0};  // counted in its current pass
  std::atomic<std::uint64_t> work_done_{0};  // every byte counted in the run, for the rate
  std::atomic<std::int64_t> next_draw_{0};   // steady_clock nanoseconds
  std::chrono::steady_clock::time_point started_{};
};

// The process's line.
progress_line& progress();

// The line for one command's run: started with the run's work and data,
// stopped (taken off) when it goes out of scope.
class progress_run {
 public:
  progress_run(std::uint64_t work, std::uint64_t data) { progress().start(work, data); }
  ~progress_run() { progress().stop(); }
  progress_run(const progress_run&) = delete;
  progress_run& operator=(const progress_run&) = delete;
};

// printf to stream with the progress line taken off first; the line comes
// back with the run's next bytes, below what was printed.
void print_line(std::FILE* stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
