// The kept WM_QUIT of the calling thread, the same on every system.
#include "platform/legacy/quit.h"

#include "platform/legacy/messages.h"

namespace platform {

namespace {
struct KeptQuit {
    int keepers = 0;
    bool kept = false;
    std::uintptr_t exitCode = 0;
};
thread_local KeptQuit keptQuit;
}  // namespace

QuitKept::QuitKept() { ++keptQuit.keepers; }

QuitKept::~QuitKept() {
    if (--keptQuit.keepers > 0 || !keptQuit.kept) return;
    keptQuit.kept = false;
    quit::PostAgain(keptQuit.exitCode);
}

void quit::Taken(std::uintptr_t exitCode) {
    if (keptQuit.keepers == 0 || keptQuit.kept) return;
    keptQuit.kept = true;
    keptQuit.exitCode = exitCode;
}

}  // namespace platform
