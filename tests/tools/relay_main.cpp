// sntprelay: a UDP relay between a client and a time server that delays, loses, duplicates and
// reorders datagrams as a test says. This kernel has no netem queueing discipline, so the tests
// make their bad networks with this. Every client address and port gets an upstream socket of its
// own, so that each reply goes back to the socket that asked. It runs until it is stopped (SIGTERM
// or SIGINT) and then prints what it did.
//
// Usage: sntprelay LISTEN-ADDRESS LISTEN-PORT SERVER-ADDRESS SERVER-PORT [OPTION...]
//   --up MS            hold every request this long
//   --down MS          hold every reply this long
//   --down-list MS,... hold the n-th reply (0, 1, ...) as listed; past the list, --down
//   --drop PERCENT     lose each datagram, either way, with this chance
//   --drop-up PERCENT, --drop-down PERCENT: one way only
//   --dup N            send each reply N times
//   --reorder MS       hold every second datagram of each way MS longer, so the next overtakes it
//   --seed N           of the losses (default 1)
//   --flood N          with each reply, at once, N forged copies (its times 1000 s later) sent
//                      to the client from --flood-from ADDRESS, a source that is not the server
//   --flip-down OFFSET change the byte at OFFSET of every reply (where it has one)
//   --trace 1          a line on standard output for each datagram as it arrives, in order:
//                      "up BYTES" for a request (with "cookie HASH", a digest of the NTS cookie
//                      it carries, where it carries one), "down BYTES stratum S [CODE]" for a
//                      reply (the kiss code of a stratum 0 reply)
// Ready when it prints "sntprelay: relaying ..." on standard output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t stopping = 0;
void Stop(int) { stopping = 1; }

struct Settings {
    int upMs = 0, downMs = 0, dup = 1, reorderMs = 0;
    double dropUp = 0, dropDown = 0;
    std::vector<int> downList;
    unsigned seed = 1;
    long flood = 0;
    std::string floodFrom;
    bool trace = false;
    long flipDown = -1;
};

struct Pending {
    int socket;
    sockaddr_in to;
    std::vector<unsigned char> bytes;
};

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: sntprelay LISTEN-ADDRESS LISTEN-PORT SERVER-ADDRESS SERVER-PORT [--up MS] "
                 "[--down MS] [--down-list MS,...] [--drop PERCENT] [--drop-up PERCENT] "
                 "[--drop-down PERCENT] [--dup N] [--reorder MS] [--seed N] [--flood N "
                 "--flood-from ADDRESS] [--flip-down OFFSET] [--trace 1]\n");
    std::exit(64);
}

sockaddr_in Address(const char* text, const char* port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    if (inet_pton(AF_INET, text, &a.sin_addr) != 1) Usage();
    return a;
}

std::string Text(const sockaddr_in& a) {
    char buffer[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, buffer, sizeof buffer);
    return std::string(buffer) + ":" + std::to_string(ntohs(a.sin_port));
}

int Bound(const sockaddr_in& at) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        std::perror("sntprelay: bind");
        std::exit(1);
    }
    return s;
}

// "down BYTES stratum S", and for stratum 0 the kiss code from the reference identifier.
void Trace(const unsigned char* bytes, ssize_t n) {
    if (n < 48) {
        std::printf("down %zd\n", n);
    } else if (bytes[1] == 0) {
        char code[5] = {};
        for (int k = 0; k < 4; ++k)
            code[k] = (bytes[12 + k] >= 0x21 && bytes[12 + k] <= 0x7E)
                          ? static_cast<char>(bytes[12 + k])
                          : '?';
        std::printf("down %zd stratum 0 %s\n", n, code);
    } else {
        std::printf("down %zd stratum %u\n", n, bytes[1]);
    }
    std::fflush(stdout);
}

