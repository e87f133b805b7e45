// The stop: SIGTERM, SIGINT or SIGHUP ends the server once it has written
// out what it holds, and then by that same signal.
//
// The receiving thread takes the signals; the writing thread blocks them, so
// that a reader that does not read cannot keep a signal from being seen. The
// handler marks the stop, gives every stop signal its default action back,
// so that a second one ends the server at once whatever it waits for, and
// wakes the writing thread. A signal that lands after the receiving thread
// looked at the mark and before it blocks in its receive would leave it
// waiting for the next datagram; so the writing thread interrupts it with
// SIGURG, which is ignored unless handled, until it says it has stopped.
//
// The writing thread looks at the phase of the stop and then sleeps. So each
// change of the phase, the stop asked for and the receiving thread done,
// wakes it, whether it sleeps yet or not: the sleeping flags of wakeups.hpp
// cover only the backlog's positions.
#pragma once

#include "texts.hpp"

#include <array>
#include <csignal>

// The stop signals, the one list that the mask, the handlers and the
// filter's rule are made from. One that `stays_ignored` is left alone where
// it was ignored at start: a hang-up, under nohup.
struct StopSignal {
	int number;
	bool stays_ignored;
};
constexpr std::array<StopSignal, 3> stop_signals{{
    {SIGTERM, false},
    {SIGINT, false},
    {SIGHUP, true},
}};

// Blocks the stop signals in the calling thread, and so in every thread it
// starts from here on: the writer must start with them blocked.
Failure block_stop_signals();

// The calling thread, the receiving one, takes the stop signals from here
// on and is the one a stop interrupts; a stop wakes the writing thread
// through `writer_wakeup`. SIGHUP stays ignored where it was ignored at
// start (nohup).
Failure take_stop_signals(int writer_wakeup);

// True once a stop signal came.
bool stop_requested();

// The stop signal that came; 0 before one came.
int stop_signal_taken();

// The error of the receive that failed, once the receiving thread said so;
// else 0.
int receive_failure();

// Receiving thread: nothing more will be received. Wakes the writing thread.
void receiver_stopped();

// Receiving thread: a receive failed with `error`. The server ends as for a
// stop, once what it received is written, and then with the failure's report.
// Wakes the writing thread.
void receiver_failed(int error);

// How far a stop has come, as the writing thread sees it.
enum class StopPhase {
	none,
	receiving, // asked for; the receiving thread may still hand on datagrams
	received,  // the receiving thread has stopped, or failed: what it handed on is all
};

// Writing thread: the phase, looked at before the backlog, so that once it
// is `received` the backlog read after it is complete.
StopPhase stop_phase();

// Writing thread, idle while the receiving thread has not stopped: makes
// its receive return so that it sees the stop. Returns how long the writer
// may sleep before it interrupts again: `limit_ms` (-1: no limit), shortened.
int interrupt_receiver(int limit_ms);

// Sends `sig` to the calling thread; returns only where the thread ignores
// or blocks it.
void signal_this_thread(int sig);
