// What a host does to a thread's message queue that the library never does: post a WM_QUIT to a
// thread from any thread, and take one from the calling thread's queue (a host's message loop ends
// on it), the other messages left where they are.
#pragma once

#include <cstdint>

namespace support {

using ThreadQueueId = std::uintptr_t;
ThreadQueueId CurrentThreadQueue();
void PostQuitMessageTo(ThreadQueueId thread, std::uintptr_t exitCode = 0);
bool TakeQuitMessage(std::uintptr_t* exitCode = nullptr);

}  // namespace support
