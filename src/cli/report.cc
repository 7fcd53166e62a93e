#include "cli/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "cli/config.h"
#include "cli/progress.h"
#include "io/interrupt.h"

namespace {

const char* g_program_name = "planestore";

// "<program>: " + prefix + the message + newline on stderr, then exit.
[[noreturn]] void report_and_exit(int status, const char* prefix, const char* fmt, va_list ap) {
  progress().clear();
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s", g_program_name, prefix);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  std::exit(status);
}

}  // namespace

void config_error(const volume_config& cfg, const char* fmt, ...) {
  const std::string prefix = printable(cfg.config_path) + ": ";
  va_list ap;
  va_start(ap, fmt);
  report_and_exit(1, prefix.c_str(), fmt, ap);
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

std::string format_text(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s;
  if (n > 0) {
    s.resize(static_cast<std::size_t>(n));
    std::vsnprintf(s.data(), s.size() + 1, fmt, ap2);
  }
  va_end(ap2);
  return s;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is fd itself: 0..fd-1 are open by now.
    // The direction is the wrong one on purpose: a report written to a
    // closed standard output fails (and says so in the status) instead of
    // vanishing.
    const int got = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (got == fd) continue;
    if (got < 0 || ::dup2(got, fd) != fd) ::_exit(2);
    ::close(got);
  }
}

int run_program(int argc, char** argv, int (*run)(int, char**), int (*output_failed)(int status)) {
  open_standard_descriptors();
  install_out_of_memory_handler();
  install_interrupt_handlers();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Containers report impossible sizes with length_error rather than
  // bad_alloc; both mean the same to the user.
  try {
    int status = run(argc, argv);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      // Output a signal cut short ends with the signal, not with a report.
      if (!interrupted())
        std::fprintf(stderr, "%s: cannot write standard output: %s\n", program_name(), std::strerror(errno));
      status = output_failed(status);
    }
    // Cleaned up: the run ends the way the signal asked.
    end_by_interrupt();
    return status;
  } catch (const std::bad_alloc&) {
    out_of_memory();
  } catch (const std::length_error&) {
    out_of_memory();
  }
}
