// What the library's calls need of the process beside the queries: a signal for a query's end
// that the system's own waits see, the one lock type, the handler around fork(), an object that
// lasts while the process exits, a window to post an end to, and the unwinding of a cancelled
// thread. The engine gives them, so that the
// library reaches the system through the engine alone.
#pragma once

#include "platform/background.h"
#include "platform/cancel.h"
#include "platform/lasting.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace sntp {

using platform::AtFork;
using platform::HasWindows;
using platform::Lasting;
using platform::Locked;
using platform::Mutex;
using platform::PostToWindow;
using platform::Signal;
using platform::ThreadCancellation;

}  // namespace sntp
