#pragma once
// Building container ops for the fold's tests: fresh op ids, per-author seqs, short entries.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vz_crypto/hash.hpp"
#include "vz_meta/container_fold.hpp"

namespace vz_meta::fold_test {

inline FileId fid(std::uint8_t n) {
  FileId f{};
  f[0] = n;
  return f;
}

inline DeviceId dev(std::uint8_t n) {
  DeviceId d{};
  d[0] = n;
  return d;
}

inline const DeviceId kLaptop = dev(0x10);
inline const DeviceId kDesk = dev(0x20);
inline const DeviceId kBob = dev(0x30);

inline std::string device_name(const DeviceId& d) {
  if (d == kLaptop) return "Laptop";
  if (d == kDesk) return "Desk";
  if (d == kBob) return "Bob.local";
  return "Device";
}
inline const DeviceNameFn kNames = device_name;

struct PutArgs {
  Parent parent{};
  std::string name{};
  bool dir = false;
  std::vector<VersionId> supersedes{};
  bool committed = false;
  std::uint64_t size = 0;
};

// Makes ops with ids that are BLAKE3 digests of a counter (so id order has nothing to do with the
// order of creation) and consecutive seqs per author.
class OpMaker {
 public:
  ContainerOp put(const FileId& file, std::uint64_t hlc, const DeviceId& author, PutArgs args) {
    Entry entry;
    entry.parent = args.parent;
    entry.name = std::move(args.name);
    if (args.dir) entry.kind.value = EntryKind::Directory{};
    entry.size = args.size;
    entry.mtime_ns = static_cast<std::int64_t>(hlc) * 7;
    entry.mode = args.dir ? 0755 : 0644;
    FileOp::Put body{file, std::move(args.supersedes), std::move(entry), args.committed};
    return make(hlc, author, FileOp{std::move(body)});
  }
  ContainerOp del(const FileId& file, std::uint64_t hlc, const DeviceId& author,
                  std::vector<VersionId> supersedes, bool to_trash = true) {
    return make(hlc, author, FileOp{FileOp::Delete{file, std::move(supersedes), to_trash}});
  }
  ContainerOp commit(std::uint64_t hlc, const DeviceId& author, std::vector<VersionId> versions,
                     std::optional<std::string> message = std::nullopt) {
    return make(hlc, author, FileOp{FileOp::Commit{std::move(message), std::move(versions)}});
  }

 private:
  ContainerOp make(std::uint64_t hlc, const DeviceId& author, FileOp body) {
    ContainerOp op;
    const std::uint64_t n = counter_++;
    op.id = vz_crypto::blake3({reinterpret_cast<const std::uint8_t*>(&n), sizeof n});
    op.author = author;
    op.seq = ++seqs_[author];
    op.hlc = Hlc(hlc);
    op.body = std::move(body);
    return op;
  }
  std::uint64_t counter_ = 1;
  std::map<DeviceId, std::uint64_t> seqs_;
};

// Names of the items of a listing, in listing order.
inline std::vector<std::string> names_of(const std::vector<DirItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.name);
  return out;
}

}  // namespace vz_meta::fold_test
