#pragma once
// The content chunker: cuts a stream of content into chunks whose boundaries depend on the bytes
// alone (FastCDC with normalised chunking and a gear rolling hash), so that an insertion or
// deletion changes only the chunks around it and equal content always gives equal chunks.
//
// Sizes: no chunk is longer than kMaxChunkBytes; every chunk but the last is longer than
// kMinChunkBytes; cuts average about kAvgChunkBytes. Content of at most kMinChunkBytes is one
// chunk, empty content none.
//
// The gear table and the two masks are fixed constants: changing them changes every boundary and
// so stops new chunks from matching the ones already stored.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "vz/result.hpp"

namespace vz_store::chunker {

inline constexpr std::size_t kMinChunkBytes = 262'144;
inline constexpr std::size_t kAvgChunkBytes = 1'048'576;
inline constexpr std::size_t kMaxChunkBytes = 4'194'304;

// Failures of the chunker itself (category "chunker"); a reader's own failures pass through
// unchanged.
enum class ChunkerErrc {
  ReaderOverrun = 1,  // the reader claimed more bytes than the room it was given
};
std::error_code make_error_code(ChunkerErrc e);

// A synchronous source of the content: fills a prefix of `out` with the next bytes and returns
// their count; 0 means the content has ended. It may return fewer bytes than asked at any time.
using ReadFn = std::function<vz::Result<std::size_t, std::error_code>(std::span<std::uint8_t> out)>;

// The chunks of one content stream, pulled one at a time. Holds one buffer of kMaxChunkBytes
// whatever the content's length; a chunk is cut only once kMaxChunkBytes bytes (or the end) are
// buffered beyond its start or its boundary has been seen, so the boundaries do not depend on
// how the reader splits its reads.
class Chunks {
 public:
  explicit Chunks(ReadFn read);
  Chunks(Chunks&&) = default;
  Chunks& operator=(Chunks&&) = default;

  // The next chunk's bytes; nullopt after the last chunk. A read failure is returned as the
  // reader gave it, and again on every later call.
  vz::Result<std::optional<std::vector<std::uint8_t>>, std::error_code> next();

 private:
  std::optional<std::error_code> fill();
  std::optional<std::size_t> scan(std::size_t limit);
  std::vector<std::uint8_t> take(std::size_t len);

  ReadFn read_;
  // kMaxChunkBytes, indexed by absolute offset modulo its size. Left uninitialised: a small
  // content touches only its own pages of it.
  std::unique_ptr<std::uint8_t[]> ring_;
  std::uint64_t head_ = 0;          // offset of the pending chunk's first byte
  std::uint64_t tail_ = 0;          // offset one past the last byte read
  std::size_t scanned_ = 0;         // bytes of the pending chunk already searched for a cut
  std::uint64_t hash_ = 0;          // rolling hash after the searched bytes
  bool ended_ = false;              // the reader reported the end
  std::optional<std::error_code> failed_;  // the read failure, once there was one
};

// The chunks of the content `read` yields.
Chunks chunks(ReadFn read);

}  // namespace vz_store::chunker

template <>
struct std::is_error_code_enum<vz_store::chunker::ChunkerErrc> : std::true_type {};
