// Ctrl-C and termination requests, turned into a flag that long-running loops poll, so that a
// stopped run still tears down properly (the output log flushed and closed, the device released,
// no half-written output left behind).
#pragma once

inline constexpr int kInterruptedStatus = 130;  // exit status after Ctrl-C, as a shell reports it

// Installs handlers for SIGINT and SIGTERM that only set the flag. Once per process.
void InterruptInstallHandlers();

// True once SIGINT or SIGTERM has arrived. Async-signal-safe to set, cheap to poll.
bool InterruptRequested();

// Sets the flag as a signal would (for tests) or clears it.
void InterruptSetRequested(bool requested);
