// The one way out of a running process. Whatever asks for the end — SIGTERM or
// SIGINT, the parent's death, a failed write of the stream — makes a
// termination request; the end-of-process handler registered by the entry
// point then runs once, on the main queue, and nothing else ever tears down.
//
// Signals: from takeSignals() on, SIGTERM and SIGINT are blocked in every
// thread but one, the signal thread, which takes each arrival with sigwait().
// Their dispositions stay the default (never "ignore"), so an arrival is never
// discarded: it waits, pending, until the signal thread takes it. Until arm()
// there is nothing to tear down and the signal thread ends the process at once
// as the signal's default action would; from arm() on, an arrival is a
// termination request. No other thread ever sees these signals, so they never
// interrupt a system call of the audio path.
#pragma once

#include <chrono>
#include <functional>

namespace quenvar::termination {

// How long the end of the process waits on the stream's reader. After a
// termination request, the frames already taken from the audio system still
// reach a reader that reads; once the reader has taken nothing for
// kReaderStallLimit, or is not done kReaderDrainLimit after the request, the
// rest of the stream is given up, so a stop never waits on a reader longer.
inline constexpr std::chrono::milliseconds kReaderStallLimit{200};
inline constexpr std::chrono::milliseconds kReaderDrainLimit{500};

// First thing in main, before any other thread exists: blocks SIGTERM and
// SIGINT in the calling thread (every later thread inherits the block), sets
// both to their default action and starts the signal thread.
void takeSignals();

// From now on SIGTERM and SIGINT are termination requests, and a request runs
// `handler` once on the main queue (once the main queue is serviced: a request
// made during start-up is acted on when start-up hands the main thread to
// it). Called once, on the main thread. A request made before arm() is kept
// and acted on from arm() on.
void arm(std::function<void()> handler);

// Asks for the end of the process. Callable from any thread, and from a
// signal handler: takes no lock, allocates nothing and never blocks. Only the
// first request counts.
void request();

// True once a termination request was made.
bool requested();

// A descriptor that becomes readable once a request was made and stays
// readable: a thread that waits on something else (a write to a pipe whose
// reader stalled) polls it as well, so that a request wakes it.
int descriptor();

}  // namespace quenvar::termination
