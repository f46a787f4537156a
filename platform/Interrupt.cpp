/*
 * Turns four signals into one atomic flag for loops to poll, and can reinstate the handlers and
 * unblock the signals later.
 */
#include "platform/Interrupt.h"

#include <atomic>
#include <pthread.h>

#include <csignal>

namespace {

std::atomic<bool> gInterrupted{false};
bool gInstalled = false;
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

extern "C" void OnInterrupt(int) { gInterrupted.store(true, std::memory_order_relaxed); }

}  // namespace

void InterruptInstallHandlers() {
  struct sigaction action {};
  // The flags stay 0, without SA_RESTART, so a blocking read cut short by a signal fails with
  // EINTR instead of resuming.
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    sigaction(signal, &action, nullptr);
  }
  gInstalled = true;
}

void InterruptRestoreHandlers() {
  if (!gInstalled) {
    return;
  }
  // Handlers go in before the unblocking below: a pending signal is delivered at once, and the
  // default action would kill the process.
  InterruptInstallHandlers();
  sigset_t ours;
  sigemptyset(&ours);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    sigaddset(&ours, signal);
  }
  pthread_sigmask(SIG_UNBLOCK, &ours, nullptr);
}

bool InterruptRequested() { return gInterrupted.load(std::memory_order_relaxed); }

void InterruptSetRequested(bool requested) { gInterrupted.store(requested, std::memory_order_relaxed); }
