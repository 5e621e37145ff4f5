// The DLL's entry point: on an explicit unload it runs the library's handler, removes the window
// class and runs the last handler; as a thread ends, the thread-end handler; at process exit it
// does nothing, since the process takes everything with it.
#include "platform/module.h"

#include <windows.h>

#include "platform/background.h"
#include "platform/messages.h"

namespace platform {

namespace {
bool (*unloadHandler)() = nullptr;
void (*lastHandler)() = nullptr;
}

void SetUnloadHandler(bool (*handler)()) { unloadHandler = handler; }
void AtUnload(void (*handler)()) { lastHandler = handler; }

}  // namespace platform

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    // Every thread that ends (the host's too) gives back what a library kept for it.
    if (reason == DLL_THREAD_DETACH) platform::ThreadEnds();
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        if (platform::unloadHandler != nullptr && !platform::unloadHandler()) return TRUE;
        platform::ReleaseMessageQueue();
        if (platform::lastHandler != nullptr) platform::lastHandler();
    }
    return TRUE;
}
