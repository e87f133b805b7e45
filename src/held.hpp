// The memory of what the server received and has not written yet: the batch
// just received, and the backlog. Under the service manager it is a memfd
// kept in the manager's store, so that it outlives a server that is killed:
// the next server on the socket is handed it, and what waits there is
// written before anything newer. By hand it is anonymous memory, gone with
// the process.
#pragma once

#include "backlog.hpp"
#include "batch.hpp"
#include "handover.hpp"
#include "lines.hpp"
#include "socket.hpp"
#include "texts.hpp"

struct Held {
	Backlog backlog;
	Batch &batch;
};

// Where the memory lies, and whether another process keeps it too.
struct Memory {
	char *start = nullptr;
	bool shared = false;
};

// The memory, made, or taken over from the server before on `sock`, whose
// bytes then wait in it. What that one's last write was writing may show
// twice; that is told. A memory that does not check out whole (kept.hpp),
// or is not sealed as this server seals it, is not taken and is replaced;
// that is told, unless it checks out and held nothing.
Failure take_memory(const Handover &handed, const Socket &sock, Memory &memory);

// The memory's parts, as it is laid out.
Held held_in(const Memory &memory);

// The process is failing: a memory taken over with bytes in it, none of
// which were written since, is marked, so that the next server does not
// fail the same way on it.
void mark_failed_memory();
