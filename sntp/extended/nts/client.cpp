// Authenticated time: key establishment, and the authenticated series of several sources.
#include "sntp/extended/nts/client.h"

#include <algorithm>
#include <climits>

#include "platform/address.h"
#include "platform/lasting.h"
#include "platform/tls.h"
#include "sntp/extended/nts/records.h"
#include "sntp/extended/nts/source.h"

namespace sntp::nts {

namespace {

constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
constexpr std::uint16_t kNtpPort = 123;
const char* const kExporterLabel = "EXPORTER-network-time-security";

// Each TLS failure maps to the fault of the same name; kProtocol, and any value the switch does
// not name, ends as Fault::kProtocol.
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

// Hands every call of a key establishment to the platform's clock, TLS, resolver and wait;
// SystemKeyExchange below gives the one instance that platform::Lasting holds.
class SystemKeys : public KeyExchangeSystem {
public:
    std::int64_t MonotonicNs() override { return platform::net::MonotonicNs(); }
    std::int64_t UtcNowNs() override { return platform::net::UtcNowNs(); }
    std::unique_ptr<platform::tls::Session> StartSession(
        const platform::tls::SessionPlan& plan) override {
        return platform::tls::StartSession(plan);
    }
    bool Resolve(const std::string& host, std::uint16_t port, int family,
                 std::vector<platform::net::SocketAddress>& addresses,
                 platform::net::SystemError& error) override {
        return platform::net::Resolve(host, port, family, addresses, error);
    }
    void Prepare() override { platform::tls::Prepare(); }
    // Waits for a watched stream or the wake, at most `milliseconds`; errors are dropped because
    // RunToEnd advances the establishment after every wait whatever happened.
    void Wait(const std::vector<platform::net::StreamWatch>& watches, platform::net::Wakeup& wake,
              int milliseconds) override {
        std::int64_t seen = 0;
        platform::net::SystemError ignored;
        // (Where the system gave no wake, a cancel is seen at the next of these.)
        platform::net::WaitOrWake(nullptr, 0, watches.data(), watches.size(), &wake,
                                  wake.Made() ? milliseconds : std::min(milliseconds, 50), seen,
                                  nullptr, nullptr, ignored);
    }
};

// The exporter's context of a key: NTPv4, AES-SIV-CMAC-256, and which way the key is for.
std::vector<std::uint8_t> ExporterContext(std::uint8_t direction) {
    // Direction 0 and 1 are placed in plan.exporterContexts in that order, and Advance reads
    // session.keys[0] as client-to-server and keys[1] as server-to-client.
    return {0, kProtocolNtpV4, 0, kAeadAesSivCmac256, direction};
}

// The time WakeAt gives when the establishment wants no time of its own.
constexpr std::int64_t kNever = INT64_MAX;

}  // namespace

// With an unknown certificate the Credentials stay unknown, and AuthenticatedSet::Vouched treats
// unknown credentials as usable at any time; the name is the server's as asked, not one read from
// the certificate.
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

// Builds the text of a certificate refused only for its time, as words + " (" + span + "; this
// machine's clock reads " + date + "; if wrong, see bootstrap)", the date being the clock that
// judged it.
std::string TimeRefusal(const std::string& words, const Credentials& span,
                        std::int64_t clockUtcNs) {
    return words + " (" + span.Span() + "; this machine's clock reads " +
           UtcDate(SecondsOfNs(clockUtcNs)) + "; if wrong, see bootstrap)";
}

// Handshake, protocol, response and key faults, and any value the switch does not name, all become
// kReasonNtsKeyExchange; the other faults keep a reason of their own.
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

KeyExchangeSystem& SystemKeyExchange() { return platform::Lasting<SystemKeys>(); }

// Joins name, port, trust and pinned address with newlines, so servers that differ in any one of
// them get separate entries in the store; a null trust gives the same key as an empty one.
std::string StoreKey(const std::string& name, std::uint16_t port, const char* trust,
                     const std::string& pinnedAddress) {
    return name + '\n' + std::to_string(port) + '\n' + (trust != nullptr ? trust : "") + '\n' +
           pinnedAddress;
}

KeyEstablishment::KeyEstablishment(const KeyServer& server, int timeoutMs,
                                   KeyExchangeSystem& system)
    : server_(server), system_(system) {
    // Recorded at once, so a failure before any peer answers still names an address; Advance
    // replaces it with the peer's once the session ends.
    if (!server.addresses.empty()) result_.address = server.addresses.front().Text();
    platform::tls::SessionPlan plan;
    plan.addresses = server.addresses;
    plan.name = server.name;
    plan.trust = server.trust;
    plan.protocol = "ntske/1";
    plan.request = KeyExchangeRequest();
    plan.complete = ResponseComplete;
    plan.mostBytes = kMostResponseBytes;
    plan.exporterLabel = kExporterLabel;
    plan.exporterContexts = {ExporterContext(0), ExporterContext(1)};
    plan.keySize = platform::siv::kKeySize;
    // StaggerMs of the timeout and the count of addresses, turned from milliseconds into
    // nanoseconds.
    plan.staggerNs = static_cast<std::int64_t>(StaggerMs(timeoutMs, server.addresses.size())) *
                     kNanosecondsPerMillisecond;
    // One deadline covers the whole session on the monotonic clock: timeoutMs 5000 gives now +
    // 5,000,000,000 ns.
    plan.deadlineMonotonicNs =
        system.MonotonicNs() + static_cast<std::int64_t>(timeoutMs) * kNanosecondsPerMillisecond;
    // Kept so that TimeRefusal reports the very clock reading the certificates were judged
    // against.
    clockUtcNs_ = system.UtcNowNs();
    plan.clockUtcS = SecondsOfNs(clockUtcNs_);
    plan.anyTime = server.anyTime;
    // The session starts here in the constructor, on whichever thread makes the establishment;
    // Advance only drives it on.
    session_ = system.StartSession(plan);
}

KeyEstablishment::~KeyEstablishment() = default;

// True once the result is final; false while the session runs or a look-up is due, so RunToEnd can
// wait, or call LookUp, and then call again.
bool KeyEstablishment::Advance() {
    // Records the fault and its reason, ends the session and returns true, so each failing path
    // can return it directly.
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
        // LookUp moves the stage to kLookedUp, and the next Advance then concludes.
        case Stage::kLookUpDue:
            return false;
        case Stage::kLookedUp:
            return Conclude();
        case Stage::kSession:
            break;
    }
    // Reached after Close, or where StartSession gave no session.
    if (!session_) return fail(Fault::kHandshake);  // closed
    if (!session_->Advance()) return false;
    platform::tls::SessionResult& session = session_->Result();
    if (session.failure != platform::tls::Failure::kNone) {
        result_.detail = Detail::Of(session.error);
        // For a certificate refused only for its time, the session's text gains the certificate's
        // span and this machine's clock.
        if (session.failure == platform::tls::Failure::kCertificate && session.onlyTime)
            result_.detail.text = TimeRefusal(session.error.text,
                                              CredentialsOf(session.certificate), clockUtcNs_);
        return fail(FaultOf(session.failure));
    }
    // Kept even where a later step fails, so the ending names the peer that answered.
    result_.address = session.peer.Text();
    result_.credentials = CredentialsOf(session.certificate);
    KeyExchangeResponse response;
    std::string wrong;
    if (!ParseResponse(session.response.data(), session.response.size(), response, wrong)) {
        result_.detail.text = wrong;
        return fail(Fault::kResponse);
    }
    // Exactly two exported keys, each of AES-SIV's key size, are needed; anything else ends with
    // Fault::kKeys.
    if (session.keys.size() != 2 || session.keys[0].size() != platform::siv::kKeySize ||
        session.keys[1].size() != platform::siv::kKeySize) {
        result_.detail.text = "the session gave no keys of AES-SIV's size";
        return fail(Fault::kKeys);
    }
    Key clientToServer, serverToClient;
    std::copy(session.keys[0].begin(), session.keys[0].end(), clientToServer.begin());
    std::copy(session.keys[1].begin(), session.keys[1].end(), serverToClient.begin());
    // One Keys object is shared by every cookie of this establishment, since Conclude pairs each
    // cookie with keys_.
    keys_ = std::make_shared<const Keys>(clientToServer, serverToClient, result_.credentials);
    if (!keys_->clientToServer.ready() || !keys_->serverToClient.ready()) {
        result_.detail.text = "the keys could not be made ready for AES-SIV";
        return fail(Fault::kKeys);
    }
    cookies_ = std::move(response.cookies);
    // A response port of zero or less falls back to 123: port 0 gives 123, port 4123 stays 4123.
    const auto port = static_cast<std::uint16_t>(response.port > 0 ? response.port : kNtpPort);
    const platform::net::SocketAddress peer = session.peer;
    // The TLS session has served its purpose once keys, cookies and the peer are read, so it is
    // ended before any look-up.
    session_.reset();
    if (response.server.empty()) {
        // With no server named, the NTP server is the key-establishment peer itself, on the port
        // chosen above.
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
    // Address text is read here at once; a name leaves the stage at kLookUpDue and returns false,
    // so the possibly slow resolver runs from RunToEnd.
    if (!platform::IsAddressText(ntpHost_)) return false;
    LookUp();
    return Conclude();
}

void KeyEstablishment::LookUp() {
    platform::net::SystemError error;
    // Uses the server's address family, and writes the addresses straight into the result.
    resolved_ = system_.Resolve(ntpHost_, ntpPort_, server_.family, result_.addresses, error);
    if (!resolved_) result_.detail = Detail::Of(error);
    // Moves to kLookedUp even where resolving failed; Conclude then reports the failure.
    stage_ = Stage::kLookedUp;
}

// Where a named NTP server did not resolve, the result is a kResolve fault and the cookies are
// left out of it; otherwise each cookie is paired with the shared keys.
bool KeyEstablishment::Conclude() {
    stage_ = Stage::kDone;
    if (!ntpHost_.empty() && !resolved_) {
        result_.fault = Fault::kResolve;
        result_.reason = ReasonOf(Fault::kResolve);
        return true;
    }
    for (auto& bytes : cookies_) result_.cookies.push_back({keys_, std::move(bytes)});
    cookies_.clear();
    return true;
}

void KeyEstablishment::Watches(std::vector<platform::net::StreamWatch>& watches) const {
    if (stage_ == Stage::kSession && session_) session_->Watches(watches);
}

std::int64_t KeyEstablishment::WakeAt() const {
    return stage_ == Stage::kSession && session_ ? session_->WakeAt() : kNever;
}

// After this, an Advance in kSession fails with a handshake fault, as no session is left.
void KeyEstablishment::Close() { session_.reset(); }

// Clears everything found before, address and cookies included; the worker's job uses this when
// RunToEnd throws.
void KeyEstablishment::Fail(const std::string& why) {
    Close();
    result_ = Establishment{};
    result_.fault = Fault::kKeys;
    result_.reason = ReasonOf(Fault::kKeys);
    result_.detail.text = why;
    stage_ = Stage::kDone;
}

// The worker's loop: advance, run a due look-up at once, else wait for the session's streams, its
// wake time or the wake; it stops on the end or on cancel, and always closes the session before
// returning.
void KeyEstablishment::RunToEnd(KeyExchangeSystem& system, platform::net::Wakeup& wake,
                                const std::atomic<bool>& cancelled) {
    std::vector<platform::net::StreamWatch> watches;
    while (!Advance()) {
        if (LookUpDue()) {
            LookUp();
            continue;
        }
        if (cancelled.load(std::memory_order_acquire)) break;
        watches.clear();
        Watches(watches);
        // The wait rounds up to whole milliseconds, from 1 up to INT_MAX / 1,000,000: 1,500,000 ns
        // left gives 2 ms, a past time gives 1 ms, and kNever gives 2147 ms.
        const std::int64_t left = WakeAt() - system.MonotonicNs();
        system.Wait(watches, wake,
                    static_cast<int>(std::max<std::int64_t>(
                        1, std::min<std::int64_t>(left + kNanosecondsPerMillisecond - 1, INT_MAX) /
                               kNanosecondsPerMillisecond)));
    }
    // The session ends here, on the worker, before the job sets `ended`, so the set never sees an
    // ended establishment with a session still open.
    Close();
}

// A key establishment on a worker: `ended` is set when it has ended (or been cancelled), and only
// then is it touched by the set again.
struct AuthenticatedSet::Establishing {
    // Making one constructs its KeyEstablishment, and so starts its TLS session on the thread that
    // runs the set, at Advance or EndSeries, before any worker takes the job.
    Establishing(const KeyServer& server, int timeoutMs, KeyExchangeSystem& system)
        : establishment(server, timeoutMs, system) {}
    KeyEstablishment establishment;
    // Its release store in the job and the set's acquire loads make the establishment's result
    // visible to the set once this reads true.
    std::atomic<bool> ended{false};
    // Set with `wake` by Close; the running job reads it between waits.
    std::atomic<bool> cancelled{false};
    platform::net::Wakeup wake;
    // Read and written only by the set's thread, in TakeWork and Working.
    bool handed = false;
};

// A source of the set: its state for the call, its authenticator, and its key establishment
// while one runs.
struct AuthenticatedSet::Source {
    SourceState state;
    // Declared after `state` so that state is constructed before the authenticator is given it.
    SourceAuthenticator authenticator{state};
    std::shared_ptr<Establishing> establishing;
    bool ready = false;                // its keys and cookies are in hand
    std::uint32_t earlierIgnored = 0;  // of a series that a NAK ended
    Credentials credentials;           // who vouched for its keys
};

// Sources are held through unique_ptr because SourcePlan keeps pointers to a source's addresses
// and authenticator; an empty plan list makes the set Done at once.
AuthenticatedSet::AuthenticatedSet(std::vector<AuthenticatedPlan> plans, ExchangeSystem& system,
                                   KeyExchangeSystem& keys, CookieStore& store)
    : plans_(std::move(plans)), system_(system), keys_(keys), store_(store) {
    for (std::size_t i = 0; i < plans_.size(); ++i) sources_.push_back(std::make_unique<Source>());
    results_.resize(plans_.size());
    if (plans_.empty()) stage_ = Stage::kDone;
}

AuthenticatedSet::~AuthenticatedSet() = default;

// Whether a cookie's keys may be used by a call: their certificates valid now, or, for a
// bootstrap, whatever the time (the call judges it).
bool AuthenticatedSet::Vouched(const Cookie& cookie, bool anyTime) {
    const Credentials& credentials = cookie.keys->credentials;
    return anyTime || !credentials.known || credentials.ValidAt(keys_.UtcNowNs());
}

std::size_t AuthenticatedSet::Open() const { return series_ ? series_->Open() : 0; }

// Keys established for the source (its cookies: what the call takes, the rest into the store),
// or its ending when they could not be.
void AuthenticatedSet::Establish(std::size_t i) {
    Source& source = *sources_[i];
    const AuthenticatedPlan& plan = plans_[i];
    // Kept while its result is read.
    const std::shared_ptr<Establishing> ended = std::move(source.establishing);
    Establishment& e = ended->establishment.Result();
    if (e.reason != kReasonOk) {
        SeriesResult& failed = results_[i];
        failed.reason = e.reason;
        failed.exchange.reason = e.reason;
        failed.exchange.address = e.address;
        failed.exchange.detail = e.detail;
        source.ready = false;
        return;
    }
    SourceState& state = source.state;
    state.addresses = e.addresses;
    state.cookies.clear();
    state.received.clear();
    // This call takes what its series needs; the rest wait in the store for the next.
    while (!e.cookies.empty() && state.cookies.size() < plan.exchanges) {
        state.cookies.push_back(std::move(e.cookies.back()));
        e.cookies.pop_back();
    }
    state.stock = e.cookies.size();
    store_.Put(plan.server.storeKey, state.addresses, std::move(e.cookies));
    source.credentials = e.credentials;
    source.ready = true;
}

void AuthenticatedSet::Advance(std::size_t& room) {
    if (stage_ == Stage::kStart) {
        // Cookies from the store where it holds enough for the series; else new keys.
        for (std::size_t i = 0; i < plans_.size(); ++i) {
            Source& source = *sources_[i];
            const std::string& key = plans_[i].server.storeKey;
            // Take may fill the cookies even where Vouched then refuses them, which is why they
            // are cleared below before a new establishment is made.
            if (store_.Take(key, plans_[i].exchanges, source.state.addresses,
                            source.state.cookies) &&
                Vouched(source.state.cookies.front(), plans_[i].server.anyTime)) {
                source.state.stock = store_.Count(key);
                source.credentials = source.state.cookies.front().keys->credentials;
                source.ready = true;
            } else {
                // Cookies whose certificates are not valid now (they expired since, or a
                // bootstrap took them while this machine's clock was off) are not used: a new
                // key establishment judges the certificates as they are.
                if (!source.state.cookies.empty()) {
                    source.state.cookies.clear();
                    store_.Drop(key);
                }
                source.establishing = std::make_shared<Establishing>(
                    plans_[i].server, plans_[i].timeoutMs, keys_);
            }
        }
        stage_ = Stage::kEstablishing;
    }
    for (;;) {
        // The wait is for all establishments at once: sources with cookies in hand start their
        // series only when every establishment has ended.
        if (stage_ == Stage::kEstablishing) {
            // The series begin once every key establishment has ended.
            for (const auto& source : sources_)
                if (source->establishing &&
                    !source->establishing->ended.load(std::memory_order_acquire))
                    return;
            for (std::size_t i = 0; i < plans_.size(); ++i)
                if (sources_[i]->establishing) Establish(i);
            StartSeries();
        }
        if (stage_ != Stage::kSeries) return;
        // The loop goes round again after EndSeries, so a retry made there is seen at once, and
        // the set returns until its new job has been handed out and has ended.
        series_->Advance(room);
        if (!series_->Done()) return;
        EndSeries();
    }
}

void AuthenticatedSet::StartSeries() {
    seriesPlans_.clear();
    seriesOf_.clear();
    for (std::size_t i = 0; i < plans_.size(); ++i) {
        Source& source = *sources_[i];
        if (!source.ready) continue;
        seriesPlans_.push_back({&source.state.addresses, plans_[i].timeoutMs, plans_[i].exchanges,
                                plans_[i].intervalMs, &source.authenticator});
        seriesOf_.push_back(i);
    }
    series_ = std::make_unique<SeriesSet>(seriesPlans_, system_);
    stage_ = Stage::kSeries;
}

// Puts back the cookies still unused, with those received, for each series not ended by a NAK; a
// NAK drops the store's entry, and only a source whose reason is kReasonNtsNak in the first round
// gets a new establishment.
void AuthenticatedSet::EndSeries() {
    std::vector<SeriesResult> series = series_->TakeResults();
    series_.reset();
    bool again = false;
    for (std::size_t k = 0; k < seriesOf_.size(); ++k) {
        const std::size_t i = seriesOf_[k];
        Source& source = *sources_[i];
        const std::string& key = plans_[i].server.storeKey;
        source.ready = false;
        results_[i] = std::move(series[k]);
        results_[i].ignored += source.earlierIgnored;
        results_[i].credentials = source.credentials;
        if (!results_[i].EndedByNak()) {
            std::vector<Cookie> keep = std::move(source.state.cookies);
            for (Cookie& c : source.state.received) keep.push_back(std::move(c));
            store_.Put(key, source.state.addresses, std::move(keep));
            continue;
        }
        // The server no longer reads these cookies: its keys have changed. They are dropped,
        // and a source with no usable reply yet gets one fresh start.
        store_.Drop(key);
        if (round_ == 0 && results_[i].reason == kReasonNtsNak) {
            // Carried over so that the retried series' result also counts the replies ignored in
            // the series the NAK ended.
            source.earlierIgnored = results_[i].ignored;
            source.establishing =
                std::make_shared<Establishing>(plans_[i].server, plans_[i].timeoutMs, keys_);
            again = true;
        }
    }
    // Setting the round here limits each set to one retry per source.
    round_ = 1;
    stage_ = again ? Stage::kEstablishing : Stage::kDone;
}

std::int64_t AuthenticatedSet::WakeAt() const {
    switch (stage_) {
        case Stage::kStart:
            // Zero asks the driver to advance the set at once, taking cookies or starting
            // establishments.
            return 0;
        case Stage::kSeries:
            return series_->WakeAt();
        case Stage::kEstablishing:
        case Stage::kDone:
            break;
    }
    // A key establishment's end is news that wakes the driver.
    return kNever;
}

void AuthenticatedSet::Endpoints(std::vector<Endpoint*>& endpoints,
                                 std::vector<SeriesSet::Token>& tokens, std::size_t most) {
    if (series_) series_->Endpoints(endpoints, tokens, most);
}

void AuthenticatedSet::Readable(const SeriesSet::Token& token, const Endpoint* endpoint,
                                std::int64_t t4Monotonic) {
    if (series_) series_->Readable(token, endpoint, t4Monotonic);
}

void AuthenticatedSet::Failed(const platform::net::SystemError& error) {
    if (series_) series_->Failed(error);
}

// Each Establishing is handed out once; the job holds it through its shared_ptr, so it outlives
// the source dropping it, and the job turns any exception into Fail before it sets `ended`.
std::vector<std::function<void()>> AuthenticatedSet::TakeWork() {
    std::vector<std::function<void()>> jobs;
    if (stage_ != Stage::kEstablishing) return jobs;
    for (const auto& source : sources_) {
        const std::shared_ptr<Establishing>& e = source->establishing;
        if (!e || e->handed) continue;
        e->handed = true;
        KeyExchangeSystem& keys = keys_;
        jobs.push_back([e, &keys] {
            try {
                e->establishment.RunToEnd(keys, e->wake, e->cancelled);
            } catch (...) {
                e->establishment.Fail("the library ran out of memory");
            }
            e->ended.store(true, std::memory_order_release);
        });
    }
    return jobs;
}

// An establishment never handed out counts as no work, so a set closed before TakeWork reports
// nothing running.
bool AuthenticatedSet::Working() const {
    for (const auto& source : sources_)
        if (source->establishing && source->establishing->handed &&
            !source->establishing->ended.load(std::memory_order_acquire))
            return true;
    return false;
}

// Close does not wait: it sets each cancel flag and wake and returns, and Working goes on
// reporting any job still running until its `ended` is set.
void AuthenticatedSet::Close() {
    series_.reset();
    for (const auto& source : sources_) {
        if (!source->establishing) continue;
        source->establishing->cancelled.store(true, std::memory_order_release);
        source->establishing->wake.Set();
    }
    stage_ = Stage::kDone;
}

}  // namespace sntp::nts
