#include "io/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace {

// Written by the handler, read by every thread: a lock-free atomic is safe
// in both places.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<int> g_countdown{0};
std::atomic<int> g_countdown_signal{0};

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void note_signal(int sig) {
  int none = 0;
  g_signal.compare_exchange_strong(none, sig);
}

}  // namespace

void install_interrupt_handlers() {
  struct sigaction sa {};
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  for (const int s : kSignals) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking wait returns EINTR
  for (const int s : kSignals) {
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &sa, nullptr);
  }
}

bool interrupted() { return g_signal.load(std::memory_order_relaxed) != 0; }

int interrupt_signal() { return g_signal.load(std::memory_order_relaxed); }

void end_by_interrupt() {
  const int sig = g_signal.load();
  if (sig == 0) return;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  // Not reached with the default action of these signals.
  ::_exit(128 + sig);
}

void set_signal_countdown(int n, int sig) {
  g_countdown_signal = sig;
  g_countdown = n;
}

void clear_interrupt() { g_signal = 0; }

void tick_signal_countdown() {
  if (g_countdown.load(std::memory_order_relaxed) <= 0) return;
  if (g_countdown.fetch_sub(1) == 1) ::raise(g_countdown_signal.load());
}
