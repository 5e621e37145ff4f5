// The loop that drives calls, its workers, and the process's loop of the queries in the
// background.
#include "sntp/extended/loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/background.h"
#include "platform/process.h"

namespace sntp {

namespace {

constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
// The longest wait of a turn with nothing to time: the news of a worker or a start wakes it
// sooner (where the system gave no wake, a short one, so that news is still seen).
constexpr int kLongestWaitMs = 1000;
constexpr int kLongestWaitWithoutWakeMs = 10;
constexpr std::size_t kMostWorkers = 16;
// How long the background loop's thread waits for more work before it ends: queries that follow
// each other closely share one thread, and a process whose queries have ended soon holds none.
constexpr std::int64_t kIdleNs = 100 * kNanosecondsPerMillisecond;

}  // namespace

bool WorkerPool::Run(std::function<void()> job) {
    std::lock_guard<std::mutex> locked(lock_);
    jobs_.push_back(std::move(job));
    if (workers_ < kMostWorkers) {
        if (platform::StartDetached(RunWorker, this)) {
            ++workers_;
        } else if (workers_ == 0) {
            jobs_.pop_back();
            return false;
        }
    }
    return true;
}

void WorkerPool::RunWorker(void* argument) {
    platform::ScheduleThisThreadAs(platform::ThreadRole::kWorker);
    auto& pool = *static_cast<WorkerPool*>(argument);
    std::unique_lock<std::mutex> locked(pool.lock_);
    while (!pool.jobs_.empty()) {
        std::function<void()> job = std::move(pool.jobs_.front());
        pool.jobs_.pop_front();
        locked.unlock();
        job();
        job = nullptr;
        locked.lock();
    }
    --pool.workers_;
}

// A call on the loop; the driving thread alone touches it once it has been taken.
struct Loop::Item {
    std::uint64_t id = 0;
    std::unique_ptr<Call> call;
    Finished finished;
    bool dropped = false;
    bool failed = false;  // memory ran out: told once its work has ended
    // A call is stepped when it is new, when a datagram came for it, when its time has come, or
    // when a worker has ended (whose job it may be); its endpoints and wishes are kept from its
    // last step, so that a turn costs little for the many calls that only wait.
    bool touched = true;
    std::int64_t due = 0;
    std::size_t open = 0;
    std::vector<Endpoint*> endpoints;
    std::vector<Call::Token> tokens;
};

// What other threads tell the loop, under its lock.
struct Loop::News {
    std::mutex lock;
    std::vector<std::unique_ptr<Item>> incoming;
    std::vector<std::uint64_t> drops;
};

Loop::Loop(ExchangeSystem& system, Workers& workers, nts::KeyExchangeSystem& keys,
           nts::CookieStore& store, bool shared)
    : system_(system),
      workers_(workers),
      services_{system, keys, store},
      wake_(shared ? std::make_shared<platform::net::Wakeup>() : nullptr),
      jobsEnded_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      shared_(shared),
      news_(std::make_unique<News>()) {}

Loop::~Loop() = default;

void Loop::Start(std::uint64_t id, std::vector<ServerName> servers, const CallSettings& settings,
                 std::size_t room, Finished finished) {
    auto item = std::make_unique<Item>();
    item->id = id;
    item->call = std::make_unique<Call>(std::move(servers), settings, room, services_);
    item->finished = std::move(finished);
    {
        std::lock_guard<std::mutex> locked(news_->lock);
        news_->incoming.push_back(std::move(item));
    }
    // Woken after the lock is left, so that the loop's thread, woken at once, does not wait for it.
    if (shared_) wake_->Set();
}

void Loop::Drop(std::uint64_t id) {
    {
        std::lock_guard<std::mutex> locked(news_->lock);
        news_->drops.push_back(id);
    }
    if (shared_) wake_->Set();
}

bool Loop::Idle() {
    std::lock_guard<std::mutex> locked(news_->lock);
    return items_.empty() && news_->incoming.empty();
}

// Takes a call a step further: advanced, its work handed out; true when it has ended (and has
// been told so).
bool Loop::Step(Item& item, std::size_t& room) {
    const auto end = [&](End how, const CallEnding* ending) {
        item.finished(how, ending);
        return true;
    };
    try {
        if (item.dropped || item.failed) {
            // Its sockets are closed and its key establishments cancelled at once; what runs on
            // a worker is waited for (a resolver's call cannot be interrupted), and nothing of it
            // is read.
            item.call->Close();
            if (item.call->Working()) return false;
            return end(item.failed ? End::kFailed : End::kDropped, nullptr);
        }
        for (;;) {
            item.call->Advance(room);
            bool ranHere = false;
            for (std::function<void()>& job : item.call->TakeWork()) {
                // A job tells its end itself; the loop is woken for it. Where no worker can be
                // had, it runs here.
                if (!wake_) wake_ = std::make_shared<platform::net::Wakeup>();
                ++jobsHanded_;
                std::shared_ptr<platform::net::Wakeup> wake = wake_;
                std::shared_ptr<std::atomic<std::uint64_t>> ended = jobsEnded_;
                std::function<void()> told = [job, wake, ended] {
                    job();
                    ended->fetch_add(1, std::memory_order_release);
                    wake->Set();
                };
                if (!workers_.Run(told)) {
                    --jobsHanded_;
                    job();
                    ranHere = true;
                }
            }
            if (!ranHere) break;  // else the call goes on with what it found
        }
        if (!item.call->Done()) return false;
        const CallEnding ending = item.call->Conclude();
        return end(End::kEnded, &ending);
    } catch (...) {
        // Memory ran out, or the like: told once its work has ended.
        item.failed = true;
        item.call->Close();
        if (item.call->Working()) return false;
        return end(End::kFailed, nullptr);
    }
}

void Loop::Turn(std::int64_t until) {
    {
        std::lock_guard<std::mutex> locked(news_->lock);
        // Room first, so that taking them cannot fail half-way; without it, they wait.
        bool room = true;
        try {
            items_.reserve(items_.size() + news_->incoming.size());
        } catch (...) {
            room = false;
        }
        if (room) {
            for (auto& item : news_->incoming) items_.push_back(std::move(item));
            news_->incoming.clear();
        }
        if (!news_->drops.empty()) {
            std::sort(news_->drops.begin(), news_->drops.end());
            for (auto& item : items_)
                if (std::binary_search(news_->drops.begin(), news_->drops.end(), item->id))
                    item->dropped = true;
            news_->drops.clear();
        }
    }
    try {
        // A worker that has ended may have ended any call's job; a request that waited for room
        // may find some now: every call is stepped then.
        const std::uint64_t ended = jobsEnded_->load(std::memory_order_acquire);
        const bool all = ended != jobsSeen_ || starved_;
        jobsSeen_ = ended;
        std::size_t open = 0;
        for (const auto& item : items_) open += item->open;
        const std::size_t most = system_.MostOpen();
        std::size_t room = open < most ? most - open : 0;
        const std::int64_t now = system_.MonotonicNs();
        std::size_t kept = 0;
        for (std::size_t k = 0; k < items_.size(); ++k) {
            Item& item = *items_[k];
            const bool step = all || item.touched || item.dropped || item.failed || now >= item.due;
            if (step && Step(item, room)) continue;  // ended: it goes
            if (step) {
                item.touched = false;
                item.open = item.call->Open();
                item.due = item.dropped || item.failed ? INT64_MAX : item.call->WakeAt();
                item.endpoints.clear();
                item.tokens.clear();
                if (!item.dropped && !item.failed)
                    item.call->Endpoints(item.endpoints, item.tokens, static_cast<std::size_t>(-1));
            }
            if (kept != k) items_[kept] = std::move(items_[k]);
            ++kept;
        }
        items_.resize(kept);
        starved_ = room == 0;

        // With no call left, nothing to wait for but news, and that only until `until`.
        if (items_.empty() && until == INT64_MAX) return;
        // One wait for every call: its endpoints, its next turn, the news of a start, a drop or a
        // worker's end.
        endpoints_.clear();
        tokens_.clear();
        owners_.clear();
        std::int64_t wakeAt = until;
        for (std::size_t k = 0; k < items_.size(); ++k) {
            const Item& item = *items_[k];
            wakeAt = std::min(wakeAt, item.due);
            endpoints_.insert(endpoints_.end(), item.endpoints.begin(), item.endpoints.end());
            tokens_.insert(tokens_.end(), item.tokens.begin(), item.tokens.end());
            owners_.resize(endpoints_.size(), k);
        }
        // Until the earliest time a call wants to act: news wakes it sooner. With nothing to time,
        // or no wake to be woken by, it looks again after a while.
        const std::int64_t left = wakeAt - system_.MonotonicNs();
        // Only news from elsewhere ends the wait early: of the threads that start and drop calls,
        // or of work out on workers.
        platform::net::Wakeup* const wake = shared_ || jobsHanded_ != ended ? wake_.get() : nullptr;
        std::int64_t longest = INT_MAX;
        if (wake != nullptr && !wake->Made()) longest = kLongestWaitWithoutWakeMs;
        if (wakeAt == INT64_MAX) longest = std::min<std::int64_t>(longest, kLongestWaitMs);
        const std::int64_t leftMs = left <= 0 ? 0
                                              : left / kNanosecondsPerMillisecond +
                                                    (left % kNanosecondsPerMillisecond != 0);
        const int waitMs = static_cast<int>(std::min(longest, leftMs));
        if (foundRoom_ < endpoints_.size() + 1) {
            found_.reset(new bool[endpoints_.size() + 1]);
            foundRoom_ = endpoints_.size() + 1;
        }
        std::fill(found_.get(), found_.get() + endpoints_.size() + 1, false);
        std::int64_t t4Monotonic = 0;
        platform::net::SystemError error;
        const int ready = system_.Wait(endpoints_.data(), endpoints_.size(), wake, waitMs,
                                       t4Monotonic, found_.get(), error);
        if (ready == -1) return;
        if (ready < 0) {
            // The wait itself failed: every exchange in flight ends with the system's words.
            for (const auto& item : items_) {
                if (item->dropped || item->failed) continue;
                item->call->Failed(error);
                item->touched = true;
            }
            return;
        }
        // Every datagram the wait found is taken with the moment it found them.
        found_[static_cast<std::size_t>(ready)] = true;
        for (std::size_t i = 0; i < endpoints_.size(); ++i) {
            if (!found_[i]) continue;
            Item& item = *items_[owners_[i]];
            item.call->Readable(tokens_[i], endpoints_[i], t4Monotonic);
            item.touched = true;
        }
    } catch (...) {
        // Memory ran out for the loop's own lists: the next turn tries again, every call with it.
        for (const auto& item : items_) item->touched = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

CallEnding RunCall(std::vector<ServerName> servers, const CallSettings& settings, std::size_t room,
                   const CallServices& services, Workers& workers) {
    // The system's sockets stay started for the whole call.
    const platform::net::SocketsInUse sockets;
    Loop loop(services.system, workers, services.keys, services.store);
    bool ended = false;
    End how = End::kFailed;
    CallEnding result;
    loop.Start(0, std::move(servers), settings, room, [&](End h, const CallEnding* ending) {
        ended = true;
        how = h;
        if (ending != nullptr) result = *ending;
    });
    while (!ended) loop.Turn();
    if (how != End::kEnded) throw std::bad_alloc();
    return result;
}

BackgroundLoop::BackgroundLoop(nts::KeyExchangeSystem& keys, nts::CookieStore& store)
    : loop_(sockets_, workers_, keys, store, true) {}

void BackgroundLoop::Turn(void* argument) {
    platform::ScheduleThisThreadAs(platform::ThreadRole::kTiming);
    BackgroundLoop& background = *static_cast<BackgroundLoop*>(argument);
    const platform::net::SocketsInUse sockets;
    std::int64_t busy = platform::net::MonotonicNs();
    for (;;) {
        background.loop_.Turn(busy + kIdleNs);
        const std::int64_t now = platform::net::MonotonicNs();
        std::lock_guard<std::mutex> locked(background.lock_);
        if (!background.loop_.Idle()) {
            busy = now;
        } else if (now - busy >= kIdleNs) {
            background.running_ = false;
            return;
        }
    }
}

bool BackgroundLoop::Start(std::uint64_t id, std::vector<ServerName> servers,
                           const CallSettings& settings, std::size_t room, Finished finished) {
    std::lock_guard<std::mutex> locked(lock_);
    if (!running_) {
        if (!platform::StartDetached(Turn, this)) return false;
        running_ = true;
    }
    loop_.Start(id, std::move(servers), settings, room, std::move(finished));
    return true;
}

void BackgroundLoop::Drop(std::uint64_t id) { loop_.Drop(id); }

void BackgroundLoop::BeforeFork() { lock_.lock(); }
void BackgroundLoop::AfterForkInParent() { lock_.unlock(); }

}  // namespace sntp
