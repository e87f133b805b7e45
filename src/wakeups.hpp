// How each thread sleeps until the other wakes it: the writing thread until
// more waits in the backlog, the receiving thread until the backlog has room.
//
// A store-then-load handshake: each side publishes its position in the
// backlog and then reads the other's sleeping flag; the sleeper sets its flag
// and then reads the position once more. So either the sleeper sees the new
// position or the publisher sees the flag and wakes it. That needs a store
// followed by a load of another variable to stay in order, which only
// sequentially consistent operations promise (on arm64 as on x86-64): the
// flags, like the positions each thread publishes and loads of the other's
// (backlog.hpp), are stored and loaded with the default ordering.
// A wake-up is an eventfd, whose count stays until read, so one sent just
// before the other thread sleeps is not lost. What the writer looks at only
// before it sleeps, a reading due or the stop's phase, is not covered by the
// flags: for that it is woken whether it sleeps yet or not.
#pragma once

#include "backlog.hpp"
#include "texts.hpp"

#include <atomic>
#include <cstdint>

struct Wakeups {
	std::atomic<bool> writer_sleeps{false};
	std::atomic<bool> receiver_sleeps{false};
	const int writer_event; // a stop signal wakes the writer here too
	const int receiver_event;
};

// Leaves a wake-up on `event`, which stays until it is read; a full count is
// one already. Safe in a signal handler. `what` names the job of the calling
// thread in a failure.
Failure wake_up(int event, const char *what);

// The two wake-ups, nobody waiting on them; `fault` says where they could
// not be made.
Wakeups make_wakeups(Failure &fault);

// The calls below fail only where a wake-up's own calls do: as the job of
// the thread that makes them.

// Receiving thread, after publishing: wakes the writing thread if it sleeps.
Failure wake_writer_if_asleep(Wakeups &wakeups);

// Receiving thread, for what the flags do not cover (a reading due): wakes
// the writing thread, whether it sleeps yet or not.
Failure wake_writer(const Wakeups &wakeups);

// Receiving thread: wakes the writer, which must be at work to free room,
// then sleeps until the backlog has room for `size` more bytes, or
// `timeout_ms` passes.
Failure sleep_for_room(Wakeups &wakeups, const Backlog &backlog, std::uint64_t size,
                       int timeout_ms);

// Writing thread, after publishing: wakes the receiving thread if it sleeps.
Failure wake_receiver_if_asleep(Wakeups &wakeups);

// Writing thread, with nothing to write: sleeps until more waits beyond
// `drain`, or `timeout_ms` passes (-1: no limit). `watched`, unless -1, is a
// descriptor whose error ends the sleep too: `watched_failed` says it did.
Failure sleep_until_more(Wakeups &wakeups, const Backlog &backlog, const Drain &drain,
                         int timeout_ms, int watched, bool &watched_failed);

// Writing thread: sleeps `timeout_ms` unless a stop wakes it; the receiving
// thread does not.
Failure rest_writer(const Wakeups &wakeups, int timeout_ms);
