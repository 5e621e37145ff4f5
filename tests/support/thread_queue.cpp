/*
 * Gives each thread a queue id, posts a quit carrying an exit code to a thread's queue, and takes
 * a pending quit from the caller's own queue. Windows uses its thread messages, where the id is
 * the thread id; other systems use the platform layer's queue calls.
 */
#include "tests/support/thread_queue.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/legacy/unix/messages.h"
#endif

namespace support {

#ifdef _WIN32
ThreadQueueId CurrentThreadQueue() { return GetCurrentThreadId(); }

void PostQuitMessageTo(ThreadQueueId thread, std::uintptr_t exitCode) {
    PostThreadMessageA(static_cast<DWORD>(thread), WM_QUIT, static_cast<WPARAM>(exitCode), 0);
}

bool TakeQuitMessage(std::uintptr_t* exitCode) {
    MSG message;
    // The WM_QUIT-only filter removes just the quit and leaves every other message queued; no quit
    // means false.
    if (PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) == 0) return false;
    // The exit code rides in wParam; a null pointer only asks whether a quit was waiting.
    if (exitCode != nullptr) *exitCode = message.wParam;
    return true;
}
#else
ThreadQueueId CurrentThreadQueue() { return platform::queue::CurrentQueue(); }

void PostQuitMessageTo(ThreadQueueId thread, std::uintptr_t exitCode) {
    platform::queue::PostQuit(thread, exitCode);
}

bool TakeQuitMessage(std::uintptr_t* exitCode) { return platform::queue::TakeQuit(exitCode); }
#endif

}  // namespace support
