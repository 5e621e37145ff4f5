// The background query's signal (a manual-reset event), its threads' scheduling, and the posting
// of its end to a window.
#include "platform/background.h"

#include <windows.h>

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

void ScheduleThisThreadAs(ThreadRole role) {
    // The thread that times the exchanges has no receive time from the system to rely on: it is
    // woken ahead of the host's threads and the workers.
    SetThreadPriority(GetCurrentThread(), role == ThreadRole::kTiming
                                              ? THREAD_PRIORITY_HIGHEST
                                              : THREAD_PRIORITY_BELOW_NORMAL);
}

bool HasWindows() { return true; }
void PostToWindow(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam,
                  std::intptr_t lParam) {
    PostMessageA(reinterpret_cast<HWND>(window), message, wParam, lParam);
}

}  // namespace platform
