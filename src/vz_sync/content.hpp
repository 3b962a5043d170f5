#pragma once
// The node's file content: what a content write gives a file entry, the reference list a store
// must hold for a version, and how a file's list of chunk references becomes its content.
//
// A file of at most kMaxDirectRefs chunks keeps its references in its entry (Content::Refs). A
// longer list is encoded as one sequence of ChunkRef, cut into pieces of kRefPieceBytes (the last
// shorter) and each piece sealed and stored like a content chunk of the same container and epoch;
// the entry then holds the pieces' references (Content::Indirect), so it stays small whatever the
// file's size. Readers open the pieces in order, join them and decode one sequence.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "vz_meta/entry.hpp"
#include "vz_sync/error.hpp"

namespace vz_sync {

using vz_meta::ChunkRef;
class ContentPins;

// What Node::write_content gives the file entry it is recorded in.
struct WrittenContent {
  vz_meta::Content content;
  // BLAKE3 of the whole plaintext (of the empty input for empty content).
  vz_meta::Id32 hash{};
  // Plaintext bytes.
  std::uint64_t size = 0;
  // The written chunks, pinned in the store until the version is noted: keep this until then.
  std::shared_ptr<ContentPins> pins{};
};

// The references a store must hold for a version: a direct list's references; an indirect list's
// pieces followed, when the list could be read locally, by its data chunks (`complete`).
struct VersionRefs {
  std::vector<ChunkRef> refs;
  bool complete = false;
};

// An expanded reference list, shared and never changed.
using SharedRefs = std::shared_ptr<const std::vector<ChunkRef>>;

// Seals and stores one piece of an encoded reference list; its reference.
using StorePiece = std::function<SyncResult<ChunkRef>(std::span<const std::uint8_t> piece)>;

// The content of a file whose data chunks are `refs`, in file order: the list itself up to
// kMaxDirectRefs references; beyond, the pieces of the encoded list, each handed to `store_piece`
// in order (its first failure is returned).
SyncResult<vz_meta::Content> content_of(std::vector<ChunkRef> refs, const StorePiece& store_piece);

}  // namespace vz_sync
