#include "ui/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "ui/progress.h"

namespace {

const char* g_program_name = "planestore";

}  // namespace

void report_and_exit(int status, const char* prefix, const char* fmt, va_list ap) {
  progress().clear();
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s", g_program_name, prefix);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  std::exit(status);
}


void fatal_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  report_and_exit(2, "", fmt, ap);
}

void report_error(const char* fmt, ...) {
  progress().clear();
  std::fflush(stdout);
  va_list ap;
  va_start(ap, fmt);
  std::fprintf(stderr, "%s: ", g_program_name);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

bool stderr_is_terminal() {
  // isatty sets errno on a pipe: the error a caller is about to report
  // (a failed write of standard output) stays its own.
  const int saved = errno;
  const bool terminal = ::isatty(2) == 1;
  errno = saved;
  return terminal;
}

void print_hints(std::span<const std::string> hints) {
  if (hints.empty()) return;
  progress().clear();
  std::fflush(stdout);
  for (const std::string& h : hints) std::fprintf(stderr, "%s: hint: %s\n", g_program_name, h.c_str());
}

const char* program_name() { return g_program_name; }
void set_program_name(const char* name) { g_program_name = name; }

void out_of_memory() {
  // No allocation on this path: the message is a literal and stderr is
  // unbuffered. It can be reached from a worker thread while others still
  // run, so the process ends without running static destructors under them
  // (and the progress line goes without taking its lock).
  progress().erase_for_exit();
  std::fflush(stdout);
  std::fprintf(stderr, "%s: out of memory\n", g_program_name);
  std::_Exit(2);
}

std::unique_ptr<std::uint8_t[]> alloc_or_die(std::size_t size) {
  std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]);
  if (!block) out_of_memory();
  return block;
}

void install_out_of_memory_handler() { std::set_new_handler(out_of_memory); }
