// The loop that drives calls of the extended query: a value built from the system's exchanges,
// its workers and the store of keys and cookies, whose one Turn (news, advance, wait, dispatch)
// serves the blocking call on its caller's thread and the queries in the background on the
// library's own thread alike. The thread that turns it is the instrument of the measurement: it
// sends, waits, reads and stamps, and nothing else that takes time. A name to look up and a key
// establishment (its handshake, its certificate checks, the reading of the trusted authorities)
// run on workers, whose end is news that wakes the loop.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/net.h"
#include "sntp/extended/engine.h"
#include "sntp/extended/system.h"

namespace sntp {

// Work that may take its time, run off the thread of the exchanges.
class Workers {
public:
    virtual ~Workers() = default;
    // Runs `job` on a worker; false where none can run it (then nothing of it runs).
    virtual bool Run(std::function<void()> job) = 0;
};

// The system's workers: at most sixteen threads, each of which ends when no work waits, so that
// a process whose queries have ended soon holds none.
class WorkerPool : public Workers {
public:
    bool Run(std::function<void()> job) override;

private:
    static void RunWorker(void* argument);
    std::mutex lock_;
    std::deque<std::function<void()>> jobs_;
    std::size_t workers_ = 0;
};

enum class End {
    kEnded,    // the call ended: its ending is given
    kFailed,   // the library ran out of memory
    kDropped,  // dropped before it ended
};

// Told once for each call, on the thread that turns the loop, with no lock of the loop's held:
// how it ended, and with kEnded the ending.
using Finished = std::function<void(End, const CallEnding*)>;

class Loop {
public:
    // `shared`: calls are started and dropped from other threads than the one that turns it (the
    // queries in the background), whose news wakes its wait; else only the workers' ends do, and
    // only while work is out (the blocking call).
    Loop(ExchangeSystem& system, Workers& workers, nts::KeyExchangeSystem& keys,
         nts::CookieStore& store, bool shared = false);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // A call of `servers` under `id`, from any thread: the loop takes it at its next turn (and
    // is woken for it). Throws where memory runs out.
    void Start(std::uint64_t id, std::vector<ServerName> servers, const CallSettings& settings,
               std::size_t room, Finished finished);
    // The call `id` is no longer wanted, from any thread: at its next turn (woken at once) the
    // loop closes its sockets and cancels its key establishments, and tells it as kDropped once
    // its work on workers has ended.
    void Drop(std::uint64_t id);

    // One turn of the thread that drives it: the news taken, every call advanced and its work
    // handed to the workers (run here where none can take it), one wait for every call's
    // endpoints until the earliest time one wants to act, `until` at the latest, or news, and
    // each datagram found given to its call with the moment it was found.
    void Turn(std::int64_t until = INT64_MAX);
    // Whether it has no call, started or running.
    bool Idle();

private:
    struct Item;
    struct News;
    bool Step(Item& item, std::size_t& room);
    ExchangeSystem& system_;
    Workers& workers_;
    CallServices services_;
    // Shared with the jobs on workers, which count their end and set the wake (the loop may have
    // gone by then).
    // (Made when first needed: a blocking call that hands out no work makes none.)
    std::shared_ptr<platform::net::Wakeup> wake_;
    std::shared_ptr<std::atomic<std::uint64_t>> jobsEnded_;
    bool shared_;
    std::uint64_t jobsHanded_ = 0;
    std::unique_ptr<News> news_;
    // The driving thread's alone.
    std::vector<std::unique_ptr<Item>> items_;
    std::uint64_t jobsSeen_ = 0;
    bool starved_ = false;  // a request wanted room in the last turn and found none
    std::vector<Endpoint*> endpoints_;
    std::vector<Call::Token> tokens_;
    std::vector<std::size_t> owners_;  // the item of each endpoint
    std::unique_ptr<bool[]> found_;
    std::size_t foundRoom_ = 0;
};

// Runs one call from this thread, its work on `workers`.
CallEnding RunCall(std::vector<ServerName> servers, const CallSettings& settings, std::size_t room,
                   const CallServices& services, Workers& workers);

// The queries in the background: a loop over sockets shared by all its requests, its workers, and
// a thread of the library's own that turns it, which starts with the first query and ends when the
// loop has had none for a tenth of a second. While it runs, the library stays loaded
// (platform::StartDetached). Its workers also serve the blocking calls.
class BackgroundLoop {
public:
    BackgroundLoop(nts::KeyExchangeSystem& keys, nts::CookieStore& store);
    BackgroundLoop(const BackgroundLoop&) = delete;
    BackgroundLoop& operator=(const BackgroundLoop&) = delete;

    // Hands a call to the loop under `id`; false where the system gives no thread for the loop.
    bool Start(std::uint64_t id, std::vector<ServerName> servers, const CallSettings& settings,
               std::size_t room, Finished finished);
    void Drop(std::uint64_t id);
    Workers& workers() { return workers_; }

    // Around fork(): its lock held before it and freed after it in the parent. A child has a loop
    // of its own: the parent's threads did not come along (its copy of this one is left unused).
    void BeforeFork();
    void AfterForkInParent();

private:
    static void Turn(void* argument);
    WorkerPool workers_;
    SharedExchange sockets_;
    Loop loop_;
    std::mutex lock_;
    bool running_ = false;  // under the lock
};

}  // namespace sntp
