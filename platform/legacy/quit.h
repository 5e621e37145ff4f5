// The WM_QUIT that a QuitKept keeps, for the two implementations of the message queue: one
// state and one rule for both, each system posting the quit again its own way.
#pragma once

#include <cstdint>

namespace platform::quit {

// A pass of DispatchWaitingMessages took a WM_QUIT: it is kept while a QuitKept lives on the
// thread and none is kept yet, else dropped.
void Taken(std::uintptr_t exitCode);

// Posts a quit with the exit code to the calling thread again (each system's messages.cpp).
void PostAgain(std::uintptr_t exitCode);

}  // namespace platform::quit
