// The authenticator of one source's exchanges.
#include "sntp/extended/nts/source.h"

#include <algorithm>

#include "sntp/extended/nts/fields.h"

namespace sntp::nts {

namespace {

// The identifier of a request and the keys of the cookie it carries.
struct SealedRequest : Sealed {
    UniqueId id{};
    std::shared_ptr<const Keys> keys;
};

// The longest reply read: eight cookies of the largest size and the fields around them.
constexpr std::size_t kMostReply = 12 * 1024;

bool Refused(Detail& why, const char* words) {
    why = {0, words};
    return false;
}

}  // namespace

bool SourceAuthenticator::Seal(ExchangeSystem& system, std::vector<std::uint8_t>& request,
                               std::unique_ptr<Sealed>& sealed, Detail& why) {
    std::vector<Cookie>& from = !state_.cookies.empty() ? state_.cookies : state_.received;
    if (from.empty()) return Refused(why, "no NTS cookie is left to ask with");
    const Cookie cookie = std::move(from.back());
    from.pop_back();
    // The identifier and the nonce from one call of the random source.
    std::uint8_t random[kUniqueIdSize + kNonceSize];
    if (!system.RandomBytes(random, sizeof random))
        return Refused(why, "the system's random generator failed");
    auto keep = std::make_unique<SealedRequest>();
    Nonce nonce;
    std::copy(random, random + kUniqueIdSize, keep->id.begin());
    std::copy(random + kUniqueIdSize, random + sizeof random, nonce.begin());
    keep->keys = cookie.keys;
    const std::vector<std::uint8_t> header(request.begin(), request.begin() + kHeaderSize);
    if (!BuildRequest(header.data(), keep->id, cookie.bytes, state_.Placeholders(),
                      cookie.keys->clientToServer, nonce, request))
        return Refused(why, "the request could not be sealed");
    sealed = std::move(keep);
    return true;
}

Authenticator::Judgement SourceAuthenticator::Judge(const std::uint8_t* datagram,
                                                    std::size_t length, const Sealed& sealed) {
    const auto& request = static_cast<const SealedRequest&>(sealed);
    std::vector<std::vector<std::uint8_t>> cookies;
    switch (CheckReply(datagram, length, request.id, request.keys->serverToClient, cookies)) {
        case ReplyKind::kAuthentic:
            for (auto& bytes : cookies) state_.received.push_back({request.keys, std::move(bytes)});
            return Judgement::kAuthentic;
        case ReplyKind::kNak:
            return Judgement::kNak;
        case ReplyKind::kNotOurs:
            break;
    }
    return Judgement::kNotOurs;
}

std::size_t SourceAuthenticator::MostReply() const { return kMostReply; }

}  // namespace sntp::nts
