#include "support/terminal.h"

#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cli/driver.h"
#include "io/workers.h"
#include "support/e2e.h"

namespace {

// Runs child() in a forked process on a new terminal in dir; what it
// wrote there, and its status.
std::string on_terminal(const std::string& dir, const std::function<int()>& child, int& status) {
  struct winsize ws {};
  ws.ws_col = kTerminalColumns;
  ws.ws_row = 24;
  int master = -1;
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    struct termios tio;
    if (::tcgetattr(0, &tio) == 0) {
      ::cfmakeraw(&tio);
      ::tcsetattr(0, TCSANOW, &tio);
    }
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int code = child();
    std::fflush(stdout);
    ::_exit(code);
  }
  std::string out;
  status = -1;
  if (pid < 0) return out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the run has closed its side
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  int st = 0;
  ::waitpid(pid, &st, 0);
  status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return out;
}

}  // namespace

std::string run_on_terminal(const std::string& dir, const char* program, const std::vector<std::string>& argv,
                            int& status) {
  return on_terminal(dir, [&] { return exec_program(program, argv); }, status);
}

std::string run_forked_on_terminal(const std::string& dir, const std::vector<std::string>& argv,
                                   const std::function<void()>& setup, int& status) {
  return on_terminal(dir, [&] {
    set_worker_count(1);
    if (setup) setup();
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (std::string& a : words) args.push_back(a.data());
    args.push_back(nullptr);
    return run_program(static_cast<int>(words.size()), args.data(), planestore_main, planestore_output_failed);
  }, status);
}
