// The one lock type of the library, for code above the platform.
#pragma once

#include <mutex>

namespace platform {

// The one lock type of the library: std::mutex (the tool chain file picks MinGW's -posix
// compilers, which have it), held for a scope with Locked.
using Mutex = std::mutex;
using Locked = std::lock_guard<std::mutex>;

}  // namespace platform
