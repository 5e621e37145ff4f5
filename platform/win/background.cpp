// The background query's signal (a manual-reset event), and the detached thread, which holds a reference to the DLL and ends with FreeLibraryAndExitThread: a
// FreeLibrary of the host's while it runs unloads the DLL only when the thread has left it.
#include "platform/background.h"

#include <windows.h>

#include <new>

namespace platform {

Signal::Signal() {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    native_ = event == nullptr ? -1 : reinterpret_cast<std::intptr_t>(event);
}

Signal::~Signal() {
    if (native_ != -1) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

void Signal::Set() {
    set_.store(true, std::memory_order_release);
    if (native_ != -1) SetEvent(reinterpret_cast<HANDLE>(native_));
}

namespace {

bool WaitOn(const Signal& signal, int milliseconds) {
    if (signal.IsSet()) return true;
    if (signal.Native() == -1) {
        // No event: the flag is looked at every 10 ms.
        const ULONGLONG end = GetTickCount64() + (milliseconds < 0 ? 0 : milliseconds);
        while (!signal.IsSet()) {
            if (milliseconds >= 0 && GetTickCount64() >= end) return false;
            Sleep(10);
        }
        return true;
    }
    WaitForSingleObject(reinterpret_cast<HANDLE>(signal.Native()),
                        milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds));
    return signal.IsSet();
}

}  // namespace

bool Signal::Wait(int milliseconds) const { return WaitOn(*this, milliseconds); }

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

}  // namespace

void ScheduleThisThreadAs(ThreadRole role) {
    // The thread that times the exchanges has no receive time from the system to rely on: it is
    // woken ahead of the host's threads and the workers.
    SetThreadPriority(GetCurrentThread(), role == ThreadRole::kTiming
                                              ? THREAD_PRIORITY_HIGHEST
                                              : THREAD_PRIORITY_BELOW_NORMAL);
}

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

}  // namespace platform

namespace platform {

void AtFork(void (*)(), void (*)(), void (*)()) {}

bool HasWindows() { return true; }
void PostToWindow(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam,
                  std::intptr_t lParam) {
    PostMessageA(reinterpret_cast<HWND>(window), message, wParam, lParam);
}

}  // namespace platform
