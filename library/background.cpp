// Queries in the background: each is a call of the one call path that the engine's loop drives
// (sntp/extended/loop.h), with records of its own that the loop's end of it writes; the caller's
// handle names it in one table, under one lock. A query is freed when both its handle is closed
// and the loop has told its end (or its drop), whichever comes last.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <sntpclient.h>
#include "library/extended.h"
#include "library/records.h"
#include "library/runtime.h"
#include "sntp/extended/loop.h"
#include "sntp/extended/process.h"
#include "sntp/outcomes.h"

namespace library {

// A query in the background: what it writes, and who holds it.
struct Job {
    std::uint32_t capacity = 0;
    // What the query writes, read by a poll once `ended` is set.
    std::vector<SNTPResult> results;
    std::vector<std::uint8_t> verdicts, verdictsV1;  // as the selection's versions give them
    SNTPSelection selection{};
    std::uint16_t outcome = 0;
    std::atomic<bool> ended{false};

    // The caller's event object, set at the query's end: made when first asked for (its event,
    // or a wait), under the table's lock, so that a start costs the system no object.
    std::unique_ptr<sntp::Signal> done;
    std::atomic<int> references{2};  // the handle's and the loop's

    // Under the table's lock.
    SNTPQuery id = 0;
    std::uintptr_t window = 0;
    std::uint32_t message = 0;
};

void QueryTable::ForgetInherited() {
    lock.unlock();
    for (auto& entry : jobs) delete entry.second;
    jobs.clear();
}

}  // namespace library

