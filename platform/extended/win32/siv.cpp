// This build has no TLS library, hence no AES-SIV: authenticated time is not available.
#include "platform/extended/siv.h"

namespace platform::siv {

bool Available() { return false; }

bool Seal(const std::uint8_t*, const std::vector<Piece>&, Piece, std::vector<std::uint8_t>&) {
    return false;
}

bool Open(const std::uint8_t*, const std::vector<Piece>&, Piece, std::vector<std::uint8_t>&) {
    return false;
}

}  // namespace platform::siv
