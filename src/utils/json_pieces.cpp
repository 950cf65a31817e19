#include "utils/json_pieces.h"

namespace tarnwick::utils {

namespace {

// Below the block size whose release makes the allocator hand memory back to the system
// (64 KiB in glibc): pieces are recycled from call to call instead of faulted in anew.
constexpr std::size_t kPieceCapacity = 32 * 1024;
constexpr std::size_t kPieceFull = kPieceCapacity - 4 * 1024;

}  // namespace

std::string& JsonPieces::tail() {
    if (pieces_.empty() || pieces_.back().size() >= kPieceFull) {
        pieces_.emplace_back().reserve(kPieceCapacity);
    }
    return pieces_.back();
}

std::size_t JsonPieces::size() const {
    std::size_t n = 0;
    for (const std::string& piece : pieces_)
        n += piece.size();
    return n;
}

std::string JsonPieces::joined() const {
    std::string out;
    append_to(out);
    return out;
}

void JsonPieces::append_to(std::string& out) const {
    out.reserve(out.size() + size());
    for (const std::string& piece : pieces_)
        out += piece;
}

}  // namespace tarnwick::utils
