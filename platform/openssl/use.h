// The library's use of OpenSSL, kept clear of its clean-up at process exit. OpenSSL frees its
// global state in a handler it registers with atexit() when it is first initialised (by this
// library or by the host); a thread of ours still inside OpenSSL then (a key establishment in the
// background while main returns) would use freed memory. Every piece of our code that calls
// OpenSSL holds an InUse for the length of its calls; an exit handler of ours, run before
// OpenSSL's, and a stop handler, which OpenSSL's clean-up calls before it frees anything, close
// the door and wait for those inside to leave. A thread that comes
// to the door after that waits there until the process has ended (OpenSSL cannot be used after
// its clean-up). OpenSSL's own behaviour (its clean-up included) is left as the host has it.
#pragma once

namespace platform::openssl {

// What OpenSSL's start needs of the process that the library lives in: to stay loaded once OpenSSL
// keeps a handler of ours (false where it is being unloaded), and a handler for the library's
// unload. The TLS session's side, which has the system (platform/process.h), gives them before its
// first use of OpenSSL, which comes before any key for AES-SIV exists; a program of the protocol
// core alone, never unloaded, gives none.
void SetProcessLife(bool (*stayLoaded)(), void (*atUnload)(void (*)()));

// Initialises OpenSSL's libcrypto once in the process, with the door's handlers; false where it
// could not be initialised. (libssl's part is the TLS session's, after this.)
bool Started();

// In the child of fork(): the threads that were inside did not come along.
void AfterForkInChild();

// Whether the door has closed: a long piece of work inside it (reading certificates) ends early.
bool Closing();

// Held while OpenSSL is called.
class InUse {
public:
    InUse();
    ~InUse();
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
};

// Inside an InUse, for a wait that calls no OpenSSL (poll on the socket): those inside do not hold
// up the end of the process while they only wait.
class Waiting {
public:
    Waiting();
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
};

}  // namespace platform::openssl
