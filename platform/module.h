// What happens when the library is unloaded from a process that keeps running.
#pragma once

namespace platform {

// The handler runs when the library is unloaded (FreeLibrary, dlclose; on POSIX systems also as
// the process ends, which a shared object cannot tell apart). It must make no start-up or clean-up
// call of Windows Sockets. It returns whether the platform's own state (the message queue) may be
// freed too: not while a call of another thread may still use it.
void SetUnloadHandler(bool (*handler)());

}  // namespace platform

namespace platform {

// A second handler, run on Windows as the DLL is unloaded explicitly (FreeLibrary) after the
// library's handler allowed the platform's state to be freed, as the last act: a library linked
// into the DLL frees its own state (OpenSSL's clean-up). One handler; null for none.
void AtUnload(void (*handler)());

}  // namespace platform
