// The door between the library's threads and OpenSSL's exit-time clean-up.
#include "platform/extended/openssl_use.h"
#include "platform/background.h"

#include <pthread.h>
#include <time.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>

namespace platform::openssl {

namespace {

// How long the exit handler waits for those inside: longer than any single OpenSSL call here
// takes (a key share is generated in well under a millisecond), short enough not to hold up an
// exit that something else has stuck.
constexpr int kExitWaitMs = 2000;

std::atomic<int> inside{0};
std::atomic<bool> closed{false};
pthread_t exiting;

void Nap(long nanoseconds) {
    timespec pause{0, nanoseconds};
    nanosleep(&pause, nullptr);
}

// Run by OpenSSL's clean-up (at exit, or where the host calls it) before it frees anything.
void CloseTheDoor() {
    exiting = pthread_self();
    closed.store(true, std::memory_order_seq_cst);
    for (int i = 0; i < kExitWaitMs && inside.load(std::memory_order_seq_cst) > 0; ++i)
        Nap(1000000);
}

void Enter() {
    inside.fetch_add(1, std::memory_order_seq_cst);
    if (!closed.load(std::memory_order_seq_cst)) return;
    // The process is ending. The thread that runs exit() goes on (a later exit handler of the
    // host's may still ask for the time); every other one waits here for the end.
    if (pthread_equal(pthread_self(), exiting)) return;
    inside.fetch_sub(1, std::memory_order_seq_cst);
    for (;;) Nap(100000000);
}

void Leave() { inside.fetch_sub(1, std::memory_order_seq_cst); }

pthread_once_t once = PTHREAD_ONCE_INIT;
bool started = false;
void Start() {
    // The door's handler is one of OpenSSL's own stop handlers, which its clean-up calls before it
    // frees anything, whoever initialised OpenSSL and whenever (also while this thread is in the
    // middle of the first initialisation). It is registered before any initialisation, so that no
    // moment is left in which the clean-up could run without it. OpenSSL keeps the address, so the
    // library stays loaded from here on.
    if (!StayLoaded() || OPENSSL_atexit(CloseTheDoor) != 1) return;
    // A child of fork() has the forking thread alone: no one of the others is inside there.
    AtFork(nullptr, nullptr, [] { inside.store(0); });
    const InUse inUse;
    started = OPENSSL_init_ssl(0, nullptr) == 1;
}

}  // namespace

bool Started() {
    pthread_once(&once, Start);
    return started;
}

InUse::InUse() { Enter(); }
InUse::~InUse() { Leave(); }

Waiting::Waiting() { Leave(); }
Waiting::~Waiting() { Enter(); }

}  // namespace platform::openssl
