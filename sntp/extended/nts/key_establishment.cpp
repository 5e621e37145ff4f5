// The key establishment of authenticated time: the TLS session's plan, the response's records
// read into keys and cookies, and the NTP server it names.
#include "sntp/extended/nts/key_establishment.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/address.h"
#include "platform/tls.h"
#include "sntp/extended/nts/records.h"

namespace sntp::nts {

namespace {

// Converts the millisecond limit into the monotonic clock's nanoseconds, and converts the time
// left back into a millisecond wait in RunToEnd.
constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
// Used when the response has no Port record, in which case the decoder leaves its port at -1.
constexpr std::uint16_t kNtpPort = 123;
const char* const kExporterLabel = "EXPORTER-network-time-security";

// Each TLS failure maps to the Fault of the same name; kProtocol, and any value the switch does
// not name, fall through to Fault::kProtocol.
Fault FaultOf(platform::tls::Failure failure) {
    switch (failure) {
        case platform::tls::Failure::kNone:
            return Fault::kNone;
        case platform::tls::Failure::kConnect:
            return Fault::kConnect;
        case platform::tls::Failure::kTimeout:
            return Fault::kTimeout;
        case platform::tls::Failure::kCertificate:
            return Fault::kCertificate;
        case platform::tls::Failure::kHandshake:
            return Fault::kHandshake;
        case platform::tls::Failure::kProtocol:
            break;
    }
    return Fault::kProtocol;
}

// The exporter's context of a key: NTPv4, AES-SIV-CMAC-256, and which way the key is for.
std::vector<std::uint8_t> ExporterContext(std::uint8_t direction) {
    // Five bytes: the protocol as a big-endian 16-bit value (0, 0), the AEAD algorithm likewise
    // (0, 15), then the direction. Advance takes the first exported key as client-to-server, so
    // the direction-0 context is listed first in the plan.
    return {0, kProtocolNtpV4, 0, kAeadAesSivCmac256, direction};
}

// WakeAt returns this outside the session stage, so RunToEnd's wait then runs to its cap.
constexpr std::int64_t kNever = INT64_MAX;

}  // namespace

// An unknown certificate gives default Credentials with known left false. A known one is named by
// the name the caller gave, not by a name read from the certificate.
Credentials KeyEstablishment::CredentialsOf(const platform::tls::Certificate& certificate) const {
    Credentials c;
    if (!certificate.known) return c;
    c.known = true;
    c.name = server_.name;
    c.validFromS = certificate.validFromS;
    c.validUntilS = certificate.validUntilS;
    c.keyId = certificate.keyId;
    return c;
}

// Builds the detail for a certificate refused only for its time: "<words> (<span>; this machine's
// clock reads <date>; if wrong, see bootstrap)". The clock is the one taken when the establishment
// began.
std::string TimeRefusal(const std::string& words, const Credentials& span,
                        std::int64_t clockUtcNs) {
    return words + " (" + span.Span() + "; this machine's clock reads " +
           UtcDate(SecondsOfNs(clockUtcNs)) + "; if wrong, see bootstrap)";
}

// Handshake, protocol, response and key faults share one reason, kReasonNtsKeyExchange; each other
// fault has its own.
Reason ReasonOf(Fault fault) {
    switch (fault) {
        case Fault::kNone:
            return kReasonOk;
        case Fault::kConnect:
            return kReasonNetwork;
        case Fault::kTimeout:
            return kReasonTimeout;
        case Fault::kCertificate:
            return kReasonNtsCertificate;
        case Fault::kResolve:
            return kReasonResolve;
        case Fault::kHandshake:
        case Fault::kProtocol:
        case Fault::kResponse:
        case Fault::kKeys:
            break;
    }
    return kReasonNtsKeyExchange;
}

// The processors' turns for the key establishments' steps: one fewer than the machine has (one
// at least).
class SystemKeys::Turns {
public:
    // hardware_concurrency returns 0 when the count is unknown. 0, 1 or 2 processors all give one
    // turn, and 8 processors give 7.
    Turns() {
        const unsigned processors = std::thread::hardware_concurrency();
        total_ = free_ = processors > 2 ? processors - 1 : 1;
    }
    // Blocks until a turn is free. Each Take must be paired with a Give, as RunToEnd's step does
    // around Advance.
    void Take() {
        std::unique_lock<std::mutex> locked(lock_);
        freed_.wait(locked, [this] { return free_ > 0; });
        --free_;
    }
    void Give() {
        {
            const std::lock_guard<std::mutex> locked(lock_);
            ++free_;
        }
        freed_.notify_one();
    }
    // The mutex is held across fork, so the child's copy of it and of the count is not taken
    // halfway through a Take or Give.
    void BeforeFork() { lock_.lock(); }
    void AfterForkInParent() { lock_.unlock(); }
    // Threads that held turns do not exist in the child, so every turn is counted free again
    // before the lock is released.
    void AfterForkInChild() {
        free_ = total_;
        lock_.unlock();
    }

private:
    std::mutex lock_;
    std::condition_variable freed_;
    unsigned total_ = 1, free_ = 1;
};

SystemKeys::SystemKeys() : turns_(new Turns) {}
SystemKeys::~SystemKeys() = default;
void SystemKeys::BeginStep() { turns_->Take(); }
void SystemKeys::EndStep() { turns_->Give(); }
std::int64_t SystemKeys::MonotonicNs() { return platform::net::MonotonicNs(); }
std::int64_t SystemKeys::UtcNowNs() { return platform::net::UtcNowNs(); }
std::unique_ptr<platform::tls::Session> SystemKeys::StartSession(
    const platform::tls::SessionPlan& plan) {
    // The caller's plan is copied and left unchanged. Every session started here points at the one
    // trust_ this object keeps, so the sessions share the authorities already read.
    platform::tls::SessionPlan kept = plan;
    kept.kept = &trust_;
    return platform::tls::StartSession(kept);
}
bool SystemKeys::Resolve(const std::string& host, std::uint16_t port, int family,
                         std::vector<platform::net::SocketAddress>& addresses,
                         platform::net::SystemError& error) {
    return platform::net::Resolve(host, port, family, addresses, error);
}
void SystemKeys::Prepare() { platform::tls::Prepare(); }
void SystemKeys::Wait(const std::vector<platform::net::StreamWatch>& watches,
                      platform::net::Wakeup& wake, int milliseconds) {
    std::int64_t seen = 0;
    platform::net::SystemError ignored;
    // (Where the system gave no wake, a cancel is seen at the next of these.)
    platform::net::WaitOrWake(nullptr, 0, watches.data(), watches.size(), &wake,
                              wake.Made() ? milliseconds : std::min(milliseconds, 50), seen,
                              nullptr, nullptr, ignored);
}

// The turns lock is taken first and the trust second; both after-fork paths release them in the
// reverse order.
void SystemKeys::BeforeFork() {
    turns_->BeforeFork();
    trust_.BeforeFork();
}
void SystemKeys::AfterForkInParent() {
    trust_.AfterFork();
    turns_->AfterForkInParent();
}
void SystemKeys::AfterForkInChild() {
    trust_.AfterFork();
    turns_->AfterForkInChild();
    // The TLS layer's own child-side work runs last, after both locks are free again.
    platform::tls::AfterForkInChild();
}

KeyEstablishment::KeyEstablishment(const KeyServer& server, int timeoutMs,
                                   KeyExchangeSystem& system)
    : server_(server), system_(system), timeoutMs_(timeoutMs) {
    platform::tls::SessionPlan plan;
    plan.name = server.name;
    plan.trust = server.trust;
    plan.protocol = "ntske/1";
    plan.request = KeyExchangeRequest();
    // The response is read record by record as it comes, and the session ends its reading once
    // it is whole or broken.
    auto decoder = std::make_shared<ResponseDecoder>();
    decoder_ = decoder;
    // The session calls this with the whole response so far. The decoder resumes at its own
    // offset, and returning true (done or failed) ends the session's reading.
    plan.complete = [decoder](const std::vector<std::uint8_t>& bytes) {
        return decoder->Read(bytes.data(), bytes.size()) != ResponseDecoder::Step::kIncomplete;
    };
    plan.mostBytes = kMostResponseBytes;
    plan.exporterLabel = kExporterLabel;
    plan.exporterContexts = {ExporterContext(0), ExporterContext(1)};
    plan.keySize = platform::siv::kKeySize;
    // The deadline is fixed here, so a kFindServer look-up of the server's name spends the same
    // limit. For example, 5000 ms given at monotonic 10 s always ends at 15 s.
    plan.deadlineMonotonicNs =
        system.MonotonicNs() + static_cast<std::int64_t>(timeoutMs) * kNanosecondsPerMillisecond;
    // Kept so that a certificate refused for its time is reported against the clock it was judged
    // at.
    clockUtcNs_ = system.UtcNowNs();
    plan.clockUtcS = SecondsOfNs(clockUtcNs_);
    plan.anyTime = server.anyTime;
    if (server.addresses.empty()) {
        // Looked up by the driver first, within the same limit.
        unplaced_ = std::make_unique<platform::tls::SessionPlan>(std::move(plan));
        stage_ = Stage::kFindServer;
        return;
    }
    StartSessionAt(server.addresses, plan);
}

void KeyEstablishment::StartSessionAt(const std::vector<platform::net::SocketAddress>& addresses,
                                      platform::tls::SessionPlan& plan) {
    // The first address stands until the session answers; Advance then replaces it with the peer
    // that did.
    result_.address = addresses.front().Text();
    plan.addresses = addresses;
    plan.staggerNs = static_cast<std::int64_t>(StaggerMs(timeoutMs_, addresses.size())) *
                     kNanosecondsPerMillisecond;
    session_ = system_.StartSession(plan);
    stage_ = Stage::kSession;
}

KeyEstablishment::~KeyEstablishment() = default;

bool KeyEstablishment::Advance() {
    // Every failure in Advance ends here: the fault and reason are set together, the stage becomes
    // done, and the session is freed.
    const auto fail = [&](Fault fault) {
        result_.fault = fault;
        result_.reason = ReasonOf(fault);
        stage_ = Stage::kDone;
        session_.reset();
        return true;
    };
    switch (stage_) {
        case Stage::kDone:
            return true;
        case Stage::kFindServer:
        case Stage::kLookUpDue:
            return false;
        case Stage::kLookedUp:
            return Conclude();
        case Stage::kSession:
            break;
    }
    if (!session_) return fail(Fault::kHandshake);  // closed
    // A false return means the session is still working; its watches and wake time tell the driver
    // when to call again.
    if (!session_->Advance()) return false;
    platform::tls::SessionResult& session = session_->Result();
    if (session.failure != platform::tls::Failure::kNone) {
        result_.detail = Detail::Of(session.error);
        // For a certificate refused only for its time, the library's words are rewritten to add
        // the certificate's span and this machine's clock.
        if (session.failure == platform::tls::Failure::kCertificate && session.onlyTime)
            result_.detail.text =
                TimeRefusal(session.error.text, CredentialsOf(session.certificate), clockUtcNs_);
        return fail(FaultOf(session.failure));
    }
    result_.address = session.peer.Text();
    result_.credentials = CredentialsOf(session.certificate);
    // The complete callback has already fed Read. End judges the same bytes as final, so a
    // response still incomplete when the session stopped fails here as cut off or unended.
    if (decoder_->End(session.response.data(), session.response.size()) !=
        ResponseDecoder::Step::kDone) {
        result_.detail.text = decoder_->Words();
        return fail(Fault::kResponse);
    }
    KeyExchangeResponse& response = decoder_->response();
    // There must be exactly two keys, one per exporter context, each of AES-SIV's key size;
    // otherwise the establishment fails before anything is copied.
    if (session.keys.size() != 2 || session.keys[0].size() != platform::siv::kKeySize ||
        session.keys[1].size() != platform::siv::kKeySize) {
        result_.detail.text = "the session gave no keys of AES-SIV's size";
        return fail(Fault::kKeys);
    }
    Key clientToServer, serverToClient;
    std::copy(session.keys[0].begin(), session.keys[0].end(), clientToServer.begin());
    std::copy(session.keys[1].begin(), session.keys[1].end(), serverToClient.begin());
    // The keys are shared: every cookie that Conclude hands out holds a pointer to this one Keys.
    keys_ = std::make_shared<const Keys>(clientToServer, serverToClient, result_.credentials);
    if (!keys_->clientToServer.ready() || !keys_->serverToClient.ready()) {
        result_.detail.text = "the keys could not be made ready for AES-SIV";
        return fail(Fault::kKeys);
    }
    cookies_ = std::move(response.cookies);
    // A port of -1 means no Port record was read (the decoder refuses 0), so 123 is used; a Port
    // record of 4460 is used as it is.
    const auto port = static_cast<std::uint16_t>(response.port > 0 ? response.port : kNtpPort);
    // The peer is copied because `session` refers into the session's result, which the reset on
    // the next line frees.
    const platform::net::SocketAddress peer = session.peer;
    session_.reset();
    if (response.server.empty()) {
        // Without a Server record, the NTP server is the key-establishment peer itself, at the
        // chosen port.
        platform::net::SocketAddress ntp = peer;
        ntp.port = port;
        result_.addresses = {ntp};
        return Conclude();
    }
    // The key-establishment server sends its clients to another NTP server: address text is read
    // at once, a name waits for the resolver where the driver lets it.
    ntpHost_ = response.server;
    ntpPort_ = port;
    stage_ = Stage::kLookUpDue;
    if (!platform::IsAddressText(ntpHost_)) return false;
    LookUp();
    return Conclude();
}

// Serves two look-ups, chosen by the stage: the key server's own name before any session exists,
// or the NTP server that the response named.
void KeyEstablishment::LookUp() {
    platform::net::SystemError error;
    if (stage_ == Stage::kFindServer) {
        std::vector<platform::net::SocketAddress> found;
        // Both a false return and an empty answer end the establishment with kResolve.
        if (!system_.Resolve(server_.name, server_.port, server_.family, found, error) ||
            found.empty()) {
            result_.detail = Detail::Of(error);
            result_.fault = Fault::kResolve;
            result_.reason = ReasonOf(Fault::kResolve);
            stage_ = Stage::kDone;
        } else {
            // The plan kept by the constructor still carries its original deadline.
            StartSessionAt(found, *unplaced_);
        }
        unplaced_.reset();
        return;
    }
    // The addresses go straight into the result. A failure is only noted here; Conclude turns it
    // into a fault on the next Advance.
    resolved_ = system_.Resolve(ntpHost_, ntpPort_, server_.family, result_.addresses, error);
    if (!resolved_) result_.detail = Detail::Of(error);
    stage_ = Stage::kLookedUp;
}

bool KeyEstablishment::Conclude() {
    stage_ = Stage::kDone;
    // ntpHost_ is set only when the response named a server, so resolved_ matters only then. A
    // failed look-up hands out no cookies.
    if (!ntpHost_.empty() && !resolved_) {
        result_.fault = Fault::kResolve;
        result_.reason = ReasonOf(Fault::kResolve);
        return true;
    }
    // Each cookie is paired with the shared keys. Moving the bytes and then clearing the list
    // means no cookie is handed out twice.
    for (auto& bytes : cookies_) result_.cookies.push_back({keys_, std::move(bytes)});
    cookies_.clear();
    return true;
}

void KeyEstablishment::Watches(std::vector<platform::net::StreamWatch>& watches) const {
    // Sockets and a wake time exist only while a session runs; in every other stage Watches adds
    // nothing.
    if (stage_ == Stage::kSession && session_) session_->Watches(watches);
}

std::int64_t KeyEstablishment::WakeAt() const {
    return stage_ == Stage::kSession && session_ ? session_->WakeAt() : kNever;
}

// Only the session is dropped and the stage stays as it was. A later Advance in kSession then
// finds no session and ends as a handshake fault.
void KeyEstablishment::Close() { session_.reset(); }

void KeyEstablishment::Fail(const std::string& why) {
    Close();
    // The whole result is cleared first, so an address or credentials set earlier are not reported
    // with this failure.
    result_ = Establishment{};
    result_.fault = Fault::kKeys;
    result_.reason = ReasonOf(Fault::kKeys);
    result_.detail.text = why;
    stage_ = Stage::kDone;
}

void KeyEstablishment::RunToEnd(KeyExchangeSystem& system, platform::net::Wakeup& wake,
                                const std::atomic<bool>& cancelled) {
    std::vector<platform::net::StreamWatch> watches;
    // Only Advance runs within a turn; LookUp, which waits for the resolver, runs outside any
    // turn.
    const auto step = [&] {
        system.BeginStep();
        const bool ended = Advance();
        system.EndStep();
        return ended;
    };
    while (!step()) {
        if (LookUpDue()) {
            LookUp();
            continue;
        }
        // Cancellation is checked only between steps, so a look-up that is already running
        // finishes first.
        if (cancelled.load(std::memory_order_acquire)) break;
        watches.clear();
        Watches(watches);
        // The time left is rounded up to whole milliseconds, capped at INT_MAX nanoseconds and
        // kept at least 1. So 1.5 ms left waits 2 ms, a past time waits 1 ms, and kNever waits
        // 2147 ms.
        const std::int64_t left = WakeAt() - system.MonotonicNs();
        system.Wait(watches, wake,
                    static_cast<int>(std::max<std::int64_t>(
                        1, std::min<std::int64_t>(left + kNanosecondsPerMillisecond - 1, INT_MAX) /
                               kNanosecondsPerMillisecond)));
    }
    // Both the end and a cancel lead here, so the session is freed on this thread either way.
    Close();
}

}  // namespace sntp::nts
