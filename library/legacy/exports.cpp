// The exported functions: the global client, who may use it when, and what unloading does.
#include <mutex>

#include "library/legacy/tsntp.h"
#include "platform/cancel.h"
#include "platform/legacy/messages.h"
#include "platform/legacy/services.h"
#include "platform/process.h"
#include "sntp/outcomes.h"

TSNTP* GlobalClient = nullptr;
SNTPLoopFunction LoopFunction = nullptr;

namespace {

constexpr std::int32_t kLibraryTimeout = 4000;  // milliseconds

// One QueryServer or SNTPCleanUp uses the client at a time, whichever thread it comes from.
std::mutex stateMutex;
bool clientInUse = false;      // a QueryServer or SNTPCleanUp is on a stack
bool cleanupDeferred = false;  // SNTPCleanUp came while the client was in use
int presenceChecks = 0;        // isConnected calls on their way
bool unloaded = false;         // the library is being unloaded, or the process is ending

bool TryUseClient() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (clientInUse) return false;
    clientInUse = true;
    return true;
}

SNTP_CATCHES_THREAD_CANCELLATION void ReleaseGlobalClient() {
    if (GlobalClient == nullptr) return;
    try {
        GlobalClient->ReleaseSockets();
    } catch (const platform::ThreadCancellation&) {
        throw;
    } catch (...) {}
    delete GlobalClient;
    GlobalClient = nullptr;
}

// Ends the use of the client, after a clean-up that came meanwhile. Also runs as a cancelled
// thread leaves QueryServer, so that the next call finds the client free.
void EndUseOfClient() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (!cleanupDeferred) {
                clientInUse = false;
                return;
            }
            cleanupDeferred = false;
        }
        ReleaseGlobalClient();
    }
}

struct ClientUse {
    ~ClientUse() { EndUseOfClient(); }
};

// Runs as the library is unloaded and, on POSIX systems, as the process ends, while other threads
// may still be inside the library (a host's main returned while a worker queried): then nothing is
// freed, since the process takes it all with it. Otherwise the client is freed and no later call
// starts using anything (a call after this returns 2, as one that finds the client in use).
bool UnloadLibrary() {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        unloaded = true;
        if (clientInUse || presenceChecks > 0) return false;
        clientInUse = true;
    }
    // Under the loader lock: the sockets are closed and freed, Windows Sockets is left alone, and
    // the service tables go last.
    if (GlobalClient != nullptr) {
        AbandonSocketsStartup();
        ReleaseGlobalClient();
    }
    platform::ReleaseServices();
    platform::ReleaseMessageQueue();  // the main thread's, last
    return true;
}

[[maybe_unused]] const bool unloadHandlerSet = (platform::SetUnloadHandler(&UnloadLibrary), true);

}  // namespace

PresenceCheck::PresenceCheck() {
    std::lock_guard<std::mutex> lock(stateMutex);
    refused_ = unloaded;
    if (!refused_) ++presenceChecks;
}

PresenceCheck::~PresenceCheck() {
    if (refused_) return;
    std::lock_guard<std::mutex> lock(stateMutex);
    --presenceChecks;
}

void CreateGlobalClient() {
    auto* client = new TSNTP(nullptr);
    client->HostPort = "123";
    client->SetTimeout(kLibraryTimeout);
    client->BindOutcomeHandlers();
    client->Busy = false;
    GlobalClient = client;
}

extern "C" SNTP_CATCHES_THREAD_CANCELLATION SNTP_API std::uint16_t SNTP_CALL
QueryServer(const char* host, double* offset) {
    // Called from a message that a running query dispatched, or from another thread while one
    // runs: the running query is left alone, as Windows Sockets 1.1 refuses a second blocking call.
    if (!TryUseClient()) {
        if (offset != nullptr) *offset = outcome::kFailureOffset;
        return outcome::kSocketError;
    }
    // The outcome is kept here, so that a clean-up deferred to the end of the call cannot take it.
    QueryOutcome result{outcome::kSocketError, outcome::kFailureOffset};
    {
        ClientUse use;
        try {
            if (GlobalClient == nullptr) CreateGlobalClient();
            result = GlobalClient->Query(host);
        } catch (const platform::ThreadCancellation&) {
            throw;
        } catch (...) {
            // Only a host's own window procedure, dispatched by the wait, can get here; the
            // sockets are closed as the wait is left.
            if (GlobalClient != nullptr) GlobalClient->Outcome = result;
        }
    }
    if (offset != nullptr) *offset = result.offset;
    return result.code;
}

extern "C" SNTP_API void SNTP_CALL SNTPCleanUp(void) {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (clientInUse) {
            cleanupDeferred = true;  // takes effect as the running call returns
            return;
        }
        clientInUse = true;
    }
    ClientUse use;
    ReleaseGlobalClient();
}

extern "C" SNTP_API void SNTP_CALL setLoopFunction(SNTPLoopFunction p) { LoopFunction = p; }
