#include "io/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// Written by the handler, read by every thread: a lock-free atomic is safe
// in both places.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<int> g_countdown{0};
std::atomic<int> g_countdown_signal{0};

std::atomic<int> g_deferred{0};

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The signal that wakes a worker out of a blocked call: one no other part
// of the program uses, with a handler that does nothing.
const int kWakeSignal = SIGRTMIN + 3;

// The worker threads alive, by slot; 0 is a free slot. A thread's id is
// read by the handler, which runs only on the thread that began the run
// (the workers block the signals), and that thread joins its workers only
// after their slots are cleared: an id read there is of a thread not yet
// joined.
constexpr int kSlots = 64;
std::atomic<pthread_t> g_workers[kSlots];
static_assert(std::atomic<pthread_t>::is_always_lock_free);

extern "C" void note_signal(int sig) {
  int none = 0;
  if (!g_signal.compare_exchange_strong(none, sig)) return;
  const int saved = errno;
  for (auto& w : g_workers)
    if (const pthread_t t = w.load(); t != pthread_t{}) ::pthread_kill(t, kWakeSignal);
  errno = saved;
}

extern "C" void wake_only(int) {}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kSignals) sigaddset(&set, s);
  return set;
}

}  // namespace

interrupt_deferral::interrupt_deferral() { g_deferred.fetch_add(1); }
interrupt_deferral::~interrupt_deferral() { g_deferred.fetch_sub(1); }

worker_signal_scope::worker_signal_scope() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (int i = 0; i < kSlots && slot_ < 0; ++i) {
    pthread_t none{};
    if (g_workers[i].compare_exchange_strong(none, ::pthread_self())) slot_ = i;
  }
}

worker_signal_scope::~worker_signal_scope() {
  if (slot_ >= 0) g_workers[slot_].store(pthread_t{});
}

void install_interrupt_handlers() {
  struct sigaction sa {};
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  for (const int s : kSignals) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking wait returns EINTR
  struct sigaction wake {};
  wake.sa_handler = wake_only;
  sigemptyset(&wake.sa_mask);
  wake.sa_flags = 0;
  ::sigaction(kWakeSignal, &wake, nullptr);
  for (const int s : kSignals) {
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &sa, nullptr);
  }
}

bool interrupted() { return g_signal.load(std::memory_order_relaxed) != 0 && g_deferred.load() == 0; }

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
