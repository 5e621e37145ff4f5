// The scriptable SNTP responder, on plain sockets (none of the library's socket layer), the same
// natively and under Wine.
#include "tests/support/responder.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "tests/support/fake_platform.h"

#ifdef __linux__
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <time.h>
#endif

namespace testing_support {

namespace {

constexpr double kNtpToUnix = 2208988800.0;  // seconds from 1900-01-01 to 1970-01-01

void Sleep(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

double UnixSecondsNow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) /
           1e6;
}

void WriteNtpTimestamp(std::uint8_t* out, double unixSeconds) {
    const double ntp = unixSeconds + kNtpToUnix;
    const double whole = std::floor(ntp);
    // The seconds field wraps at 2^32: after 2036-02-07 it counts the next era.
    const auto seconds = static_cast<std::uint32_t>(std::fmod(whole, 4294967296.0));
    const auto fraction = static_cast<std::uint32_t>((ntp - whole) * 4294967296.0);
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(seconds >> (24 - 8 * i));
        out[4 + i] = static_cast<std::uint8_t>(fraction >> (24 - 8 * i));
    }
}

sntp::Message Responder::BuildReply(const ResponderScript& script, double receiveUnix,
                                    double transmitUnix, const std::uint8_t* request) {
    sntp::Message reply{};
    reply[sntp::kLeapVersionMode] = static_cast<std::uint8_t>(
        (script.leap << 6) | ((script.version & 7) << 3) | (script.mode & 7));
    reply[sntp::kStratum] = script.stratum;
    reply[sntp::kPoll] = static_cast<std::uint8_t>(script.poll);
    reply[sntp::kPrecision] = static_cast<std::uint8_t>(script.precision);
    reply[sntp::kRootDispersion + 2] = 0x10;  // 1/16 s
    std::memcpy(&reply[sntp::kReferenceId], "TEST", 4);
    WriteNtpTimestamp(&reply[sntp::kReferenceTimestamp], receiveUnix - 16.0);
    WriteNtpTimestamp(&reply[sntp::kReceiveTimestamp], receiveUnix);
    WriteNtpTimestamp(&reply[sntp::kTransmitTimestamp], transmitUnix);
    if (request != nullptr)
        std::memcpy(&reply[sntp::kOriginateTimestamp], request + sntp::kTransmitTimestamp, 8);
    if (script.edit) script.edit(reply);
    return reply;
}

Responder::Responder(const std::string& address, std::uint16_t port, ResponderScript script)
    : script_(std::move(script)) {
    local_ = address;
    socket_ = std::make_unique<PlainSocket>(address, port);
    KernelReceiveTime(0.0);  // the first asking turns the kernel's stamps on
    port_ = socket_->port();
    thread_ = std::thread([this] { Run(); });
    // Ready before the first request: its first window costs a while under Wine, which would
    // count into the first request's way there.
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Responder::~Responder() {
    stop_ = true;
    thread_.join();
}

bool Responder::SourceAddressesHold(const std::string& sentFrom) {
    const PlainSocket receiver("0.0.0.0", 0);
    const PlainSocket sender(sentFrom, 0);
    sender.SendTo("?", 1, sentFrom, receiver.port());
    if (!receiver.WaitReadable(1000)) return false;
    char buffer[4];
    std::string source;
    std::uint16_t port;
    return receiver.ReceiveFrom(buffer, sizeof buffer, source, port) >= 0 && source == sentFrom;
}

void Responder::SetScript(ResponderScript script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
}

std::vector<ReceivedRequest> Responder::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool Responder::WaitForRequests(std::size_t n, int ms) const {
    for (int waited = 0; waited <= ms; waited += 10) {
        if (requests().size() >= n) return true;
        Sleep(10);
    }
    return false;
}

void Responder::SendTo(const std::string& address, std::uint16_t port,
                       const std::vector<std::uint8_t>& bytes) {
    socket_->SendTo(bytes.data(), bytes.size(), address, port);
}

// Where the system tells it, the time the kernel received the last datagram, as servers take
// it: a time read after the thread woke would be late by the wake-up, which a client that takes
// its own receive time from the kernel would then see as an error of the server's. `read` is the
// time this thread read when it had the datagram; it stands when no stamp agrees with it.
double Responder::KernelReceiveTime(double read) const {
#ifdef __linux__
    timespec stamp{};
    if (ioctl(static_cast<int>(socket_->handle()), SIOCGSTAMPNS, &stamp) == 0) {
        const double kernel = static_cast<double>(stamp.tv_sec) + stamp.tv_nsec / 1e9;
        if (std::fabs(kernel - read) < 0.01) return kernel;
    }
#endif
    return read;
}

void Responder::Run() {
    ready_ = true;
    while (!stop_) {
        if (!socket_->WaitReadable(20)) continue;
        std::uint8_t buffer[512];
        std::string source;
        std::uint16_t sourcePort;
        const int n = socket_->ReceiveFrom(buffer, sizeof buffer, source, sourcePort);
        if (n < 0) continue;
        const double receiveUnix = KernelReceiveTime(UnixSecondsNow());
        ResponderScript script;
        std::size_t index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            script = script_;
            index = received_++;
            if (script.keepRequests)
                requests_.push_back(ReceivedRequest{std::vector<std::uint8_t>(buffer, buffer + n),
                                                    source, sourcePort});
        }
        if (script.silent) continue;
        Sleep(script.holdMs);
        const double transmitUnix = UnixSecondsNow();
        const std::uint8_t* echoed = n >= sntp::kMessageSize ? buffer : nullptr;
        const sntp::Message reply = BuildReply(script, receiveUnix + script.skewSeconds,
                                               transmitUnix + script.skewSeconds, echoed);
        Sleep(index < script.delaysMs.size() ? script.delaysMs[index] : script.delayMs);
        const std::string destination = script.replyTo.empty() ? source : script.replyTo;
        if (script.strayFirst) {
            sntp::Message wrongOrigin = reply;
            wrongOrigin[sntp::kOriginateTimestamp + 7] ^= 0x01;
            socket_->SendTo(wrongOrigin.data(), sntp::kMessageSize, destination, sourcePort);
            // A true copy from another port of this address, and one from another address (under
            // Wine that one comes from 127.0.0.1 too, and from another port).
            for (const std::string& from : {local_, std::string("127.0.0.3")})
                PlainSocket(from, 0).SendTo(reply.data(), sntp::kMessageSize, destination,
                                            sourcePort);
        }
        std::unique_ptr<PlainSocket> other;
        if (!script.replyFrom.empty()) other = std::make_unique<PlainSocket>(script.replyFrom, 0);
        const PlainSocket& sender = other ? *other : *socket_;
        bool first = true;
        for (int length : script.lengths) {
            if (!first) Sleep(script.gapMs);
            first = false;
            std::vector<std::uint8_t> datagram(reply.begin(), reply.end());
            datagram.resize(static_cast<std::size_t>(length), 0);
            sender.SendTo(datagram.data(), datagram.size(), destination, sourcePort);
        }
    }
}

}  // namespace testing_support
