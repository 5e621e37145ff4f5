// The loop of the queries in the background: one thread of the library drives the calls of every
// query in the background from one wait over all their sockets: their exchanges, and the
// connections of their key establishments. Only what waits for the system runs on a worker, of at
// most sixteen, each of which ends when no such work waits: a name to look up. The loop's thread starts with the first
// query and ends when it has had none for a tenth of a second. While either runs, the library stays
// loaded (platform::StartDetached).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "sntp/extended/engine.h"

namespace sntp::loop {

enum class End {
    kEnded,    // the call ended: its ending is given
    kFailed,   // the library ran out of memory, or the system gave no thread for its work
    kDropped,  // dropped before it ended
};

// Told once for each call, on the loop's thread, with no lock of the loop's held: how it ended,
// and with kEnded the ending.
using Finished = std::function<void(End, const CallEnding*)>;

// Hands a call to the loop under `id`; false where the system gives no thread for the loop.
bool Start(std::uint64_t id, std::unique_ptr<Call> call, Finished finished);

// The call `id` is no longer wanted: the loop, woken at once, closes its sockets and connections,
// and tells it as kDropped once a look-up of its that runs on a worker has returned.
void Drop(std::uint64_t id);

}  // namespace sntp::loop