namespace {

using library::Job;
using library::kMostServers;
using library::kResultSizeV1;

void Release(Job* job) {
    if (job->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete job;
}

library::QueryTable& Queries() { return library::TheRuntime().queries; }

// The job of a handle, with a reference of the caller's (to be released), or null.
Job* Find(SNTPQuery query) {
    library::QueryTable& t = Queries();
    sntp::Locked locked(t.lock);
    const auto found = t.jobs.find(query);
    if (found == t.jobs.end()) return nullptr;
    found->second->references.fetch_add(1, std::memory_order_relaxed);
    return found->second;
}

struct Reference {
    explicit Reference(Job* j) : job(j) {}
    ~Reference() {
        if (job != nullptr) Release(job);
    }
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;
    Job* job;
};

// The query's event object, made at the first asking (and set where the query has ended); null
// where memory ran out. A wait without the system's object looks at its flag instead.
const sntp::Signal* EventOf(Job& job) {
    library::QueryTable& t = Queries();
    sntp::Locked locked(t.lock);
    if (!job.done) {
        job.done.reset(new (std::nothrow) sntp::Signal);
        if (job.done && job.ended.load(std::memory_order_acquire)) job.done->Set();
    }
    return job.done.get();
}

// The loop's word on a query: its records written (unless it was dropped, closed first), its
// event set and its window told.
void Finish(Job* job, sntp::End how, const sntp::CallEnding* ending) {
    std::uint16_t outcome = 0;
    if (how == sntp::End::kEnded) {
        outcome = library::WriteCall(*ending, job->results.data(), job->verdicts.data(),
                                     job->verdictsV1.data(), &job->selection);
    } else if (how == sntp::End::kFailed) {
        outcome = library::WriteFailedSelection(&job->selection, sntp::kReasonNoResources);
        library::WriteFailure(&job->results[0], sntp::kReasonNoResources,
                              "the library ran out of memory");
    }
    {
        library::QueryTable& t = Queries();
        sntp::Locked locked(t.lock);
        job->outcome = outcome;
        job->ended.store(true, std::memory_order_release);
        // Also for a dropped query: a wait of another thread on it ends.
        if (job->done) job->done->Set();
        // A query closed already posts nothing; the post is made under the lock, so that a close
        // that has returned is never followed by one.
        if (job->window != 0 && t.jobs.count(job->id) != 0)
            sntp::PostToWindow(job->window, job->message, job->id, outcome);
    }
    Release(job);
}

// The caller's records for a poll; the outcome of a bad argument, or 0xFFFF where they are fine.
constexpr std::uint16_t kFine = 0xFFFF;
std::uint16_t CheckRecords(const SNTPResult* results, std::uint32_t capacity,
                           SNTPSelection* selection) {
    if (selection == nullptr || selection->size < SNTP_SELECTION_SIZE_V1)
        return sntp::OutcomeOf(sntp::kReasonBadArgument);
    bool bad = results == nullptr || capacity == 0;
    for (std::uint32_t i = 0; !bad && i < std::min(capacity, kMostServers); ++i)
        bad = library::ResultAt(const_cast<SNTPResult*>(results), i)->size < kResultSizeV1;
    if (!bad) return kFine;
    return library::WriteFailedSelection(selection, sntp::kReasonBadArgument);
}

std::uint16_t Collect(SNTPQuery query, SNTPResult* results, std::uint8_t* verdicts,
                      std::uint32_t capacity, SNTPSelection* selection) {
    library::QueryTable& t = Queries();
    sntp::Locked locked(t.lock);
    const auto found = t.jobs.find(query);
    if (found == t.jobs.end()) return SNTP_QUERY_UNKNOWN;
    const Job& job = *found->second;
    if (!job.ended.load(std::memory_order_acquire)) return SNTP_QUERY_RUNNING;
    const std::uint16_t checked = CheckRecords(results, capacity, selection);
    if (checked != kFine) return checked;
    // The sources the query wrote: as many as the selection counts, or the first record alone
    // where the query failed before it had any.
    const std::uint32_t written = std::max<std::uint32_t>(job.selection.sources, 1);
    const std::uint32_t n = std::min({capacity, written, job.capacity});
    for (std::uint32_t i = 0; i < n; ++i)
        library::CopyResult(library::ResultAt(results, i), job.results[i]);
    if (verdicts != nullptr)
        for (std::uint32_t i = 0;
             i < std::min(n, static_cast<std::uint32_t>(job.selection.sources)); ++i)
            verdicts[i] =
                selection->size < SNTP_SELECTION_SIZE_V2 ? job.verdictsV1[i] : job.verdicts[i];
    library::WriteSelection(selection, job.selection);
    return job.outcome;
}

std::uint16_t Start(const char* const* servers, std::uint32_t count, const SNTPOptions* options,
                    std::uint32_t capacity, SNTPQuery* query, SNTPResult* failure) {
    std::vector<sntp::ServerName> names;
    sntp::CallSettings settings;
    std::string wrong;
    if (!library::PlanBackgroundCall(servers, count, options, capacity, names, settings, wrong)) {
        library::WriteFailure(failure, sntp::kReasonBadArgument, wrong);
        return sntp::kReasonBadArgument;
    }
    Job* job = new Job;
    job->capacity = std::min(capacity, kMostServers);
    SNTPResult blank;
    std::memset(&blank, 0, sizeof blank);
    blank.size = sizeof blank;
    job->results.assign(job->capacity, blank);
    job->verdicts.assign(job->capacity, SNTP_VERDICT_NO_ANSWER);
    job->verdictsV1 = job->verdicts;
    job->selection.size = sizeof job->selection;
    library::QueryTable& t = Queries();
    {
        sntp::Locked locked(t.lock);
        // Handles are not used again until the numbers wrap: a closed one stays unknown.
        while (t.next == 0 || t.jobs.count(t.next) != 0) ++t.next;
        job->id = t.next++;
        t.jobs[job->id] = job;
    }
    bool started = false;
    try {
        started = library::TheRuntime().background->Start(
            job->id, std::move(names), settings, job->capacity,
            [job](sntp::End how, const sntp::CallEnding* ending) { Finish(job, how, ending); });
    } catch (...) {
        sntp::Locked locked(t.lock);
        t.jobs.erase(job->id);
        delete job;
        throw;
    }
    if (!started) {
        {
            sntp::Locked locked(t.lock);
            t.jobs.erase(job->id);
        }
        delete job;
        library::WriteFailure(failure, sntp::kReasonNoResources,
                              "the system would not start a thread for the query");
        return sntp::kReasonNoResources;
    }
    *query = job->id;
    return sntp::kReasonOk;
}

}  // namespace

extern "C" SNTP_API std::uint16_t SNTP_CALL SNTPStartQuery(const char* const* servers,
                                                           std::uint32_t count,
                                                           const SNTPOptions* options,
                                                           std::uint32_t capacity, SNTPQuery* query,
                                                           SNTPResult* failure) {
    if (query == nullptr) {
        library::WriteFailure(failure, sntp::kReasonBadArgument, "no place for the handle (null)");
        return sntp::kReasonBadArgument;
    }
    *query = 0;
    try {
        return Start(servers, count, options, capacity, query, failure);
    } catch (...) {
        library::WriteFailure(failure, sntp::kReasonNoResources, "the library ran out of memory");
        return sntp::kReasonNoResources;
    }
}

extern "C" SNTP_API std::uint16_t SNTP_CALL SNTPPollQuery(SNTPQuery query, SNTPResult* results,
                                                          std::uint8_t* verdicts,
                                                          std::uint32_t capacity,
                                                          SNTPSelection* selection) {
    return Collect(query, results, verdicts, capacity, selection);
}

extern "C" SNTP_API std::uint16_t SNTP_CALL SNTPWaitQuery(SNTPQuery query, std::uint32_t timeout_ms,
                                                          SNTPResult* results,
                                                          std::uint8_t* verdicts,
                                                          std::uint32_t capacity,
                                                          SNTPSelection* selection) {
    {
        // The reference keeps the event while it is waited for, also where another thread
        // closes the query meanwhile (the collection then finds it unknown).
        const Reference held(Find(query));
        if (held.job == nullptr) return SNTP_QUERY_UNKNOWN;
        if (const sntp::Signal* done = EventOf(*held.job))
            done->Wait(timeout_ms == SNTP_WAIT_FOREVER ? -1
                       : timeout_ms > 0x7FFFFFFF       ? 0x7FFFFFFF
                                                       : static_cast<int>(timeout_ms));
    }
    return Collect(query, results, verdicts, capacity, selection);
}

extern "C" SNTP_API std::intptr_t SNTP_CALL SNTPQueryEvent(SNTPQuery query) {
    const Reference held(Find(query));
    const sntp::Signal* done = held.job == nullptr ? nullptr : EventOf(*held.job);
    return done == nullptr ? -1 : done->Native();
}

extern "C" SNTP_API std::uint16_t SNTP_CALL SNTPNotifyWindow(SNTPQuery query, std::uintptr_t window,
                                                             std::uint32_t message) {
    library::QueryTable& t = Queries();
    sntp::Locked locked(t.lock);
    const auto found = t.jobs.find(query);
    if (found == t.jobs.end()) return SNTP_QUERY_UNKNOWN;
    if (window == 0 || !sntp::HasWindows()) return sntp::kReasonBadArgument;
    Job& job = *found->second;
    job.window = window;
    job.message = message;
    // Ended already: the message goes now (the thread posted none, having no window then).
    if (job.ended.load(std::memory_order_acquire))
        sntp::PostToWindow(window, message, job.id, job.outcome);
    return sntp::kReasonOk;
}

extern "C" SNTP_API std::uint16_t SNTP_CALL SNTPCloseQuery(SNTPQuery query) {
    Job* job = nullptr;
    {
        library::QueryTable& t = Queries();
        sntp::Locked locked(t.lock);
        const auto found = t.jobs.find(query);
        if (found == t.jobs.end()) return SNTP_QUERY_UNKNOWN;
        job = found->second;
        t.jobs.erase(found);
    }
    library::TheRuntime().background->Drop(query);
    Release(job);
    return sntp::kReasonOk;
}
