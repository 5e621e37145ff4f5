// This build has no TLS library, hence no AES-SIV: authenticated time is not available.
#include "platform/extended/siv.h"

namespace platform::siv {

bool Available() { return false; }

struct Key::State {};
Key::Key(const std::uint8_t*) {}
Key::~Key() = default;
bool Key::Seal(const std::vector<Piece>&, Piece, std::vector<std::uint8_t>&) const {
    return false;
}
bool Key::Open(const std::vector<Piece>&, Piece, std::vector<std::uint8_t>&) const {
    return false;
}

bool Seal(const std::uint8_t*, const std::vector<Piece>&, Piece, std::vector<std::uint8_t>&) {
    return false;
}

bool Open(const std::uint8_t*, const std::vector<Piece>&, Piece, std::vector<std::uint8_t>&) {
    return false;
}

}  // namespace platform::siv
