// How one thread sleeps until the other wakes it, over an eventfd whose
// count stays until read, so a wake-up sent just before the other thread
// sleeps is not lost.
#pragma once

// A new wake-up, nobody waiting on it; `what` names the job in a failure report.
int make_wakeup(const char *what);

// Wakes a thread sleeping in `sleep_on(event, ...)`; `what` names the job of
// the calling thread in a failure report.
void wake(int event, const char *what);

// Sleeps until `event` is signalled or `timeout_ms` passes (-1: no limit).
// `watched`, unless -1, is a descriptor whose error ends the sleep too: true
// when it did.
bool sleep_on(int event, int timeout_ms, const char *what, int watched = -1);
