// What happens when the library is unloaded from a process that keeps running.
#pragma once

namespace platform {

// The handler runs when the library is unloaded (FreeLibrary, dlclose; on POSIX systems also as
// the process ends, which a shared object cannot tell apart). It must make no start-up or clean-up
// call of Windows Sockets. It returns whether the platform's own state (the message queue) may be
// freed too: not while a call of another thread may still use it.
void SetUnloadHandler(bool (*handler)());

}  // namespace platform
