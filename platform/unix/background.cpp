// The background query's signal (an eventfd), and its threads' scheduling, over POSIX threads.
#include "platform/background.h"
#include "platform/unix/eventfd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace platform {

Signal::Signal() {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    native_ = fd;
}

Signal::~Signal() {
    if (native_ != -1) close(static_cast<int>(native_));
}

void Signal::Set() {
    set_.store(true, std::memory_order_release);
    if (native_ == -1) return;
    // Never read: once written, it polls readable for good.
    RaiseEventCount(static_cast<int>(native_));
}

namespace {

std::int64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits on the signal's descriptor; whether it is set.
bool WaitOn(const Signal& signal, int milliseconds) {
    const std::int64_t end = milliseconds < 0 ? 0 : NowMs() + milliseconds;
    for (;;) {
        if (signal.IsSet()) return true;
        int left = -1;
        if (milliseconds >= 0) {
            const std::int64_t rest = end - NowMs();
            if (rest <= 0) return false;
            left = static_cast<int>(rest);
        }
        if (signal.Native() == -1) {
            // No descriptor: the flag is looked at every 10 ms.
            const timespec step{0, 10 * 1000000L};
            nanosleep(&step, nullptr);
            continue;
        }
        pollfd p{static_cast<int>(signal.Native()), POLLIN, 0};
        poll(&p, 1, left);
    }
}

}  // namespace

bool Signal::Wait(int milliseconds) const { return WaitOn(*this, milliseconds); }

void ScheduleThisThreadAs(ThreadRole role) {
    // Only lowering is open to every program: the timing thread keeps the host's priority (the
    // kernel's receive times make its T4 whatever the scheduler does), a worker yields to it.
    if (role != ThreadRole::kWorker) return;
    const auto self = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, self);
    if (errno == 0) setpriority(PRIO_PROCESS, self, std::min(nice + 5, 19));
}

bool HasWindows() { return false; }
void PostToWindow(std::uintptr_t, std::uint32_t, std::uintptr_t, std::intptr_t) {}

}  // namespace platform
