/*
 * Encodes a list of chunk references and cuts the bytes at fixed offsets, regardless of where one
 * reference ends, so pieces must be joined in their original order before decode_ref_list can read
 * them.
 */
#include "vz_meta/entry.hpp"

#include <algorithm>

namespace vz_meta {

std::vector<std::vector<std::uint8_t>> ref_list_pieces(const std::vector<ChunkRef>& refs) {
  const std::vector<std::uint8_t> encoded = encode_to_vec(refs);
  std::vector<std::vector<std::uint8_t>> pieces;
  // The extra one leaves room for a shorter last piece.
  pieces.reserve(encoded.size() / kRefPieceBytes + 1);
  for (std::size_t at = 0; at < encoded.size(); at += kRefPieceBytes) {
    const std::size_t n = std::min(kRefPieceBytes, encoded.size() - at);
    pieces.emplace_back(encoded.begin() + static_cast<std::ptrdiff_t>(at),
                        encoded.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return pieces;
}

DecodeResult<std::vector<ChunkRef>> decode_ref_list(std::span<const std::uint8_t> joined) {
  return decode_from<std::vector<ChunkRef>>(joined);
}

}  // namespace vz_meta