// " cookie HASH" for a request that carries an NTS cookie (extension field 0x0204), else "".
std::string CookieDigest(const unsigned char* bytes, ssize_t n) {
    for (ssize_t at = 48; at + 4 <= n;) {
        const int type = bytes[at] << 8 | bytes[at + 1];
        const int length = bytes[at + 2] << 8 | bytes[at + 3];
        if (length < 4 || at + length > n) break;
        if (type == 0x0204) {
            std::uint64_t hash = 1469598103934665603u;  // FNV-1a
            for (int i = 4; i < length; ++i) hash = (hash ^ bytes[at + i]) * 1099511628211u;
            char text[40];
            std::snprintf(text, sizeof text, " cookie %016llx",
                          static_cast<unsigned long long>(hash));
            return text;
        }
        at += length;
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) Usage();
    const sockaddr_in listenAt = Address(argv[1], argv[2]);
    const sockaddr_in server = Address(argv[3], argv[4]);
    Settings set;
    for (int i = 5; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) Usage();
        const char* value = argv[++i];
        if (option == "--up")
            set.upMs = std::atoi(value);
        else if (option == "--down")
            set.downMs = std::atoi(value);
        else if (option == "--dup")
            set.dup = std::atoi(value);
        else if (option == "--reorder")
            set.reorderMs = std::atoi(value);
        else if (option == "--drop")
            set.dropUp = set.dropDown = std::atof(value) / 100;
        else if (option == "--drop-up")
            set.dropUp = std::atof(value) / 100;
        else if (option == "--drop-down")
            set.dropDown = std::atof(value) / 100;
        else if (option == "--seed")
            set.seed = static_cast<unsigned>(std::atol(value));
        else if (option == "--flood")
            set.flood = std::atol(value);
        else if (option == "--flood-from")
            set.floodFrom = value;
        else if (option == "--flip-down")
            set.flipDown = std::atol(value);
        else if (option == "--trace")
            set.trace = std::atoi(value) != 0;
        else if (option == "--down-list") {
            for (const char* p = value; *p != '\0';) {
                char* end = nullptr;
                const long ms = std::strtol(p, &end, 10);
                if (end == p) Usage();
                set.downList.push_back(static_cast<int>(ms));
                p = (*end == ',') ? end + 1 : end;
            }
        } else {
            Usage();
        }
    }
    if (set.dup < 1 || (set.flood > 0 && set.floodFrom.empty())) Usage();

    struct sigaction action {};
    action.sa_handler = Stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    prctl(PR_SET_TIMERSLACK, 1UL);  // wake when asked, not up to 50 µs later
    const int front = Bound(listenAt);
    sockaddr_in actual{};
    socklen_t length = sizeof actual;
    getsockname(front, reinterpret_cast<sockaddr*>(&actual), &length);

    std::mt19937 random(set.seed);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::map<std::pair<std::uint32_t, std::uint16_t>, int> upstream;  // client -> its socket
    std::map<int, sockaddr_in> clientOf;                              // socket -> client
    std::multimap<Clock::time_point, Pending> pending;
    long requests = 0, replies = 0, dropped = 0, sent = 0;
    long seenUp = 0, seenDown = 0, forged = 0;
    int flooder = -1;
    if (set.flood > 0) flooder = Bound(Address(set.floodFrom.c_str(), "0"));

    std::printf("sntprelay: relaying %s to %s\n", Text(actual).c_str(), Text(server).c_str());
    std::fflush(stdout);

    std::vector<unsigned char> buffer(65536);
    while (stopping == 0) {
        std::vector<pollfd> watched{{front, POLLIN, 0}};
        for (const auto& u : upstream) watched.push_back({u.second, POLLIN, 0});
        // Waits to the nanosecond for the next datagram due, so that the delays it makes are
        // what they are said to be (a millisecond poll would add up to a millisecond at random).
        timespec wait{1, 0};
        if (!pending.empty()) {
            const auto due = std::chrono::duration_cast<std::chrono::nanoseconds>(
                pending.begin()->first - Clock::now());
            const long long ns = due.count() < 0 ? 0 : due.count();
            wait.tv_sec = static_cast<time_t>(ns / 1000000000);
            wait.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        if (ppoll(watched.data(), watched.size(), &wait, nullptr) < 0 && stopping != 0) break;

        for (const pollfd& w : watched) {
            if ((w.revents & POLLIN) == 0) continue;
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = recvfrom(w.fd, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) continue;
            const Clock::time_point now = Clock::now();
            Pending p;
            p.bytes.assign(buffer.begin(), buffer.begin() + n);
            if (w.fd == front) {
                ++requests;
                if (set.trace) {
                    std::printf("up %zd%s\n", n, CookieDigest(buffer.data(), n).c_str());
                    std::fflush(stdout);
                }
                if (chance(random) < set.dropUp) {
                    ++dropped;
                    continue;
                }
                const auto key = std::make_pair(from.sin_addr.s_addr, from.sin_port);
                auto it = upstream.find(key);
                if (it == upstream.end()) {
                    sockaddr_in any{};
                    any.sin_family = AF_INET;
                    const int s = Bound(any);
                    it = upstream.emplace(key, s).first;
                    clientOf[s] = from;
                }
                p.socket = it->second;
                p.to = server;
                int hold = set.upMs + ((seenUp++ % 2 == 1) ? set.reorderMs : 0);
                pending.emplace(now + std::chrono::milliseconds(hold), std::move(p));
            } else {
                if (from.sin_addr.s_addr != server.sin_addr.s_addr ||
                    from.sin_port != server.sin_port)
                    continue;  // only the server's replies go back
                ++replies;
                if (set.trace) Trace(buffer.data(), n);
                if (set.flipDown >= 0 && set.flipDown < n) p.bytes[set.flipDown] ^= 0x01;
                if (flooder >= 0 && n >= 48) {
                    // The same reply, its receive and transmit times 1000 s later, from elsewhere.
                    std::vector<unsigned char> forgery(buffer.begin(), buffer.begin() + n);
                    for (int at : {32, 40}) {
                        std::uint32_t seconds = (std::uint32_t{forgery[at]} << 24) |
                                                (std::uint32_t{forgery[at + 1]} << 16) |
                                                (std::uint32_t{forgery[at + 2]} << 8) |
                                                forgery[at + 3];
                        seconds += 1000;
                        for (int k = 0; k < 4; ++k)
                            forgery[at + k] = static_cast<unsigned char>(seconds >> (24 - 8 * k));
                    }
                    const sockaddr_in& client = clientOf[w.fd];
                    for (long k = 0; k < set.flood; ++k)
                        if (sendto(flooder, forgery.data(), forgery.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&client), sizeof client) >= 0)
                            ++forged;
                }
                const long index = seenDown++;
                if (chance(random) < set.dropDown) {
                    ++dropped;
                    continue;
                }
                int hold = index < static_cast<long>(set.downList.size()) ? set.downList[index]
                                                                          : set.downMs;
                if (index % 2 == 1) hold += set.reorderMs;
                p.socket = front;
                p.to = clientOf[w.fd];
                for (int copy = 0; copy < set.dup; ++copy)
                    pending.emplace(now + std::chrono::milliseconds(hold), p);
            }
        }
        const Clock::time_point now = Clock::now();
        while (!pending.empty() && pending.begin()->first <= now) {
            const Pending& p = pending.begin()->second;
            if (sendto(p.socket, p.bytes.data(), p.bytes.size(), 0,
                       reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to) >= 0)
                ++sent;
            pending.erase(pending.begin());
        }
    }
    std::printf("sntprelay: %ld requests, %ld replies, %ld dropped, %ld sent, %ld forged\n",
                requests, replies, dropped, sent, forged);
    for (const auto& u : upstream) close(u.second);
    if (flooder >= 0) close(flooder);
    close(front);
    return 0;
}
