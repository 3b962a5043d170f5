#pragma once
// The file entry a write carries, and where its content is.
//
// Encodings (compact binary encoding):
//   ChunkRef   id [32], len u32, epoch u32
//   Content    Refs 0 + seq ChunkRef | Indirect 1 + seq ChunkRef
//   EntryKind  File 0 | Directory 1 | Symlink 2 + target text
//   Entry      parent opt id16, name text, kind EntryKind, size u64, mtime_ns i64, mode u32,
//              content_hash [32], content Content
//
// A large file's reference list: up to kMaxDirectRefs references the content is `Refs`, in file
// order. Beyond that the whole list is encoded as one sequence of ChunkRef, the bytes are cut into
// pieces of kRefPieceBytes (the last shorter), each piece is sealed and stored like a content chunk
// of the same container and epoch, and the content is `Indirect` with the pieces' references. A
// reader concatenates the opened pieces and decodes one sequence from them, ignoring what follows.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vz_meta/record.hpp"
#include "vz_meta/types.hpp"

namespace vz_meta {

struct ChunkRef {
  // The chunk id: BLAKE3 of the stored encrypted chunk.
  Id32 id{};
  // Plaintext length in bytes.
  std::uint32_t len = 0;
  // The container key epoch the chunk is encrypted under.
  std::uint32_t epoch = 0;
  VZ_META_RECORD(ChunkRef, id, len, epoch)
};

// The file's chunks in order.
struct ContentRefs {
  std::vector<ChunkRef> refs{};
  VZ_META_RECORD(ContentRefs, refs)
};

// The chunks holding the encoded list of the file's chunk references.
struct ContentIndirect {
  std::vector<ChunkRef> pieces{};
  VZ_META_RECORD(ContentIndirect, pieces)
};

struct Content {
  using Refs = ContentRefs;
  using Indirect = ContentIndirect;
  std::variant<Refs, Indirect> value{};
  VZ_META_VARIANT(Content)
};

struct EntryKindFile {
  VZ_META_RECORD(EntryKindFile)
};

struct EntryKindDirectory {
  VZ_META_RECORD(EntryKindDirectory)
};

struct EntryKindSymlink {
  std::string target{};
  VZ_META_RECORD(EntryKindSymlink, target)
};

struct EntryKind {
  using File = EntryKindFile;
  using Directory = EntryKindDirectory;
  using Symlink = EntryKindSymlink;
  std::variant<File, Directory, Symlink> value{};
  VZ_META_VARIANT(EntryKind)
};

struct Entry {
  // File id of the parent directory; absent at the container's root.
  std::optional<Id16> parent{};
  // The name as normalise_name returns it.
  std::string name{};
  EntryKind kind{};
  // Content length in bytes.
  std::uint64_t size = 0;
  // Modification time, nanoseconds since the Unix epoch (negative before 1970).
  std::int64_t mtime_ns = 0;
  // Permission bits.
  std::uint32_t mode = 0;
  // BLAKE3 of the whole plaintext content (of the empty input for an empty file).
  Id32 content_hash{};
  Content content{};
  VZ_META_RECORD(Entry, parent, name, kind, size, mtime_ns, mode, content_hash, content)
};

// Most references a `Refs` content holds; a longer list goes `Indirect`.
inline constexpr std::size_t kMaxDirectRefs = 4096;
// Size of each piece of an encoded reference list (the last may be shorter).
inline constexpr std::size_t kRefPieceBytes = 1 << 20;

// Whether a file of `ref_count` chunks needs an indirect reference list.
constexpr bool needs_indirect(std::size_t ref_count) { return ref_count > kMaxDirectRefs; }

// The encoded reference list of a large file cut into pieces of kRefPieceBytes; each piece is then
// sealed and stored like a content chunk. An empty list gives one piece (its count byte).
std::vector<std::vector<std::uint8_t>> ref_list_pieces(const std::vector<ChunkRef>& refs);

// The reference list from the concatenated plaintexts of the pieces; bytes after it are ignored.
DecodeResult<std::vector<ChunkRef>> decode_ref_list(std::span<const std::uint8_t> joined);

}  // namespace vz_meta
