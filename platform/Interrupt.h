// Ctrl-C and termination requests, turned into a flag that long-running loops poll, so that a
// stopped run still tears down properly (the output log flushed and closed, the device released,
// no half-written output left behind).
#pragma once

inline constexpr int kInterruptedStatus = 130;  // exit status after Ctrl-C, as a shell reports it

// Installs handlers for SIGINT, SIGTERM, SIGHUP (the terminal closed) and SIGPIPE (the reader of
// a pipe we write went away) that only set the flag: each of them would otherwise kill the
// process mid-write, leaving temporary files and losing buffered output. A write to a closed
// pipe then fails with EPIPE and is reported as any failed write. Once per process.
void InterruptInstallHandlers();

// Installs them again, when they were installed, and unblocks them in the calling thread: the
// audio libraries PortAudio loads (JACK's client among them) block SIGPIPE in the thread that
// starts them, so a SIGPIPE sent to the process would wait for ever. Called on the run-loop
// thread after the audio system has started.
void InterruptRestoreHandlers();

// True once one of those signals has arrived. Async-signal-safe to set, cheap to poll.
bool InterruptRequested();

// Sets the flag as a signal would (for tests) or clears it.
void InterruptSetRequested(bool requested);
