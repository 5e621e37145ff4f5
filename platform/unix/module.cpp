// Runs the library's unload handler when the shared object is unloaded. A shared object cannot
// tell dlclose from the end of the process, so it runs at exit too, where other threads may still
// be inside the library: the handler says whether anything may be freed (the main thread's message
// queue is freed last, here, when it may).
#include "platform/module.h"

#include "platform/messages.h"

namespace platform {

namespace {
bool (*unloadHandler)() = nullptr;

__attribute__((destructor)) void RunUnloadHandler() {
    if (unloadHandler != nullptr && !unloadHandler()) return;
    ReleaseMessageQueue();
}
}  // namespace

void SetUnloadHandler(bool (*handler)()) { unloadHandler = handler; }

}  // namespace platform
