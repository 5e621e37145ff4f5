// The client component: the sockets' lifetime, one query up to the moment its request is on the
// way (the local address, the server look-up, the opening of both sockets and the send), and the
// handling of what arrives on them.
#include "sntp/legacy/client.h"

#include <cstring>

#include "platform/cancel.h"
#include "platform/legacy/services.h"
#include "platform/legacy/messages.h"
#include "sntp/legacy/day_values.h"
#include "sntp/legacy/verdict.h"

namespace {
const char kAnyAddress[] = "0.0.0.0";
const char kLoopbackText[] = "127.0.0.1";
}  // namespace

// HostPort and ListenPort both default to "123". FTimeout starts at 500 milliseconds, the unit
// that RoundTrip is compared in. SocketOwner becomes the owner of the sockets that StartQuery
// creates later.
TSNTPClient::TSNTPClient(TComponent* owner)
    : TComponent(owner), HostPort("123"), ListenPort("123"), SocketOwner(owner), FTimeout(500) {}

void TSNTPClient::SocketErrorOccurred(TObject* Sender) {
    // Without a handler the failure is not recorded at all, so ListenSocketFailedLast only tells
    // about failures that were forwarded.
    if (!OnWinsockError) return;
    auto* socket = dynamic_cast<TWSocket*>(Sender);
    LastErrorSocket = socket;
    // A Sender that is not a TWSocket leaves LastErrorSocket null and forwards code 0; any other
    // code is cut to its low 16 bits.
    const int code = socket != nullptr ? socket->LastError() : 0;
    OnWinsockError(this, static_cast<std::uint16_t>(code & 0xFFFF));
}

void TSNTPClient::ReleaseSockets() {
    if (!SocketsCreated) return;
    CloseSockets();
    delete QuerySocket;
    delete ListenSocket;
    QuerySocket = nullptr;
    ListenSocket = nullptr;
    // Cleared with the sockets so that it never points at a freed socket, which would make
    // ListenSocketFailedLast compare against a dangling pointer.
    LastErrorSocket = nullptr;
    SocketsCreated = false;
}

void TSNTPClient::CloseSockets() {
    // SocketsCreated is set only together with both pointers, so both may be dereferenced here.
    if (!SocketsCreated) return;
    QuerySocket->Close();
    ListenSocket->Close();
}

bool TSNTPClient::ListenSocketFailedLast() const {
    return LastErrorSocket != nullptr && LastErrorSocket == ListenSocket;
}

bool TSNTPClient::SocketsOnCallingThread() const {
    return !SocketsCreated || (QuerySocket->OnCallingThread() && ListenSocket->OnCallingThread());
}

SNTP_CATCHES_THREAD_CANCELLATION void TSNTPClient::StartQuery() {
    // Existing sockets are only closed and then reused; new ones are created on the first query or
    // after ReleaseSockets.
    if (SocketsCreated) {
        CloseSockets();
    } else {
        QuerySocket = new TWSocket(SocketOwner);
        ListenSocket = new TWSocket(SocketOwner);
        SocketsCreated = true;
    }
    // The handlers are assigned again on every query, and each captures this.
    for (TWSocket* socket : {QuerySocket, ListenSocket}) {
        socket->OnDataAvailable = [this](TObject* s, std::uint16_t e) {
            SocketDataAvailable(s, e);
        };
        socket->OnError = [this](TObject* s) { SocketErrorOccurred(s); };
        socket->OnMessagePump = [this](TObject* s) { ProcessSocketMessages(s); };
    }
    ServerIP = kAnyAddress;
    LocalIP = GetLocalIP();
    // Without a network address nothing is looked up.
    if (LocalIP != kLoopbackText && LocalIP != kAnyAddress) {
        try {
            ServerAddr = WSocketResolveHost(HostAddr);
            // The loopback address stands for this machine: ask it under its first own address.
            if (ServerAddr == platform::IPv4FromBytes(127, 0, 0, 1)) {
                // If this machine has no address, the exception lands in the catch-all, and
                // ServerIP stays unresolved.
                const std::vector<std::string> own = LocalIPList();
                if (own.empty()) throw ESocketException("this machine has no address of its own");
                ServerAddr = WSocketResolveHost(own.front());
            }
            ServerIP = AddrToText(ServerAddr);
        } catch (const platform::ThreadCancellation&) {
            throw;
        } catch (...) {
            // An unresolvable server is reported below, as OnResolveError.
        }
    }
    if (ServerIP != kAnyAddress || HostAddr == LocalIP) {
        // Both flags are cleared before opening, so that nothing from a previous query carries
        // over.
        ReplyReceived = false;
        RequestSent = false;
        OpenSockets();
    } else if (OnResolveError) {
        OnResolveError(this);
    }
}

