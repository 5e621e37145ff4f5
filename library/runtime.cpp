// The process's instances of the library and the one handler around fork().
#include "library/runtime.h"

namespace library {

namespace {

// Around fork(), in the forking thread: every lock of the process's instances is taken, in the
// order in which the library's calls nest them (a handle's table before the loop, the loop before
// the store and the key establishment), so that the child's copies are whole and no lock of them
// is held there by a thread that did not come along.
void BeforeFork() {
    Runtime& r = TheRuntime();
    r.queries.lock.lock();
    r.background->BeforeFork();
    r.cookies.BeforeFork();
    r.keys.BeforeFork();
}

void AfterForkInParent() {
    Runtime& r = TheRuntime();
    r.keys.AfterForkInParent();
    r.cookies.AfterForkInParent();
    r.background->AfterForkInParent();
    r.queries.lock.unlock();
}

// The child's only thread is the forking one.
void AfterForkInChild() {
    Runtime& r = TheRuntime();
    r.keys.AfterForkInChild();
    r.cookies.AfterForkInChild();
    r.background = new sntp::BackgroundLoop(r.keys, r.cookies);
    r.queries.ForgetInherited();
}

}  // namespace

sntp::CallServices Runtime::Services() { return {sntp::SystemExchange(), keys, cookies}; }

Runtime& TheRuntime() {
    static Runtime& runtime = [&]() -> Runtime& {
        Runtime& made = sntp::Lasting<Runtime>();
        sntp::AtFork(BeforeFork, AfterForkInParent, AfterForkInChild);
        return made;
    }();
    return runtime;
}

}  // namespace library
