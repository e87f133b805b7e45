// The stop: SIGTERM or SIGINT ends the server once it has written out what
// it holds, and then by that same signal.
//
// The receiving thread takes the signals; the writing thread blocks them, so
// that a reader that does not read cannot keep a signal from being seen. The
// handler marks the stop, gives both signals their default action back, so
// that a second one ends the server at once whatever it waits for, and wakes
// the writing thread. A signal that lands after the receiving thread looked
// at the mark and before it blocks in its receive would leave it waiting for
// the next datagram; so the writing thread interrupts it with SIGURG, which
// is ignored unless handled, until it says it has stopped.
#pragma once

// Blocks the stop signals in the calling thread, the receiving one, and so
// in the writing thread it is about to start.
void block_stop_signals();

// Receiving thread: takes the stop signals from here on; a stop wakes the
// writing thread through `wake_writer`.
void take_stop_signals(int wake_writer);

// True once a stop signal came.
bool stop_requested();

// Receiving thread: nothing more will be received.
void receiver_stopped();

// Writing thread: whether the receiving thread has stopped; if not, makes
// its receive return so that it looks at the mark.
bool receiver_has_stopped();
void interrupt_receiver();

// Writing thread, once everything is written: ends the process by the
// signal that stopped it.
[[noreturn]] void end_by_stop_signal();
