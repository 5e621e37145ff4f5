// The door between the library's threads and OpenSSL's clean-up.
#include "platform/openssl/use.h"
#include "platform/process.h"  // the thread's end, a slot of its own (no system call)

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace platform::openssl {

namespace {

// How long the exit handler waits for those inside: they only compute (a key share, a certificate
// parsed) or read certificate files, which ends early once the door is closing, so this is a
// bound for a stuck machine (thousands of threads under a sanitizer), not a wait expected.
constexpr int kExitWaitMs = 10000;

std::atomic<int> inside{0};
std::atomic<bool> closed{false};
std::atomic<std::thread::id> exiting{};  // the thread that closed the door

void Nap(std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); }

// Run as the process begins to exit, and by OpenSSL's clean-up (at exit, or where the host calls
// it) before it frees anything.
[[maybe_unused]] void CloseTheDoor() {
    // (Closed at most twice, on exit and in OpenSSL's clean-up: the first closer is the one.)
    if (!closed.load(std::memory_order_seq_cst)) exiting.store(std::this_thread::get_id());
    closed.store(true, std::memory_order_seq_cst);
    for (int i = 0; i < kExitWaitMs && inside.load(std::memory_order_seq_cst) > 0; ++i)
        Nap(std::chrono::milliseconds(1));
}

void Enter() {
    inside.fetch_add(1, std::memory_order_seq_cst);
    if (!closed.load(std::memory_order_seq_cst)) return;
    // The process is ending. The thread that runs exit() goes on (a later exit handler of the
    // host's may still ask for the time); every other one waits here for the end.
    if (std::this_thread::get_id() == exiting.load()) return;
    inside.fetch_sub(1, std::memory_order_seq_cst);
    for (;;) Nap(std::chrono::milliseconds(100));
}

void Leave() { inside.fetch_sub(1, std::memory_order_seq_cst); }

std::once_flag once;
bool started = false;
std::atomic<bool (*)()> stayLoaded{nullptr};
std::atomic<void (*)(void (*)())> atUnload{nullptr};

void GiveBackThreadState() {
    const InUse inUse;
    OPENSSL_thread_stop();
}

#ifdef SNTP_OPENSSL_PRIVATE
// OpenSSL is linked into the library and no one else's. Its clean-up at exit would be registered
// with the process's exit (where the library is a DLL, it would run in a DLL already unloaded):
// it is not registered. As the process ends, the system has already ended every other thread;
// as the library is unloaded (when none of its threads runs: each holds the library), OpenSSL is
// cleaned up; each thread that ends gives back OpenSSL's state of it. No configuration file is
// read: the library's OpenSSL is its own, configured by its code alone, and a file on a path that
// any user of the machine may create must not load a provider into every program that uses it.
void Start() {
    AtThreadEnd(GiveBackThreadState);
    if (void (*unload)(void (*)()) = atUnload.load())
        unload([] {
            if (started) OPENSSL_cleanup();
        });
    started = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                                      OPENSSL_INIT_NO_LOAD_CONFIG,
                                  nullptr) == 1;
}
#else
// OpenSSL is the system's, shared with the host and other libraries; its clean-up runs at exit,
// registered by whoever initialised it first.
void Start() {
    // The door's handler is one of OpenSSL's own stop handlers, which its clean-up calls before it
    // frees anything, whoever initialised OpenSSL and whenever (also while this thread is in the
    // middle of the first initialisation). It is registered before any initialisation, so that no
    // moment is left in which the clean-up could run without it. OpenSSL keeps the address, so the
    // library stays loaded from here on.
    bool (*stay)() = stayLoaded.load();
    if ((stay != nullptr && !stay()) || OPENSSL_atexit(CloseTheDoor) != 1) return;
    // The library's threads give back OpenSSL's state of the thread inside the door as they end;
    // the system's own clean-up of it, at the thread's end, would run while OpenSSL's clean-up
    // frees the rest (a double free, seen with AddressSanitizer).
    AtThreadEnd(GiveBackThreadState);
    const InUse inUse;
    // The door also closes as the process begins to exit, before OpenSSL's clean-up starts: its
    // list of stop handlers is taken when it starts, so a first initialisation still running then
    // (libssl's, which comes after this) would leave that one behind. OpenSSL registers its
    // clean-up at its first initialisation with any option (the step here adds only its error
    // texts, which the full one loads too); this handler, registered after it, runs before it.
    started = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1 &&
              std::atexit(CloseTheDoor) == 0;
}
#endif

}  // namespace

void SetProcessLife(bool (*stay)(), void (*unload)(void (*)())) {
    stayLoaded.store(stay);
    atUnload.store(unload);
}

bool Started() {
    std::call_once(once, Start);
    return started;
}

// A child of fork() has the forking thread alone: no one of the others is inside there.
void AfterForkInChild() { inside.store(0); }

bool Closing() { return closed.load(std::memory_order_relaxed); }

InUse::InUse() { Enter(); }
InUse::~InUse() { Leave(); }

Waiting::Waiting() { Leave(); }
Waiting::~Waiting() { Enter(); }

}  // namespace platform::openssl
