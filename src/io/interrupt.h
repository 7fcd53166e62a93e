// A run stopped by its user: Ctrl-C (SIGINT), a closed terminal (SIGHUP)
// or a polite kill (SIGTERM). The handler only notes the signal; the work
// looks at the note where stopping is safe (before a chunk enters the
// pipeline, between the rounds of a write, in the retry loops of calls the
// signal interrupted), undoes or finishes what it began through its normal
// return paths, so that every temporary file goes with its owner, and the
// program then ends by the same signal (the cleanup-then-reraise of the
// usual command-line tools), so a shell sees 130 for Ctrl-C. A second
// signal during the cleanup is noted and changes nothing. SIGPIPE keeps its
// default.
#pragma once

// Installs the handler for SIGINT, SIGTERM and SIGHUP, without SA_RESTART
// (so that a wait, such as the one for the volume's lock, ends when a
// signal comes). A signal the process was started with ignored (nohup, a
// background job) stays ignored.
void install_interrupt_handlers();

// Whether one of those signals has come (and no interrupt_deferral holds
// it back); which one (the first), or 0.
bool interrupted();
int interrupt_signal();

// While one lives, interrupted() answers false: a step that must run to
// its end once begun (a write's commit round, an undo, a repair round, an
// output written in place) is not cut short; the signal counts again
// after it.
class interrupt_deferral {
 public:
  interrupt_deferral();
  ~interrupt_deferral();
  interrupt_deferral(const interrupt_deferral&) = delete;
  interrupt_deferral& operator=(const interrupt_deferral&) = delete;
};

// Lives for the life of a worker thread (io/workers, the chunk pipeline):
// the thread takes none of those signals itself, so that the handler runs
// on the thread that began the run, and is woken out of a call it is
// blocked in (a write to a stalled pipe) when one comes: the handler sends
// it a signal of its own, which only interrupts the call.
class worker_signal_scope {
 public:
  worker_signal_scope();
  ~worker_signal_scope();
  worker_signal_scope(const worker_signal_scope&) = delete;
  worker_signal_scope& operator=(const worker_signal_scope&) = delete;

 private:
  int slot_ = -1;
};

// Ends the process by the signal that interrupted it: its default action
// restored, the signal unblocked and raised again. Only after the run
// cleaned up; returns only when nothing interrupted the run.
void end_by_interrupt();

// Test hooks. The nth following fault point (io/file.h) raises sig, once,
// on the thread that reaches it, and carries on as it would have; n = 0
// disarms it. clear_interrupt forgets a signal that came.
void set_signal_countdown(int n, int sig);
void clear_interrupt();

// Called by every fault point: fires the armed signal when its turn has come.
void tick_signal_countdown();
