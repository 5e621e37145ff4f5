// The process's life on Windows: threads of the library's own that no one joins, each holding a
// reference to the DLL and ending with FreeLibraryAndExitThread (a FreeLibrary of the host's while
// one runs unloads the DLL only when the thread has left it), and the DLL's entry point: on an
// explicit unload it runs the library's handler (which frees its state, the window class of its
// message queue last) and then the last handler; as a thread ends, the thread-end handler; at
// process exit it does nothing, since the process takes everything with it. Windows has no fork().
#include "platform/process.h"

#include <windows.h>

#include <new>

namespace platform {

namespace {

struct Start {
    void (*work)(void*);
    void* argument;
    HMODULE module;
};

DWORD WINAPI RunDetached(void* start) {
    const Start s = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    s.work(s.argument);
    ThreadEnds();
    FreeLibraryAndExitThread(s.module, 0);
}

bool (*unloadHandler)() = nullptr;
void (*lastHandler)() = nullptr;

}  // namespace

// Each thread of the library's holds the module while it runs.
bool StayLoaded() { return true; }

bool StartDetached(void (*work)(void*), void* argument) {
    // The reference is taken here, before the thread exists, so that a FreeLibrary that follows
    // this call at once cannot unload the DLL under the thread.
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&StartDetached), &module))
        return false;
    Start* start = new (std::nothrow) Start{work, argument, module};
    if (start == nullptr) {
        FreeLibrary(module);
        return false;
    }
    HANDLE thread = CreateThread(nullptr, 0, RunDetached, start, 0, nullptr);
    if (thread == nullptr) {
        delete start;
        FreeLibrary(module);
        return false;
    }
    CloseHandle(thread);
    return true;
}

void AtFork(void (*)(), void (*)(), void (*)()) {}

void SetUnloadHandler(bool (*handler)()) { unloadHandler = handler; }
void AtUnload(void (*handler)()) { lastHandler = handler; }

}  // namespace platform

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    // Every thread that ends (the host's too) gives back what a library kept for it.
    if (reason == DLL_THREAD_DETACH) platform::ThreadEnds();
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        if (platform::unloadHandler != nullptr && !platform::unloadHandler()) return TRUE;
        if (platform::lastHandler != nullptr) platform::lastHandler();
    }
    return TRUE;
}