SNTP_CATCHES_THREAD_CANCELLATION void TSNTPClient::OpenSockets() {
    try {
        // This case is reached when HostAddr equals a non-loopback LocalIP that did not resolve.
        // Nothing is sent and no event is raised here.
        if (ServerIP == kAnyAddress && HostAddr != kLoopbackText) {
            RequestSent = false;
            ReplyReceived = false;
            return;
        }
        // A socket that fails reports it through OnError and the sequence goes on.
        ListenSocket->Close();
        ListenSocket->SetAddr(kAnyAddress);
        ListenSocket->SetPort(ListenPort);
        ListenSocket->SetProto("udp");
        ListenSocket->Listen();

        QuerySocket->Close();
        // The query socket uses the resolved text, or HostAddr itself in the unresolved loopback
        // case above.
        QuerySocket->SetAddr(ServerIP != kAnyAddress ? ServerIP : HostAddr);
        QuerySocket->SetPort(HostPort);
        QuerySocket->SetProto("udp");
        QuerySocket->Connect();

        SendRequest();
    } catch (const platform::ThreadCancellation&) {
        throw;
    } catch (...) {
        // The query then ends only through QueryTimeout.
    }
}

void TSNTPClient::SendRequest() {
    const sntp::Message request = sntp::BuildRequest(1, 0);
    // The tick is taken just before Send; SocketDataAvailable measures the round trip from this
    // value.
    SendTick = platform::GetTickCount();
    QuerySocket->Send(request.data(), sntp::kMessageSize);
    RequestSent = true;
}

void TSNTPClient::QueryTimeout() {
    // A datagram seen by SocketDataAvailable sets ReplyReceived even when it is later rejected, so
    // the query then never times out here.
    if (ReplyReceived) return;
    TimedOut = true;
    CloseSockets();
    if (OnTimeout) OnTimeout(this);
}

void TSNTPClient::ProcessSocketMessages(TObject*) { platform::DispatchWaitingMessages(); }

std::string TSNTPClient::GetLocalIP() {
    const std::vector<std::string> list = LocalIPList();
    // An empty address list yields the loopback text, which makes StartQuery skip the server
    // look-up.
    return list.empty() ? std::string(kLoopbackText) : list.front();
}

std::string TSNTPClient::AddrToText(platform::IPv4 address) {
    return platform::DottedText(address);
}

// What arrives: one datagram judged, decoded and timed, the sockets closed, the event raised.

void TSNTPClient::DecodeReply(const std::uint8_t* reply) {
    using namespace sntp;
    const Header header = DecodeHeader(reply);
    ReplyHeader = header;
    LeapIndicator = header.leap();
    VersionNumber = header.version();
    Mode = header.mode();
    Stratum = header.stratum;
    Poll = header.poll;
    Precision = header.precision;
    RootDelay = NtpShortToSeconds(reply + kRootDelay);
    RootDispersion = NtpShortToSeconds(reply + kRootDispersion);
    ReferenceTimestamp = NtpTimestampToDayValue(reply + kReferenceTimestamp);
    OriginateTimestamp = NtpTimestampToDayValue(reply + kOriginateTimestamp);
    ReceiveTimestamp = NtpTimestampToDayValue(reply + kReceiveTimestamp);
    TransmitTimestamp = NtpTimestampToDayValue(reply + kTransmitTimestamp);
}

SNTP_CATCHES_THREAD_CANCELLATION void TSNTPClient::SocketDataAvailable(TObject* Sender,
                                                                       std::uint16_t Error) {
    try {
        // The tick comes first, so that neither the tests nor the receive count into the round
        // trip.
        ReceiveTick = platform::GetTickCount();
        auto* socket = dynamic_cast<TWSocket*>(Sender);
        // A datagram on a socket that is not in wsConnected state is dropped before ReplyReceived
        // is set.
        if (socket == nullptr || socket->State() != wsConnected) return;
        ReplyReceived = true;

        std::uint8_t buffer[sntp::kMessageSize];
        TSockAddrIn from{};
        int fromLength = sizeof from;
        // A datagram of any other length is ignored, and the sockets stay open for the next one.
        if (socket->ReceiveFrom(buffer, sizeof buffer, from, fromLength) != sntp::kMessageSize)
            return;
        platform::IPv4 source;
        // The source is copied as bytes, in network order, to match ServerAddr.
        std::memcpy(&source, from.sin_addr, sizeof source);
        if (!sntp::IsAcceptedSource(source, ServerAddr)) return;

        std::memcpy(RawReply.data(), buffer, sizeof buffer);
        DecodeReply(buffer);
        // The sockets are closed before timing, so no later datagram is handled for this query.
        CloseSockets();

        // For example, SendTick 1000 and ReceiveTick 1120 give 120 ms, within the default 500. A
        // value of 600 would set TimedOut and return with the fields decoded, but with ServerTime
        // unchanged and no event.
        RoundTrip = sntp::TickDifference(ReceiveTick, SendTick);
        TimedOut = RoundTrip > Timeout();
        if (TimedOut) return;
        LastTransmitTimestamp = TransmitTimestamp;
        ServerTimeEstimate =
            sntp::EstimateServerTime(TransmitTimestamp, ReceiveTimestamp, RoundTrip);
        ServerTime = ServerTimeEstimate;
        // The event is raised whatever this says; the handler has to check ReplyInvalid.
        ReplyInvalid = sntp::IsInvalidReply(ReplyHeader);
        if (OnDataAvailable) OnDataAvailable(this, Error);
    } catch (const platform::ThreadCancellation&) {
        throw;
    } catch (...) {
        try {
            // The close is guarded so that a second exception cannot stop OnReceiveError from
            // being raised.
            CloseSockets();
        } catch (...) {}
        if (OnReceiveError) OnReceiveError(this);
    }
}
