// How one thread sleeps until the other wakes it, over an eventfd whose
// count stays until read, so a wake-up sent just before the other thread
// sleeps is not lost.
#pragma once

// Wakes a thread sleeping in `sleep_on(event, ...)`; `what` names the job of
// the calling thread in a failure report.
void wake(int event, const char *what);

// Sleeps until `event` is signalled or `timeout_ms` passes (-1: no limit).
// `out_pipe`, unless -1, is a pipe watched for its reader going away.
void sleep_on(int event, int out_pipe, int timeout_ms, const char *what);
