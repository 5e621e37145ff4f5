// The loop of the queries in the background, and its workers.
#include "sntp/extended/loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/background.h"
#include "platform/net.h"
#include "platform/threads.h"

namespace sntp::loop {

namespace {

constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
// How long the loop's thread waits for more work before it ends: queries that follow each other
// closely share one thread, and a process whose queries have ended soon holds none.
constexpr std::int64_t kIdleNs = 100 * kNanosecondsPerMillisecond;
constexpr std::size_t kMostWorkers = 16;

// Work of a call's that waits for the system, on a worker.
struct Work {
    std::atomic<bool> done{false};
    bool failed = false;  // it threw; read once `done` is set
};

bool Busy(const std::shared_ptr<Work>& work) {
    return work && !work->done.load(std::memory_order_acquire);
}

// A call on the loop; the loop's thread alone touches it once it has been taken.
struct Item {
    std::uint64_t id = 0;
    std::unique_ptr<Call> call;
    Finished finished;
    bool dropped = false;
    bool failed = false;  // failed while its work still ran: told once that has ended
    bool resolved = false;
    std::shared_ptr<Work> resolving;
};

struct Loop {
    std::mutex lock;
    // Under the lock.
    std::vector<Item*> incoming;
    std::vector<std::uint64_t> drops;
    bool running = false;
    std::deque<std::function<void()>> tasks;
    std::size_t workers = 0;
    platform::net::Wakeup wake;  // set when there is news for the loop's thread
};

// The process's loop. A child of fork() has a new one: the parent's threads did not come along.
Loop*& Current() {
    static Loop* loop = nullptr;
    return loop;
}
void Prepare() { Current()->lock.lock(); }
void Parent() { Current()->lock.unlock(); }
void Child() { Current() = new Loop; }  // the parent's stays as it is, unused
Loop& TheLoop() {
    static const bool made = [] {
        Current() = new Loop;
        platform::AtFork(Prepare, Parent, Child);
        return true;
    }();
    (void)made;
    return *Current();
}

// A worker runs the tasks there are and ends when there is none: what blocks is rare beside the
// exchanges (a name, authenticated time), and a thread that ends holds nothing of the process's.
void RunWorker(void* argument) {
    Loop& loop = *static_cast<Loop*>(argument);
    std::unique_lock<std::mutex> locked(loop.lock);
    while (!loop.tasks.empty()) {
        std::function<void()> task = std::move(loop.tasks.front());
        loop.tasks.pop_front();
        locked.unlock();
        task();
        task = nullptr;
        locked.lock();
    }
    --loop.workers;
}

// Hands `job` to a worker; null where no worker can run it.
std::shared_ptr<Work> Hand(Loop& loop, std::function<void()> job) {
    auto work = std::make_shared<Work>();
    std::lock_guard<std::mutex> locked(loop.lock);
    loop.tasks.push_back([&loop, work, job] {
        try {
            job();
        } catch (...) {
            work->failed = true;
        }
        work->done.store(true, std::memory_order_release);
        loop.wake.Set();
    });
    if (loop.workers < kMostWorkers) {
        if (platform::StartDetached(RunWorker, &loop)) {
            ++loop.workers;
        } else if (loop.workers == 0) {
            loop.tasks.pop_back();
            return nullptr;
        }
    }
    return work;
}

// Takes a call a step further; true when it has ended (and has been told so).
bool Step(Loop& loop, Item& item, std::size_t& room) {
    const auto end = [&](End how, const CallEnding* ending) {
        item.finished(how, ending);
        return true;
    };
    try {
        if (item.dropped || item.failed) {
            // Its sockets and connections are closed at once; what runs on a worker is waited for
            // (the resolver's call cannot be interrupted), and nothing of it is read.
            if (Busy(item.resolving)) return false;
            item.call->Close();
            if (item.call->LookingUp()) return false;
            return end(item.failed ? End::kFailed : End::kDropped, nullptr);
        }
        if (!item.resolved) {
            if (!item.resolving) {
                if (!item.call->ResolvingBlocks()) {
                    item.call->Resolve();  // address text: the resolver does not wait
                    item.resolved = true;
                } else {
                    Call* call = item.call.get();
                    item.resolving = Hand(loop, [call] { call->Resolve(); });
                    if (!item.resolving) return end(End::kFailed, nullptr);
                }
            } else if (!Busy(item.resolving)) {
                if (item.resolving->failed) return end(End::kFailed, nullptr);
                item.resolved = true;
            }
            if (!item.resolved) return false;
        }
        for (;;) {
            item.call->Advance(room);
            // A name that a key-establishment server gave is looked up on a worker; where none
            // can be had, here.
            const std::vector<std::function<void()>> lookUps = item.call->TakeLookUps();
            bool ranHere = false;
            for (const auto& lookUp : lookUps) {
                if (!Hand(loop, lookUp)) {
                    lookUp();
                    ranHere = true;
                }
            }
            if (!ranHere) break;
        }
        if (!item.call->Done()) return false;
        const CallEnding ending = item.call->Conclude();
        return end(End::kEnded, &ending);
    } catch (...) {
        // Memory ran out, or the like: told once its work has ended.
        item.failed = true;
        if (Busy(item.resolving) || (item.resolved && item.call->LookingUp())) return false;
        return end(End::kFailed, nullptr);
    }
}

// Whether the loop drives the call's series and key establishments now.
bool Driven(const Item& item) {
    return !item.dropped && !item.failed && item.resolved && !item.call->Done();
}

void Drive(Loop& loop) {
    const platform::net::SocketsInUse sockets;
    ExchangeSystem& system = SystemExchange();
    std::vector<std::unique_ptr<Item>> items;
    std::vector<Endpoint*> endpoints;
    std::vector<Call::Token> tokens;
    std::vector<std::size_t> owners;  // the item of each endpoint
    std::vector<platform::net::StreamWatch> streams;
    std::unique_ptr<bool[]> found(new bool[platform::net::kMostSocketsOfTheLoop]);
    std::int64_t idleSince = system.MonotonicNs();
    for (;;) {
        std::int64_t now = system.MonotonicNs();
        {
            std::lock_guard<std::mutex> locked(loop.lock);
            // Room first, so that taking them cannot fail half-way; without it, they wait.
            bool room = true;
            try {
                items.reserve(items.size() + loop.incoming.size());
            } catch (...) {
                room = false;
            }
            if (room) {
                for (Item* item : loop.incoming) items.emplace_back(item);
                loop.incoming.clear();
            }
            for (std::uint64_t id : loop.drops)
                for (auto& item : items)
                    if (item->id == id) item->dropped = true;
            loop.drops.clear();
            if (!items.empty()) {
                idleSince = now;
            } else if (now - idleSince >= kIdleNs) {
                loop.running = false;
                return;
            }
        }
        try {
            std::size_t open = 0;
            for (const auto& item : items)
                if (Driven(*item)) open += item->call->Open();
            std::size_t room = open < platform::net::kMostSocketsOfTheLoop
                                   ? platform::net::kMostSocketsOfTheLoop - open
                                   : 0;
            for (std::size_t k = 0; k < items.size();) {
                if (Step(loop, *items[k], room))
                    items.erase(items.begin() + static_cast<std::ptrdiff_t>(k));
                else
                    ++k;
            }

            // One wait for every call: its sockets and connections, its next turn, the news of a
            // start, a drop or a worker's end.
            endpoints.clear();
            tokens.clear();
            owners.clear();
            streams.clear();
            now = system.MonotonicNs();
            std::int64_t wakeAt = items.empty() ? idleSince + kIdleNs : now + kIdleNs;
            for (std::size_t k = 0; k < items.size(); ++k) {
                if (!Driven(*items[k])) continue;
                Call& call = *items[k]->call;
                wakeAt = std::min(wakeAt, call.WakeAt());
                call.Endpoints(endpoints, tokens, platform::net::kMostSocketsOfTheLoop);
                owners.resize(endpoints.size(), k);
                call.Streams(streams);
            }
            const int waitMs = static_cast<int>(std::max<std::int64_t>(
                1, (wakeAt - now + kNanosecondsPerMillisecond - 1) / kNanosecondsPerMillisecond));
            std::int64_t t4Monotonic = 0;
            platform::net::SystemError error;
            const int ready = system.WaitOrWake(endpoints.data(), endpoints.size(), streams.data(),
                                                streams.size(), &loop.wake, waitMs, t4Monotonic,
                                                found.get(), error);
            if (ready == -1) continue;
            if (ready < 0) {
                // The wait itself failed: every exchange in flight ends with the system's words.
                for (const auto& item : items)
                    if (Driven(*item)) item->call->Failed(error);
                continue;
            }
            // Every datagram the wait found is taken with the moment it found them.
            found[static_cast<std::size_t>(ready)] = true;
            for (std::size_t i = 0; i < endpoints.size(); ++i)
                if (found[i]) items[owners[i]]->call->Readable(tokens[i], endpoints[i], t4Monotonic);
        } catch (...) {
            // Memory ran out for the loop's own lists: the next turn tries again.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void RunLoop(void* argument) {
    Loop& loop = *static_cast<Loop*>(argument);
    try {
        Drive(loop);
    } catch (...) {
        // It could not start its wait's lists: the next query starts another.
        std::lock_guard<std::mutex> locked(loop.lock);
        loop.running = false;
    }
}

}  // namespace

bool Start(std::uint64_t id, std::unique_ptr<Call> call, Finished finished) {
    Loop& loop = TheLoop();
    auto item = std::make_unique<Item>();
    item->id = id;
    item->call = std::move(call);
    item->finished = std::move(finished);
    {
        std::lock_guard<std::mutex> locked(loop.lock);
        if (!loop.running) {
            if (!platform::StartDetached(RunLoop, &loop)) return false;
            loop.running = true;
        }
        loop.incoming.push_back(item.release());
    }
    // Woken after the lock is left, so that the loop's thread, woken at once, does not wait for
    // it. (A loop with news waiting does not end.)
    loop.wake.Set();
    return true;
}

void Drop(std::uint64_t id) {
    Loop& loop = TheLoop();
    {
        std::lock_guard<std::mutex> locked(loop.lock);
        loop.drops.push_back(id);
    }
    loop.wake.Set();
}

}  // namespace sntp::loop
