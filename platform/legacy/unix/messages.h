// What the POSIX message queue (messages.cpp) offers beyond platform/legacy/messages.h: how the sockets
// hand their descriptors to the thread's queue, which turns readiness into notification messages
// the way WSAAsyncSelect does on Windows, and how a WM_QUIT reaches a thread's queue.
#pragma once

#include <cstdint>

#include "platform/legacy/messages.h"

namespace platform::queue {

// Notification codes carried in the low word of lParam, as Windows Sockets numbers them.
constexpr std::intptr_t kFD_READ = 0x01;
constexpr std::intptr_t kFD_WRITE = 0x02;

// From now on, readiness of `fd` is announced to `window` as `message` (wParam = fd,
// lParam = the notification code). A read notification is announced once and then again only
// after Rearm, as Windows Sockets re-enables FD_READ only after a receive.
void Watch(MessageWindow& window, int fd, std::uint32_t message);
void Rearm(MessageWindow& window);
void WantWrite(MessageWindow& window, bool wanted);
void Unwatch(MessageWindow& window);

// The calling thread's queue by its identity; a WM_QUIT posted to a queue from any thread (what
// PostThreadMessage does on Windows), and one taken from the calling thread's queue, the other
// messages left where they are.
std::uintptr_t CurrentQueue();
void PostQuit(std::uintptr_t queue, std::uintptr_t exitCode);
bool TakeQuit(std::uintptr_t* exitCode);

}  // namespace platform::queue
